#include "window_harness.h"

#include "test_support.h"
#include "xwindow.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace harness {
namespace {

// Layout of an OpenCV (Qt) window, measured on this build: a toolbar of this
// height above the picture, one row per trackbar below it, then the status
// bar.
constexpr int kToolbarHeight = 28;
constexpr int kTrackbarRowHeight = 25;
constexpr int kStatusBarHeight = 20;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("window harness: " + what);
}

void makeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    fail("cannot make " + path + ": " + std::strerror(errno));
}

// Runs a helper command (xdotool) to its end; returns its exit status.
int runQuiet(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid < 0)
    fail("fork failed");
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The private X server of this test program.
class VirtualDisplay {
public:
  static VirtualDisplay& get() {
    static VirtualDisplay display;
    return display;
  }

  const xwindow::Connection& x() const { return *x_; }
  const std::string& name() const { return name_; }

  ~VirtualDisplay() {
    x_.reset();
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
  }

private:
  VirtualDisplay() {
    int fds[2];
    if (::pipe(fds) != 0)
      fail("pipe failed");
    server_ = ::fork();
    if (server_ < 0)
      fail("fork failed");
    if (server_ == 0) {
      ::close(fds[0]);
      ::setsid();
      // The server goes with the test program, however that ends.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "2560x1600x24",
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
      number += c;
    ::close(fds[0]);
    if (number.empty())
      fail("Xvfb did not start (is it installed?)");
    name_ = ":" + number;
    ::setenv("DISPLAY", name_.c_str(), 1);
    x_ = std::make_unique<xwindow::Connection>(name_);
    if (!x_->ok())
      fail("cannot connect to " + name_);
  }

  pid_t server_ = -1;
  std::unique_ptr<xwindow::Connection> x_;
  std::string name_;
};

const xwindow::Connection& xDisplay() { return VirtualDisplay::get().x(); }

} // namespace

Program::Program(const std::string& path, LaunchOptions options) {
  const std::string& display = VirtualDisplay::get().name();
  static int serial = 0;
  const std::string base = support::scratchDir() + "/proc" + std::to_string(++serial);
  outPath_ = base + ".out";
  errPath_ = base + ".err";
  const std::string runtime = base + ".xdg";
  makeDir(runtime, 0700);
  const std::string cwd = options.workingDir.empty() ? support::scratchDir() : options.workingDir;

  // The private display, Qt's X platform on it (a developer's desktop may
  // name another), and a runtime folder of the program's own; then the
  // test's own changes.
  std::vector<std::pair<std::string, std::string>> set{
      {"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}, {"XDG_RUNTIME_DIR", runtime}};
  for (const auto& entry : options.env)
    set.push_back(entry);
  const auto named = [](const std::string& entry, const std::string& name) {
    return entry.compare(0, name.size() + 1, name + "=") == 0;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& [key, value] : set)
      replaced = replaced || named(entry, key);
    for (const std::string& name : options.unset)
      replaced = replaced || named(entry, name);
    if (!replaced)
      env.push_back(entry);
  }
  for (const auto& [key, value] : set) {
    bool removed = false;
    for (const std::string& name : options.unset)
      removed = removed || name == key;
    if (!removed)
      env.push_back(key + "=" + value);
  }
  const unsigned long long addressSpaceLimit = options.addressSpaceLimit;

  std::vector<std::string> argv{options.argv0.empty() ? path : options.argv0};
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  pid_ = ::fork();
  if (pid_ < 0)
    fail("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0)
      ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (addressSpaceLimit > 0) {
      const rlimit limit{addressSpaceLimit, addressSpaceLimit};
      if (::setrlimit(RLIMIT_AS, &limit) != 0)
        ::_exit(125);
    }
    std::vector<char*> args, envp;
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(path.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
}

Program::~Program() {
  if (!reaped_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool Program::running() {
  if (reaped_)
    return false;
  if (::waitpid(pid_, &rawStatus_, WNOHANG) == pid_)
    reaped_ = true;
  return !reaped_;
}

std::string Program::out() const { return support::readFile(outPath_); }
std::string Program::err() const { return support::readFile(errPath_); }

bool Program::waitForOut(const std::function<bool(const std::string&)>& pred, Seconds limit) {
  return waitUntil([&] { return pred(out()); }, limit);
}

bool Program::waitForLines(std::size_t count, Seconds limit) {
  return waitForOut([count](const std::string& text) { return lines(text).size() >= count; },
                    limit);
}

Outcome Program::wait(Seconds limit) {
  Outcome outcome;
  if (!waitUntil([this] { return !running(); }, limit)) {
    outcome.timedOut = true;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &rawStatus_, 0);
    reaped_ = true;
  }
  if (WIFEXITED(rawStatus_)) {
    outcome.exited = true;
    outcome.status = WEXITSTATUS(rawStatus_);
  } else if (WIFSIGNALED(rawStatus_)) {
    outcome.signal = WTERMSIG(rawStatus_);
  }
  outcome.out = out();
  outcome.err = err();
  return outcome;
}

Outcome run(const std::string& path, LaunchOptions options, Seconds limit) {
  Program program(path, std::move(options));
  return program.wait(limit);
}

WindowId findWindow(const std::string& title) { return xDisplay().find(title); }

WindowId waitForWindow(const std::string& title, Seconds limit) {
  WindowId window = 0;
  waitUntil([&] { return (window = findWindow(title)) != 0; }, limit);
  return window;
}

void pressKey(WindowId window, const std::string& key) {
  VirtualDisplay::get();
  runQuiet({"xdotool", "key", "--window", std::to_string(window), key});
}

void closeWindow(WindowId window) { xDisplay().requestClose(window); }

cv::Size windowSize(WindowId window) { return xDisplay().size(window); }

cv::Mat grabWindow(WindowId window) {
  xDisplay().raise(window);
  // Give the program a moment to repaint what was just uncovered.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  return xDisplay().grab(window);
}

namespace {
cv::Point pictureOrigin(cv::Size window, cv::Size picture) {
  return {(window.width - picture.width + 1) / 2, kToolbarHeight};
}
} // namespace

cv::Mat grabPicture(WindowId window, cv::Size size) {
  cv::Mat whole = grabWindow(window);
  if (whole.empty())
    return {};
  const cv::Point origin = pictureOrigin(whole.size(), size);
  const cv::Rect area(origin, size);
  if ((area & cv::Rect(0, 0, whole.cols, whole.rows)) != area)
    return {};  // not yet grown to hold the picture
  return whole(area).clone();
}

bool showsPicture(WindowId window, const cv::Mat& expected) {
  const cv::Mat seen = grabPicture(window, expected.size());
  return !seen.empty() && seen.type() == expected.type() &&
         cv::norm(seen, expected, cv::NORM_INF) == 0;
}

bool waitForPicture(WindowId window, const cv::Mat& expected, Seconds limit) {
  return waitUntil([&] { return showsPicture(window, expected); }, limit);
}

int trackbarCount(WindowId window, cv::Size pictureSize) {
  const cv::Size size = windowSize(window);
  if (size.empty())
    return 0;
  return (size.height - kToolbarHeight - pictureSize.height - kStatusBarHeight) /
         kTrackbarRowHeight;
}

void dragTrackbar(WindowId window, cv::Size pictureSize, int row, int from, int to, int max) {
  const cv::Mat whole = grabWindow(window);
  if (whole.empty())
    fail("no window to drag a trackbar in");
  const int y = kToolbarHeight + pictureSize.height + row * kTrackbarRowHeight +
                kTrackbarRowHeight / 2;
  // The groove ends where the row's last dark border pixel is; it starts where
  // its top border line starts (the line runs 6 pixels above the centre).
  auto dark = [&](int col, int line) {
    const cv::Vec3b p = whole.at<cv::Vec3b>(line, col);
    return p[0] < 200 && p[1] < 200 && p[2] < 200;
  };
  int right = whole.cols - 1;
  while (right > 0 && !dark(right, y))
    --right;
  int left = whole.cols / 20;  // past the trackbar's name and value label
  while (left < right && !dark(left, y - 6))
    ++left;
  // Qt keeps the handle inside the groove: its centre runs over the groove
  // less one handle width.
  constexpr int kHandle = 16;
  left -= 2;  // the top border starts past the handle's rounded corner
  const double span = right + 1 - left - kHandle;
  auto centre = [&](int value) {
    return static_cast<int>(left + kHandle / 2 + span * value / max + 0.5);
  };
  const std::string id = std::to_string(window);
  runQuiet({"xdotool", "mousemove", "--window", id, std::to_string(centre(from)),
            std::to_string(y)});
  runQuiet({"xdotool", "mousedown", "1"});
  runQuiet({"xdotool", "mousemove", "--window", id, std::to_string(centre(to)),
            std::to_string(y)});
  runQuiet({"xdotool", "mouseup", "1"});
}

bool waitUntil(const std::function<bool()>& pred, Seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (pred())
      return true;
    if (std::chrono::steady_clock::now() >= end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    result.push_back(line);
  return result;
}

} // namespace harness
