/*
 * Starts programs from tests and collects how they end, plus a few polling and forking helpers.
 * The constructor builds the argument list, environment and limits before fork, and the child then
 * only sets its process group, descriptors and limits and calls execve. Each program's output goes
 * to numbered files in the scratch folder, which outcome() reads back. running() reaps the child
 * without blocking, and signal(), kill() and the destructor all act on the whole process group.
 * wait() polls running() through waitUntil and kills the program when the limit passes.
 */
#include "process.h"

#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace support {
namespace {

// The file that a bare program name stands for in PATH; the name itself
// when none is found (execution then fails with status 127).
std::string findProgram(const std::string& name) {
  // A name with a slash is already a path and is not looked up.
  if (name.find('/') != std::string::npos)
    return name;
  const char* path = std::getenv("PATH");
  // With no PATH the search falls back to "/usr/bin:/bin"; an empty entry, as in "::", stands for
  // the current folder, giving "./name".
  std::istringstream folders(path ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return name;
}

// The test's environment less `unset` and the names in `env`, then `env`
// (a later entry for a name over an earlier one, none for an unset name).
std::vector<std::string> environment(const ProcessOptions& options) {
  const auto named = [](const std::string& entry, const std::string& name) {
    // Matches on "NAME=", so the name "HOME" matches "HOME=/x" but not "HOMEDIR=/y".
    return entry.compare(0, name.size() + 1, name + "=") == 0;
  };
  const auto removed = [&](const std::string& name) {
    for (const std::string& gone : options.unset)
      if (gone == name)
        return true;
    return false;
  };
  std::vector<std::string> env;
  // Drops every inherited entry whose name appears in env or in unset; env entries are added back
  // afterwards.
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& [key, value] : options.env)
      replaced = replaced || named(entry, key);
    for (const std::string& name : options.unset)
      replaced = replaced || named(entry, name);
    if (!replaced)
      env.push_back(entry);
  }
  // Only the last entry for a name is added: {"A","1"},{"A","2"} gives just A=2, and a name also
  // in unset gets none.
  for (std::size_t i = 0; i < options.env.size(); ++i) {
    const std::string& key = options.env[i].first;
    bool overridden = false;
    for (std::size_t j = i + 1; j < options.env.size(); ++j)
      overridden = overridden || options.env[j].first == key;
    if (!overridden && !removed(key))
      env.push_back(key + "=" + options.env[i].second);
  }
  return env;
}

// The pointers point into `strings`, which must stay alive and unresized until execve; the
// trailing nullptr ends the list as execve requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings)
    result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

} // namespace

Process::Process(std::vector<std::string> argv, const ProcessOptions& options) {
  if (argv.empty())
    throw std::invalid_argument("support::Process: no program named");
  // Numbers the output files, so that each Process of the test program gets its own proc1.out,
  // proc2.out and so on.
  static int serial = 0;
  const std::string base = scratchDir() + "/proc" + std::to_string(++serial);
  outPath_ = options.discardOutput ? "/dev/null" : base + ".out";
  errPath_ = options.discardOutput ? "/dev/null" : base + ".err";
  const std::string cwd = options.workingDir.empty() ? scratchDir() : options.workingDir;
  const std::string path = findProgram(argv[0]);
  if (!options.argv0.empty())
    argv[0] = options.argv0;
  std::vector<std::string> env = environment(options);

  // Everything the child needs is made here: between fork and exec a
  // threaded parent's child may only make plain system calls.
  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp = pointers(env);
  // The address-space limit sets the soft and hard limits alike, while the file-size limit sets
  // only the soft one.
  const rlimit limit{options.addressSpaceLimit, options.addressSpaceLimit};
  const bool limited = options.addressSpaceLimit > 0;
  const rlimit fileSize{options.fileSizeLimit, RLIM_INFINITY};
  const bool fileLimited = options.fileSizeLimit > 0;
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  // Taken before fork so that the child can tell whether its parent already ended before prctl
  // took effect.
  const pid_t parent = ::getpid();
  const bool endsWithThread = options.endsWithThread;
  const std::vector<int> passFds = options.passFds;

  pid_ = ::fork();
  if (pid_ < 0)
    throw std::runtime_error("support::Process: fork failed: " + std::string(std::strerror(errno)));
  if (pid_ == 0) {
    ::setpgid(0, 0);
    if (endsWithThread) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent)
        ::_exit(126);
    }
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(outPath_.c_str(), flags, 0644);
    const int err = ::open(errPath_.c_str(), flags, 0644);
    // Exit statuses tell the failures apart: 126 for setup, 125 for limits and 127 for a failed
    // exec.
    if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0)
      ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Out of the way of 3, 4, ... first, so that no descriptor is
    // overwritten before it is moved.
    int moved[16];
    // At most 16 descriptors are passed. With passFds {4,3}, calling dup2(4,3) first would
    // overwrite 3 before it was moved; the copies at 64 or above close on exec, while dup2's
    // targets 3, 4, ... do not.
    const std::size_t passed = std::min<std::size_t>(passFds.size(), 16);
    for (std::size_t i = 0; i < passed; ++i)
      if ((moved[i] = ::fcntl(passFds[i], F_DUPFD_CLOEXEC, 64)) < 0)
        ::_exit(126);
    for (std::size_t i = 0; i < passed; ++i)
      ::dup2(moved[i], static_cast<int>(3 + i));
    if (limited && ::setrlimit(RLIMIT_AS, &limit) != 0)
      ::_exit(125);
    // An ignored signal stays ignored across exec.
    if (fileLimited && (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR ||
                        ::setrlimit(RLIMIT_FSIZE, &fileSize) != 0))
      ::_exit(125);
    ::execve(path.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  // Both sides set the group, so that it exists whichever runs first.
  ::setpgid(pid_, pid_);
}

Process::~Process() {
  if (!reaped_ && pid_ > 0)
    kill();
}

bool Process::running() {
  if (reaped_)
    return false;
  // Once reaped, waitpid is never called again, since the pid may have been reused by another
  // process.
  if (::waitpid(pid_, &rawStatus_, WNOHANG) == pid_)
    reaped_ = true;
  return !reaped_;
}

std::string Process::out() const { return readFile(outPath_); }
std::string Process::err() const { return readFile(errPath_); }

bool Process::waitForOut(const std::function<bool(const std::string&)>& pred, Seconds limit) {
  return waitUntil([&] { return pred(out()); }, limit);
}

bool Process::waitForErr(const std::function<bool(const std::string&)>& pred, Seconds limit) {
  return waitUntil([&] { return pred(err()); }, limit);
}

bool Process::waitForLines(std::size_t count, Seconds limit) {
  return waitForOut([count](const std::string& text) { return lines(text).size() >= count; },
                    limit);
}

void Process::signal(int number) {
  // A negative pid signals the whole group; nothing is sent once the program is reaped.
  if (running())
    ::kill(-pid_, number);
}

Outcome Process::kill() {
  if (!reaped_) {
    ::kill(-pid_, SIGCONT); // a stopped program would not die until continued
    ::kill(-pid_, SIGKILL);
    // A blocking wait, retried when a signal interrupts it.
    while (::waitpid(pid_, &rawStatus_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  // Not marked as timed out here; wait() does that itself.
  return outcome(false);
}

Outcome Process::wait(Seconds limit) {
  if (!waitUntil([this] { return !running(); }, limit)) {
    kill();
    return outcome(true);
  }
  return outcome(false);
}

Outcome Process::outcome(bool timedOut) const {
  Outcome result;
  result.timedOut = timedOut;
  if (WIFEXITED(rawStatus_)) {
    result.exited = true;
    result.status = WEXITSTATUS(rawStatus_);
  } else if (WIFSIGNALED(rawStatus_)) {
    result.signal = WTERMSIG(rawStatus_);
  }
  result.out = out();
  result.err = err();
  return result;
}

Outcome run(std::vector<std::string> argv, const ProcessOptions& options, Seconds limit) {
  Process process(std::move(argv), options);
  return process.wait(limit);
}

bool waitUntil(const std::function<bool()>& pred, Seconds limit) {
  // The predicate runs at least once, even with a zero limit, before the deadline is checked.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (pred())
      return true;
    if (std::chrono::steady_clock::now() >= end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string asUser(unsigned id, const std::function<std::string()>& work) {
  int channel[2];
  if (::pipe(channel) != 0)
    return "support::asUser: no pipe: " + std::string(std::strerror(errno));
  const pid_t child = ::fork();
  if (child < 0)
    return "support::asUser: fork failed: " + std::string(std::strerror(errno));
  if (child == 0) {
    ::close(channel[0]);
    std::string said = "support::asUser: cannot become user " + std::to_string(id);
    // setgroups and setgid must come before setuid, because once root is given up they are no
    // longer permitted.
    if (::setgroups(0, nullptr) == 0 && ::setgid(id) == 0 && ::setuid(id) == 0)
      said = work();
    const bool sent = ::write(channel[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    // Straight out: the test's own exit handlers are the parent's.
    ::_exit(sent ? 0 : 1);
  }
  ::close(channel[1]);
  std::string said;
  char buffer[4096];
  // Whatever the child sent is returned; its exit status is not looked at.
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
    said.append(buffer, static_cast<std::size_t>(n));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return said;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  // "a\nb" gives 2 lines, "a\n" gives 1 and "" gives 0.
  for (std::string line; std::getline(in, line);)
    result.push_back(line);
  return result;
}

} // namespace support
