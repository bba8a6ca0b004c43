// enclose_shapes in a real window: its help text and pictures against the
// same picture work run here from the library's unseeded generator.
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

