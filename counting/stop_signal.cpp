#include "stop_signal.h"

#include <csignal>

namespace live {
namespace {

std::atomic<bool> flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

extern "C" void raiseStopFlag(int) { flag.store(true); }

} // namespace

std::atomic<bool>& stopFlag() { return flag; }

void installStopHandlers() {
  struct sigaction action {};
  action.sa_handler = raiseStopFlag;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls resume: FFmpeg's own reads and the sleeps
  // between attempts watch the flag and the time limits themselves.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

} // namespace live
