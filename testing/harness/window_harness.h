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

#include "process.h"
#include "test_support.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace harness {

using support::Outcome;
using support::Seconds;
using support::lines;
using support::waitUntil;

// X identifier of a top-level window; 0 means "none".
using WindowId = unsigned long;

// How to start a window program: the arguments after argv[0], and the
// working folder, argv[0], environment changes and memory limit of
// support::ProcessOptions.
struct LaunchOptions : support::ProcessOptions {
  std::vector<std::string> args;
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

// One running window program (see support::Process: its output is in the
// scratch folder as procN.out and procN.err), on the virtual display with
// Qt's X platform and a runtime folder of its own, before the test's own
// environment changes.
class Program : public support::Process {
public:
  Program(const std::string& path, const LaunchOptions& options = {});
};

// Runs a window program to its end with no interaction.
Outcome run(const std::string& path, const LaunchOptions& options = {},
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

// Drags with the left mouse button pressed from `from` to `to` (pixels of
// the window's client area), through a point half-way, as a person does.
void dragMouse(WindowId window, cv::Point from, cv::Point to);

// Clicks mouse button `button` (1 left, 2 middle, 3 right) at `at` (pixels
// of the window's client area).
void clickMouse(WindowId window, cv::Point at, int button);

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

} // namespace harness

#endif // QUILLMOR_TESTS_HARNESS_WINDOW_HARNESS_H
