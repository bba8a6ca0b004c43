// enclose_shapes in a real window: its help text and pictures against the
// same picture work run here from the library's unseeded generator.
#include "display.h"
#include "enclosing.h"
#include "window_harness.h"

#include <gtest/gtest.h>

#include <iterator>
#include <sstream>

using namespace harness;

namespace {

const cv::Size kPicture(500, 500);

std::string helpText() {
  std::ostringstream out;
  shapes::help(out);
  return out.str();
}

// The pictures of the first `count` cycles.
std::vector<cv::Mat> firstPictures(int count) {
  cv::RNG rng; // the state the library's own generator starts every process in
  std::vector<cv::Mat> pictures;
  for (int i = 0; i < count; ++i) {
    const std::vector<cv::Point> points = shapes::scatterPoints(rng, kPicture);
    cv::Mat picture(kPicture, CV_8UC3);
    shapes::drawEnclosure(points, shapes::enclose(points), picture);
    pictures.push_back(picture);
  }
  return pictures;
}

// Starts the program and waits for its window and help text.
WindowId started(Program& program) {
  const WindowId window = waitForWindow("rect & circle");
  EXPECT_TRUE(program.waitForOut([](const std::string& out) { return out == helpText(); }))
      << program.out();
  return window;
}

} // namespace

// Esc, q and Q, or closing the window, end the program with status 0 after
// the help text and the first point set, which every run shows the same.
TEST(EncloseShapesWindow, QuitKeysAndTheCloseButtonEndWithStatusZero) {
  const cv::Mat first = firstPictures(1)[0];
  for (const char* key : {"Escape", "q", "Q", "close"}) {
    SCOPED_TRACE(key);
    Program program(ENCLOSE_SHAPES_PATH);
    const WindowId window = started(program);
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(waitForPicture(window, first));
    if (std::string(key) == "close")
      closeWindow(window);
    else
      pressKey(window, key);
    const Outcome outcome = program.wait();
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, helpText());
    EXPECT_EQ(outcome.err, "");
  }
}

// Any other key shows the next point set from where the generator stands;
// so do the keys the window system calls special (arrows, function keys, a
// lone modifier), whose low byte may look like a quit key (Left is 0xFF51,
// 'Q').
TEST(EncloseShapesWindow, OtherKeysShowTheNextPointSet) {
  const char* keys[] = {"space", "w", "Left", "F1", "Shift_L"};
  const std::vector<cv::Mat> pictures = firstPictures(1 + static_cast<int>(std::size(keys)));
  Program program(ENCLOSE_SHAPES_PATH);
  const WindowId window = started(program);
  ASSERT_TRUE(waitForPicture(window, pictures[0]));
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    SCOPED_TRACE(keys[i]);
    pressKey(window, keys[i]);
    EXPECT_TRUE(waitForPicture(window, pictures[i + 1]));
  }
  pressKey(window, "q");
  const Outcome outcome = program.wait();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, helpText());
}

// Without a display: the help text, then one line and status 255 where the
// window would open.
TEST(EncloseShapesWindow, WithoutADisplaySaysOneLineAndFails) {
  const Outcome outcome = run(ENCLOSE_SHAPES_PATH, withoutDisplay());
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(outcome.out, helpText());
  EXPECT_EQ(outcome.err, runtime::noDisplayMessage("enclose_shapes") + "\n");
}
