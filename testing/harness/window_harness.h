// Runs the suite's real programs in real windows on a private virtual X
// display, types keys into them, grabs what their windows show, and collects
// their exit status and output. Every window test of the suite is built on it.
//
// The display (an Xvfb server) is started the first time a test asks for it
// and stopped when the test program ends (or dies: the server gets the
// parent-death signal); each test program has its own, so tests can run in
// parallel. The programs are started with Qt's X platform forced, so a
// desktop's own settings cannot send their windows elsewhere. Nothing here
// writes outside the running test case's scratch folder (test_support.h).
//
// Every question about a window that polling asks (findWindow, windowSize,
// grabPicture, showsPicture) answers "not yet" for a window that is not
// mapped, not yet at its final size, or already gone; none of them throws.
#ifndef QUILLMOR_TESTS_HARNESS_WINDOW_HARNESS_H
#define QUILLMOR_TESTS_HARNESS_WINDOW_HARNESS_H

#include "test_support.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace harness {

using Seconds = std::chrono::duration<double>;

// X identifier of a top-level window; 0 means "none".
using WindowId = unsigned long;

// How a finished (or killed) program ended, and everything it wrote.
struct Outcome {
  bool timedOut = false; // it was still running at the limit and was killed
  bool exited = false;   // it returned from main or called exit
  int status = -1;       // exit status when exited (0..255)
  int signal = 0;        // terminating signal otherwise
  std::string out;       // all of standard output
  std::string err;       // all of standard error
};

struct LaunchOptions {
  std::vector<std::string> args;                           // after argv[0]
  std::string workingDir;                                  // empty: support::scratchDir()
  std::string argv0;                                       // empty: the path
  std::vector<std::pair<std::string, std::string>> env;    // extra variables
  std::vector<std::string> unset;                          // variables removed
  unsigned long long addressSpaceLimit = 0;                // bytes (ulimit -v); 0: none
};

// Options with only the arguments set.
inline LaunchOptions withArgs(std::vector<std::string> args) {
  LaunchOptions options;
  options.args = std::move(args);
  return options;
}

// Options with the arguments set and no display at all: DISPLAY,
// WAYLAND_DISPLAY and QT_QPA_PLATFORM removed.
inline LaunchOptions withoutDisplay(std::vector<std::string> args = {}) {
  LaunchOptions options = withArgs(std::move(args));
  options.unset = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
  return options;
}

// One running program. Standard output and error go to files in the scratch
// folder so that they can be read while it runs; a failed case leaves them
// there (procN.out, procN.err). Destroying a Program that
// still runs kills it.
class Program {
public:
  Program(const std::string& path, LaunchOptions options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  bool running();

  // What the program has written so far.
  std::string out() const;
  std::string err() const;

  // Waits until stdout satisfies `pred` or the time runs out; true on success.
  bool waitForOut(const std::function<bool(const std::string&)>& pred,
                  Seconds limit = Seconds(20));
  // Waits until stdout holds `count` lines in all.
  bool waitForLines(std::size_t count, Seconds limit = Seconds(20));

  // Waits for the program to end; kills it (and says so) past the limit.
  Outcome wait(Seconds limit = Seconds(30));

private:
  pid_t pid_ = -1;
  std::string outPath_, errPath_;
  bool reaped_ = false;
  int rawStatus_ = 0;
};

// Runs a program to its end with no interaction.
Outcome run(const std::string& path, LaunchOptions options = {},
            Seconds limit = Seconds(30));

// Windows --------------------------------------------------------------------

// The top-level window titled `title` once it is mapped, or 0 when none
// appears within the limit.
WindowId waitForWindow(const std::string& title, Seconds limit = Seconds(20));

// The window titled `title` if one is mapped right now, else 0.
WindowId findWindow(const std::string& title);

// Types one key, named as xdotool names keys ("space", "Escape", "b",
// "shift+b", "Left", "q", "Q").
void pressKey(WindowId window, const std::string& key);

// Asks the window's program to close it, as a window manager's close button
// does (a WM_DELETE_WINDOW message).
void closeWindow(WindowId window);

// The whole window as a person sees it (raised above the others first);
// empty when the window is gone.
cv::Mat grabWindow(WindowId window);

// The picture that an OpenCV window shows, `size` being the size of the
// picture shown: the window's pixels inside its toolbar, trackbars and status
// bar. Pictures are drawn 1:1, at a fixed offset below the toolbar and
// centred across the window. Empty when the window is gone or too small to
// hold such a picture yet.
cv::Mat grabPicture(WindowId window, cv::Size size);

// True when the window shows exactly `expected` right now.
bool showsPicture(WindowId window, const cv::Mat& expected);

// Waits until the window shows exactly `expected` (grabPicture at its size);
// false when it still differs at the limit.
bool waitForPicture(WindowId window, const cv::Mat& expected, Seconds limit = Seconds(20));

// The window's client size; empty when the window is gone.
cv::Size windowSize(WindowId window);

// Drags the handle of a trackbar from position `from` to position `to` (of
// 0..`max`), as a person does with the mouse. `pictureSize` is the size of
// the picture the window shows; `row` counts the trackbars from the top.
void dragTrackbar(WindowId window, cv::Size pictureSize, int row, int from, int to,
                  int max);

// Number of trackbar rows that a window carries below its picture; 0 when
// the window is gone.
int trackbarCount(WindowId window, cv::Size pictureSize);

// Polls `pred` every 50 ms until it holds or the limit passes.
bool waitUntil(const std::function<bool()>& pred, Seconds limit = Seconds(20));

// Splits text into lines (a last line without a line end counts too).
std::vector<std::string> lines(const std::string& text);

} // namespace harness

#endif // QUILLMOR_TESTS_HARNESS_WINDOW_HARNESS_H
