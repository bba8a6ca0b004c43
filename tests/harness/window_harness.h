// Runs the suite's real programs in real windows on a private virtual X
// display, types keys into them, grabs what their windows show, and collects
// their exit status and output. Every window test of the suite is built on it.
//
// The display (an Xvfb server) is started the first time a test asks for it
// and stopped when the test program ends; each test program has its own, so
// tests can run in parallel. Nothing here writes outside the scratch folder
// that the build gives the test program.
#ifndef QUILLMOR_TESTS_HARNESS_WINDOW_HARNESS_H
#define QUILLMOR_TESTS_HARNESS_WINDOW_HARNESS_H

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

// Folder for this test's files, inside the build tree; made on first use and
// distinct for every test case and process.
std::string scratchDir();

// Writes `bytes` to a file (used to make inputs such as corrupt videos).
void writeFile(const std::string& path, const std::string& bytes);

struct LaunchOptions {
  std::vector<std::string> args;                           // after argv[0]
  std::string workingDir;                                  // empty: scratchDir()
  std::string argv0;                                       // empty: the path
  std::vector<std::pair<std::string, std::string>> env;    // extra variables
};

// Options with only the arguments set.
inline LaunchOptions withArgs(std::vector<std::string> args) {
  LaunchOptions options;
  options.args = std::move(args);
  return options;
}

// One running program. Standard output and error go to files in the scratch
// folder so that they can be read while it runs. Destroying a Program that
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

// The whole window as a person sees it (raised above the others first).
cv::Mat grabWindow(WindowId window);

// The picture that an OpenCV window shows, `size` being the size of the
// picture shown: the window's pixels inside its toolbar, trackbars and status
// bar. Pictures are drawn 1:1, at a fixed offset below the toolbar and
// centred across the window.
cv::Mat grabPicture(WindowId window, cv::Size size);

// Waits until the window shows exactly `expected` (grabPicture at its size);
// false when it still differs at the limit.
bool waitForPicture(WindowId window, const cv::Mat& expected, Seconds limit = Seconds(20));

// The window's client size.
cv::Size windowSize(WindowId window);

// Drags the handle of a trackbar from position `from` to position `to` (of
// 0..`max`), as a person does with the mouse. `pictureSize` is the size of
// the picture the window shows; `row` counts the trackbars from the top.
void dragTrackbar(WindowId window, cv::Size pictureSize, int row, int from, int to,
                  int max);

// Number of trackbar rows that a window carries below its picture.
int trackbarCount(WindowId window, cv::Size pictureSize);

// Polls `pred` every 50 ms until it holds or the limit passes.
bool waitUntil(const std::function<bool()>& pred, Seconds limit = Seconds(20));

// Splits text into lines (a last line without a line end counts too).
std::vector<std::string> lines(const std::string& text);

} // namespace harness

#endif // QUILLMOR_TESTS_HARNESS_WINDOW_HARNESS_H
