// enclose_shapes in a real window: its help text and pictures against the
// same picture work run here from the library's unseeded generator.
#include "enclosing.h"
#include "window_harness.h"

#include <gtest/gtest.h>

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

// Two runs print the help text and show the same first point set.
TEST(EncloseShapesWindow, FirstPictureIsTheSameInEveryRun) {
  const cv::Mat first = firstPictures(1)[0];
  for (int run = 0; run < 2; ++run) {
    Program program(ENCLOSE_SHAPES_PATH);
    const WindowId window = started(program);
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(waitForPicture(window, first)) << "run " << run;
    pressKey(window, "Escape");
    const Outcome outcome = program.wait();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, helpText());
    EXPECT_EQ(outcome.err, "");
  }
}

// Esc, q and Q end the program with status 0.
TEST(EncloseShapesWindow, QuitKeysEndWithStatusZero) {
  const cv::Mat first = firstPictures(1)[0];
  for (const char* key : {"Escape", "q", "Q"}) {
    Program program(ENCLOSE_SHAPES_PATH);
    const WindowId window = started(program);
    ASSERT_TRUE(waitForPicture(window, first)) << key;
    pressKey(window, key);
    const Outcome outcome = program.wait();
    EXPECT_FALSE(outcome.timedOut) << key;
    EXPECT_EQ(outcome.status, 0) << key;
  }
}

// Any other key shows the next point set from where the generator stands.
TEST(EncloseShapesWindow, OtherKeysShowTheNextPointSet) {
  const std::vector<cv::Mat> pictures = firstPictures(3);
  Program program(ENCLOSE_SHAPES_PATH);
  const WindowId window = started(program);
  ASSERT_TRUE(waitForPicture(window, pictures[0]));
  pressKey(window, "space");
  EXPECT_TRUE(waitForPicture(window, pictures[1]));
  pressKey(window, "w");
  EXPECT_TRUE(waitForPicture(window, pictures[2]));
  pressKey(window, "q");
  const Outcome outcome = program.wait();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, helpText());
}
