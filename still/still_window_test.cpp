// The still viewers run for real: picture_view and canvas_view in their
// windows under Xvfb.
#include "still_pictures.h"
#include "window_harness.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace harness;

namespace {

const std::string kSamplePicture = QUILLMOR_SAMPLE_DIR "/picture_view/MyPic.JPG";
const std::string kLoadError = "Error : Image cannot be loaded..!!\n";

// Options that start a viewer in the scratch folder, where its MyPic.JPG lies.
LaunchOptions inScratch() {
  LaunchOptions options;
  options.workingDir = support::scratchDir();
  return options;
}

void putMyPic(const std::string& bytes) {
  support::writeFile(support::scratchDir() + "/MyPic.JPG", bytes);
}

// Starts `program` in the scratch folder and expects its window "MyWindow" to
// show `expected` pixel for pixel; runs `whileShown` on the window, presses
// `key`, and expects the viewer to end silently with status 0.
void expectShownUntilKey(const char* program, const cv::Mat& expected, const char* key,
                         const std::function<void(WindowId)>& whileShown = {}) {
  Program viewer(program, inScratch());
  const WindowId window = waitForWindow("MyWindow");
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(waitForPicture(window, expected));
  if (whileShown)
    whileShown(window);
  pressKey(window, key);
  const Outcome outcome = viewer.wait(Seconds(10));
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
}

} // namespace

TEST(PictureView, ShowsMyPicUntilAKey) {
  std::filesystem::copy_file(kSamplePicture, support::scratchDir() + "/MyPic.JPG");
  expectShownUntilKey(PICTURE_VIEW_PATH, cv::imread(kSamplePicture), "a");
}

// A JPEG file cut short still decodes (its lost part grey); the decoder's
// "Premature end of JPEG file" must not reach the user.
TEST(PictureView, ShowsACutJpegWithoutTheDecodersWarning) {
  const std::string whole = support::readFile(kSamplePicture);
  putMyPic(whole.substr(0, whole.size() * 2 / 3));
  const cv::Mat shown = still::loadPicture(support::scratchDir() + "/MyPic.JPG");
  ASSERT_FALSE(shown.empty());
  expectShownUntilKey(PICTURE_VIEW_PATH, shown, "a");
}

// The window draws the colour channels of a picture with alpha; the viewer
// must get that far with the four-channel picture, not refuse it.
TEST(PictureView, ShowsAFourChannelPicture) {
  cv::Mat picture(120, 200, CV_8UC4);
  cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(256));
  std::vector<uchar> png;
  ASSERT_TRUE(cv::imencode(".png", picture, png));
  putMyPic(std::string(png.begin(), png.end()));
  cv::Mat colour;
  cv::cvtColor(picture, colour, cv::COLOR_BGRA2BGR);
  expectShownUntilKey(PICTURE_VIEW_PATH, colour, "Escape");
}

// Only the viewer's own line: neither the library's "can't open/read file"
// warning nor the PNG decoder's "libpng error".
TEST(PictureView, WithoutAPicturePrintsTheErrorAndFails) {
  std::vector<uchar> png;
  ASSERT_TRUE(cv::imencode(".png", cv::imread(kSamplePicture), png));
  const struct {
    const char* what;
    bool present;
    std::string bytes;
  } cases[] = {
      {"absent", false, ""},
      {"empty", true, ""},
      {"not a picture", true, "a road, in words\n"},
      {"a cut PNG file", true, std::string(png.begin(), png.begin() + png.size() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(support::scratchDir() + "/MyPic.JPG");
    if (c.present)
      putMyPic(c.bytes);
    const Outcome outcome = run(PICTURE_VIEW_PATH, inScratch());
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 255);
    EXPECT_EQ(outcome.out, kLoadError);
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(CanvasView, ShowsAThousandByFiveHundredDarkRedCanvas) {
  const cv::Scalar darkRed(0, 0, 100);
  expectShownUntilKey(CANVAS_VIEW_PATH, cv::Mat(500, 1000, CV_8UC3, darkRed), "space",
                      [&](WindowId window) {
                        // The toolbar makes the window wider than the canvas;
                        // the dark red seen in it must be the canvas alone,
                        // one solid 1000 x 500 block.
                        cv::Mat seenRed;
                        cv::inRange(grabWindow(window), darkRed, darkRed, seenRed);
                        EXPECT_EQ(cv::boundingRect(seenRed).size(), cv::Size(1000, 500));
                        EXPECT_EQ(cv::countNonZero(seenRed), 1000 * 500);
                      });
}

