// Starting programs from tests: the one place where the suite forks and
// executes anything. A program gets an argument vector (no shell ever reads
// it), the test's environment with the test's own changes, its own process
// group, and standard output and error in files of the running test case's
// scratch folder, so that they can be read while it runs and stay there for
// a failed case to show. No X is needed here; the window harness
// (testing/harness) starts window programs through the same class, with its
// virtual display added to their environment.
#ifndef QUILLMOR_TESTS_SUPPORT_PROCESS_H
#define QUILLMOR_TESTS_SUPPORT_PROCESS_H

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace support {

using Seconds = std::chrono::duration<double>;

struct ProcessOptions {
  std::string workingDir;                                // empty: scratchDir()
  std::string argv0;                                     // empty: the path
  std::vector<std::pair<std::string, std::string>> env;  // variables added or replaced
  std::vector<std::string> unset;                        // variables removed
  unsigned long long addressSpaceLimit = 0;              // bytes (ulimit -v); 0: none
  // Bytes any one file may grow to (ulimit -f; 0: none), with SIGXFSZ
  // ignored so that a write past it fails as a write to a full disk does,
  // instead of killing the program. The test may lift it while the program
  // runs (prlimit): the hard limit is left unlimited.
  unsigned long long fileSizeLimit = 0;
  bool discardOutput = false;  // standard output and error to /dev/null, not to files
  // SIGTERM to the program when the thread that started it ends: for a
  // server that must not outlive a test program however that ends. (Not for
  // a program started from a thread of its own, which the signal would end
  // with the thread.)
  bool endsWithThread = false;
  // Descriptors the program gets as 3, 4, ... in this order (a browser's
  // DevTools pipe); every other descriptor of the test is closed on exec.
  std::vector<int> passFds;
};

// How a finished (or killed) program ended, and everything it wrote.
struct Outcome {
  bool timedOut = false; // it was still running at the limit and was killed
  bool exited = false;   // it returned from main or called exit
  int status = -1;       // exit status when exited (0..255)
  int signal = 0;        // terminating signal otherwise
  std::string out;       // all of standard output
  std::string err;       // all of standard error
};

// One running program. `argv[0]` is the program: a path, or a bare name
// looked up in PATH; the program sees options.argv0 as its argv[0] when that
// is set. Standard input is /dev/null. A program that cannot be executed
// ends at once with status 127. Destroying a Process that still runs kills
// its whole process group.
class Process {
public:
  explicit Process(std::vector<std::string> argv, const ProcessOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();

  // What the program has written so far (empty with discardOutput).
  std::string out() const;
  std::string err() const;

  // Waits until stdout satisfies `pred` or the time runs out; true on success.
  bool waitForOut(const std::function<bool(const std::string&)>& pred,
                  Seconds limit = Seconds(20));
  // Waits until stdout holds `count` lines in all.
  bool waitForLines(std::size_t count, Seconds limit = Seconds(20));
  // Waits until stderr satisfies `pred` or the time runs out; true on success.
  bool waitForErr(const std::function<bool(const std::string&)>& pred,
                  Seconds limit = Seconds(20));

  // Sends `signal` to the program's process group while it runs.
  void signal(int signal);

  // Waits for the program to end; kills it (and says so) past the limit.
  Outcome wait(Seconds limit = Seconds(30));

  // Kills the program's process group at once and collects it.
  Outcome kill();

private:
  Outcome outcome(bool timedOut) const;

  pid_t pid_ = -1;
  std::string outPath_, errPath_;
  bool reaped_ = false;
  int rawStatus_ = 0;
};

// Runs a program to its end with no interaction, killing it past `limit`.
Outcome run(std::vector<std::string> argv, const ProcessOptions& options = {},
            Seconds limit = Seconds(30));

// Polls `pred` every 50 ms until it holds or the limit passes.
bool waitUntil(const std::function<bool()>& pred, Seconds limit = Seconds(20));

// Runs `work` in a child of this test process, forked (not executed), as
// the user and group `id` (a root test's way to act as an unprivileged
// service), and gives back the text it returned. A child that cannot take
// that user says so instead. The test must have no threads of its own
// running: only the forking one goes on in the child.
std::string asUser(unsigned id, const std::function<std::string()>& work);

// Splits text into lines (a last line without a line end counts too).
std::vector<std::string> lines(const std::string& text);

} // namespace support

#endif // QUILLMOR_TESTS_SUPPORT_PROCESS_H
