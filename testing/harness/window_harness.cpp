#include "window_harness.h"

#include "test_support.h"
#include "xwindow.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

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

// Runs a helper command (xdotool) to its end, on the virtual display.
void runQuiet(const std::vector<std::string>& argv) {
  support::ProcessOptions options;
  options.discardOutput = true;
  support::run(argv, options);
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
    server_.signal(SIGTERM);
    server_.wait(Seconds(10));
  }

private:
  // The server picks a free display number and writes it on its standard
  // output (-displayfd 1), which the server's Process keeps in a file. Its
  // keys do not repeat (-r): on a loaded machine a key typed into one
  // program's window could otherwise repeat into the next one's.
  VirtualDisplay()
      : server_({"Xvfb", "-displayfd", "1", "-screen", "0", "2560x1600x24", "-nolisten", "tcp",
                 "-noreset", "-r"},
                serverOptions()) {
    std::string number;
    const bool told = server_.waitForOut(
        [&](const std::string& out) {
          const std::size_t end = out.find('\n');
          if (end == std::string::npos)
            return false;
          number = out.substr(0, end);
          return true;
        },
        Seconds(30));
    if (!told || number.empty())
      fail("Xvfb did not start (is it installed?) " + server_.err());
    name_ = ":" + number;
    ::setenv("DISPLAY", name_.c_str(), 1);
    x_ = std::make_unique<xwindow::Connection>(name_);
    if (!x_->ok())
      fail("cannot connect to " + name_);
  }

  // The server goes with the test program, however that ends.
  static support::ProcessOptions serverOptions() {
    support::ProcessOptions options;
    options.endsWithThread = true;
    return options;
  }

  support::Process server_;
  std::unique_ptr<xwindow::Connection> x_;
  std::string name_;
};

const xwindow::Connection& xDisplay() { return VirtualDisplay::get().x(); }

std::vector<std::string> windowArgv(const std::string& path, const LaunchOptions& options) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  return argv;
}

// The private display, Qt's X platform on it (a developer's desktop may name
// another), and a runtime folder of the program's own; then the test's own
// changes.
support::ProcessOptions windowOptions(const LaunchOptions& options) {
  static int serial = 0;
  const std::string runtime = support::scratchDir() + "/xdg" + std::to_string(++serial);
  makeDir(runtime, 0700);
  support::ProcessOptions result = options;
  result.env = {{"DISPLAY", VirtualDisplay::get().name()},
                {"QT_QPA_PLATFORM", "xcb"},
                {"XDG_RUNTIME_DIR", runtime}};
  result.env.insert(result.env.end(), options.env.begin(), options.env.end());
  return result;
}

} // namespace

Program::Program(const std::string& path, const LaunchOptions& options)
    : support::Process(windowArgv(path, options), windowOptions(options)) {}

Outcome run(const std::string& path, const LaunchOptions& options, Seconds limit) {
  Program program(path, options);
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

void dragMouse(WindowId window, cv::Point from, cv::Point to) {
  const std::string id = std::to_string(window);
  auto move = [&](cv::Point p) {
    runQuiet({"xdotool", "mousemove", "--window", id, std::to_string(p.x), std::to_string(p.y)});
  };
  move(from);
  runQuiet({"xdotool", "mousedown", "1"});
  move((from + to) / 2);
  move(to);
  runQuiet({"xdotool", "mouseup", "1"});
}

void clickMouse(WindowId window, cv::Point at, int button) {
  runQuiet({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(at.x),
            std::to_string(at.y)});
  runQuiet({"xdotool", "click", std::to_string(button)});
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

} // namespace harness
