// cluster_boxes in real windows: its printed centres and both pictures
// against the same stages run here from the same seed.
#include "cluster_cycles.h"
#include "cluster_stages.h"
#include "window_harness.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <iterator>
#include <sstream>

using namespace harness;

namespace {

const cv::Size kPicture(500, 500);

using Cycle = fixtures::ClusterCycle;

std::vector<Cycle> firstCycles(int count) { return fixtures::firstClusterCycles(count); }

// Pixels that are not black.
cv::Mat drawn(const cv::Mat& picture) {
  cv::Mat grey;
  cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
  return grey > 0;
}

struct Windows {
  WindowId clusters = 0, contours = 0;
};

// Waits for both windows and the first cycle's text.
Windows started(Program& program, const std::string& firstOut) {
  Windows windows;
  windows.clusters = waitForWindow("clusters");
  windows.contours = waitForWindow("Contours");
  EXPECT_TRUE(program.waitForOut([&](const std::string& out) { return out == firstOut; }))
      << program.out();
  return windows;
}

} // namespace

// Any other key starts a new cycle whose points follow the colours drawn
// before; so do the keys the window system calls special (arrows, function
// keys, a lone modifier), whose low byte may look like a quit key (Left is
// 0xFF51, 'Q').
TEST(ClusterBoxesWindow, OtherKeysStartTheNextCycle) {
  const char* keys[] = {"space", "a", "Left", "F1", "Shift_L"};
  const int count = 1 + static_cast<int>(std::size(keys));
  const std::vector<Cycle> cycles = firstCycles(count);
  Program program(CLUSTER_BOXES_PATH);
  const Windows windows = started(program, cycles[0].out);
  ASSERT_TRUE(waitForPicture(windows.contours, cycles[0].contours));
  std::string out = cycles[0].out;
  for (int i = 1; i < count; ++i) {
    SCOPED_TRACE(keys[i - 1]);
    pressKey(windows.clusters, keys[i - 1]);
    out += cycles[i].out;
    EXPECT_TRUE(program.waitForOut([&](const std::string& text) { return text == out; }))
        << program.out();
    EXPECT_TRUE(waitForPicture(windows.clusters, cycles[i].clusters));
    EXPECT_TRUE(waitForPicture(windows.contours, cycles[i].contours));
  }
  EXPECT_EQ(trackbarCount(windows.clusters, kPicture), 1);
  pressKey(windows.clusters, "Escape");
  const Outcome outcome = program.wait();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, out);
}

// Moving the slider redraws the outlines at its level, and the next cycle keeps it.
TEST(ClusterBoxesWindow, SliderLevelIsKeptForTheNextCycle) {
  const Cycle first = firstCycles(1)[0];
  Program program(CLUSTER_BOXES_PATH);
  const Windows windows = started(program, first.out);
  ASSERT_TRUE(waitForPicture(windows.contours, first.contours));

  // The stage's colours are random; which pixels it draws are not.
  auto outlinesAt = [](const cv::Mat& picture, int level) {
    cv::Mat grey, binary, drawing;
    clusters::greyBlurred(picture, grey);
    cv::RNG colours;
    clusters::drawOutlineBoxes(clusters::findOutlineBoxes(grey, level, binary), kPicture,
                               colours, drawing);
    return drawn(drawing);
  };
  auto showsOutlines = [&](const cv::Mat& expected) {
    return waitUntil([&] {
      const cv::Mat seen = grabPicture(windows.contours, kPicture);
      return !seen.empty() && cv::countNonZero(drawn(seen) != expected) == 0;
    });
  };
  ASSERT_GT(cv::countNonZero(outlinesAt(first.clusters, 30) != outlinesAt(first.clusters, 100)),
            0);
  dragTrackbar(windows.clusters, kPicture, 0, 100, 30, 255);
  EXPECT_TRUE(showsOutlines(outlinesAt(first.clusters, 30)));

  pressKey(windows.clusters, "space");
  ASSERT_TRUE(program.waitForOut([](const std::string& out) {
    return out.find("Center:", 1) != std::string::npos && out.back() == '\n';
  }));
  cv::Mat second;
  ASSERT_TRUE(waitUntil([&] {
    second = grabPicture(windows.clusters, kPicture);
    return !second.empty() && cv::norm(second, first.clusters, cv::NORM_INF) != 0;
  }));
  EXPECT_TRUE(showsOutlines(outlinesAt(second, 30)));
  pressKey(windows.clusters, "q");
  EXPECT_EQ(program.wait().status, 0);
}

