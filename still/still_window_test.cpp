// The still viewers run for real: picture_view and canvas_view in their
// windows under Xvfb.
#include "window_harness.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <string>

using namespace harness;

namespace {

const std::string kSamplePicture = QUILLMOR_SAMPLE_DIR "/picture_view/MyPic.JPG";

// Options that start a viewer in the scratch folder, where its MyPic.JPG lies.
LaunchOptions inScratch() {
  LaunchOptions options;
  options.workingDir = scratchDir();
  return options;
}

// Waits until the window shows `expected` pixel for pixel.
bool shows(WindowId window, const cv::Mat& expected) {
  return waitUntil([&] {
    return cv::norm(grabPicture(window, expected.size()), expected, cv::NORM_INF) == 0;
  }, Seconds(10));
}

} // namespace

TEST(PictureView, ShowsMyPicUntilAKey) {
  std::filesystem::copy_file(kSamplePicture, scratchDir() + "/MyPic.JPG");
  Program viewer(PICTURE_VIEW_PATH, inScratch());
  const WindowId window = waitForWindow("MyWindow");
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(shows(window, cv::imread(kSamplePicture)));
  pressKey(window, "a");
  const Outcome outcome = viewer.wait();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
}

// The window draws the colour channels of a picture with alpha; the viewer
// must get that far with the four-channel picture, not refuse it.
TEST(PictureView, ShowsAFourChannelPicture) {
  cv::Mat picture(120, 200, CV_8UC4);
  cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(256));
  std::vector<uchar> png;
  ASSERT_TRUE(cv::imencode(".png", picture, png));
  writeFile(scratchDir() + "/MyPic.JPG", std::string(png.begin(), png.end()));
  Program viewer(PICTURE_VIEW_PATH, inScratch());
  const WindowId window = waitForWindow("MyWindow");
  ASSERT_NE(window, 0u);
  cv::Mat colour;
  cv::cvtColor(picture, colour, cv::COLOR_BGRA2BGR);
  EXPECT_TRUE(shows(window, colour));
  pressKey(window, "Escape");
  const Outcome outcome = viewer.wait();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
}

TEST(PictureView, WithoutAPicturePrintsTheErrorAndFails) {
  const struct {
    const char* what;
    bool present;
    std::string bytes;
  } cases[] = {
      {"absent", false, ""},
      {"empty", true, ""},
      {"not a picture", true, "a road, in words\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(scratchDir() + "/MyPic.JPG");
    if (c.present)
      writeFile(scratchDir() + "/MyPic.JPG", c.bytes);
    const Outcome outcome = run(PICTURE_VIEW_PATH, inScratch());
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 255);
    EXPECT_EQ(outcome.out, "Error : Image cannot be loaded..!!\n");
  }
}

TEST(CanvasView, ShowsAThousandByFiveHundredDarkRedCanvas) {
  Program viewer(CANVAS_VIEW_PATH);
  const WindowId window = waitForWindow("MyWindow");
  ASSERT_NE(window, 0u);
  const cv::Scalar darkRed(0, 0, 100);
  EXPECT_TRUE(shows(window, cv::Mat(500, 1000, CV_8UC3, darkRed)));
  // The toolbar makes the window wider than the canvas; the dark red seen in
  // it must be the canvas alone, one solid 1000 x 500 block.
  cv::Mat seenRed;
  cv::inRange(grabWindow(window), darkRed, darkRed, seenRed);
  EXPECT_EQ(cv::boundingRect(seenRed).size(), cv::Size(1000, 500));
  EXPECT_EQ(cv::countNonZero(seenRed), 1000 * 500);
  pressKey(window, "space");
  const Outcome outcome = viewer.wait();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
}

TEST(StillViewers, AnyKeyClosesTheWindowWithStatusZero) {
  std::filesystem::copy_file(kSamplePicture, scratchDir() + "/MyPic.JPG");
  const struct {
    const char* path;
    const char* key;
  } cases[] = {
      {PICTURE_VIEW_PATH, "Escape"}, {PICTURE_VIEW_PATH, "q"}, {PICTURE_VIEW_PATH, "Left"},
      {CANVAS_VIEW_PATH, "Escape"},  {CANVAS_VIEW_PATH, "x"},  {CANVAS_VIEW_PATH, "Return"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.key);
    Program viewer(c.path, inScratch());
    const WindowId window = waitForWindow("MyWindow");
    ASSERT_NE(window, 0u);
    pressKey(window, c.key);
    const Outcome outcome = viewer.wait(Seconds(10));
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "");
  }
}
