/*
 * Serves a video file as a live MPEG-TS stream over HTTP by running ffmpeg as a one-client
 * listening server on a loopback port. `start` turns `Options` into an ffmpeg command line,
 * launches it with its output discarded, and polls until the port listens or ffmpeg dies. The
 * ffmpeg `Process` in `ffmpeg_` is the only state; `kill`, `pause`, `resume` and `waitDone` all
 * act on it.
 */
#include "stream_server.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testing_live {

// Binding port 0 lets the kernel choose a free loopback port, which is read back before the socket
// is closed. The result is 0 if any step fails.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  if (fd >= 0)
    ::close(fd);
  return port;
}

StreamServer::~StreamServer() { kill(); }

std::string StreamServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/live.ts";
}

bool StreamServer::start(const std::string& video, int port, const Options& options) {
  // An earlier ffmpeg is stopped first, so `start` can be called again.
  kill();
  port_ = port;
  std::vector<std::string> args = {FFMPEG_PATH, "-nostdin", "-loglevel", "quiet"};
  if (options.rate > 0)
    args.insert(args.end(), {"-readrate", std::to_string(options.rate)});
  if (options.loops > 0)
    args.insert(args.end(), {"-stream_loop", std::to_string(options.loops)});
  if (options.startSeconds > 0)
    args.insert(args.end(), {"-ss", std::to_string(options.startSeconds)});
  args.insert(args.end(), {"-i", video});
  if (options.frames > 0)
    args.insert(args.end(), {"-frames:v", std::to_string(options.frames)});
  // `-listen 1` makes ffmpeg itself the HTTP server at `url()`; `-g 25` puts a keyframe every 25
  // frames.
  args.insert(args.end(), {"-an", "-c:v", "mpeg2video", "-q:v", "2", "-g", "25", "-f", "mpegts",
                           "-listen", "1", url()});
  support::ProcessOptions quiet;
  quiet.discardOutput = true;
  ffmpeg_ = std::make_unique<support::Process>(args, quiet);
  // Ready when the port listens; a trial connection would be taken for the
  // server's one client, so the kernel's socket table is read instead.
  for (int i = 0; i < 200; ++i) {
    // 200 polls of 25 ms give ffmpeg about five seconds to listen.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // If ffmpeg has already exited, for example because the video cannot be read, the start fails.
    if (!ffmpeg_->running()) {
      ffmpeg_.reset();
      return false;
    }
    if (FILE* tcp = std::fopen("/proc/net/tcp", "r")) {
      char line[512];
      char wanted[40];
      // A listening row shows the local port in hex, a zero remote address and state 0A; port 8080
      // gives ":1F90 00000000:0000 0A".
      std::snprintf(wanted, sizeof wanted, ":%04X 00000000:0000 0A", port);
      while (std::fgets(line, sizeof line, tcp))
        if (std::string(line).find(wanted) != std::string::npos) {
          std::fclose(tcp);
          return true;
        }
      std::fclose(tcp);
    }
  }
  kill();
  return false;
}

void StreamServer::kill() { ffmpeg_.reset(); }

void StreamServer::pause() {
  if (ffmpeg_)
    ffmpeg_->signal(SIGSTOP);
}

void StreamServer::resume() {
  if (ffmpeg_)
    ffmpeg_->signal(SIGCONT);
}

bool StreamServer::waitDone(double seconds) {
  // Returns true at once with no ffmpeg; otherwise waits up to `seconds` for the last loop to
  // finish and ffmpeg to exit.
  return !ffmpeg_ || support::waitUntil([this] { return !ffmpeg_->running(); },
                                        support::Seconds(seconds));
}

} // namespace testing_live
