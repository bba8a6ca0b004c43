// cascade_negatives on a small made-up camera: a still, textured road and one
// car that crosses it; every picture written must show the road without it.
#include "process.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <filesystem>

namespace {

const cv::Size kSize(320, 240);
constexpr int kFrames = 200;

// The car is in view from frame 60 to 119.
cv::Rect carAt(int frame) { return {(frame - 60) * 5 - 40, 100, 48, 24}; }

cv::Mat road() {
  cv::Mat b(kSize, CV_8UC3);
  cv::RNG rng(3);
  rng.fill(b, cv::RNG::UNIFORM, 60, 140);
  cv::GaussianBlur(b, b, cv::Size(7, 7), 2);
  return b;
}

cv::Mat frameOf(int frame) {
  cv::Mat picture = road();
  if (frame >= 60 && frame < 120)
    cv::rectangle(picture, carAt(frame), cv::Scalar(30, 200, 240), cv::FILLED);
  return picture;
}

// The video, 25 frames a second, nearly lossless.
std::string writeVideo(const std::string& dir, int frames = kFrames) {
  const std::string path = dir + "/camera.avi";
  cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, kSize);
  writer.set(cv::VIDEOWRITER_PROP_QUALITY, 100);
  for (int f = 0; f < frames; ++f)
    writer.write(frameOf(f));
  return path;
}

// Mean difference from the empty road along the car's row.
double carLeft(const cv::Mat& picture) {
  cv::Mat d;
  cv::absdiff(picture, road(), d);
  const cv::Scalar m = cv::mean(d(cv::Rect(0, 96, kSize.width, 32)));
  return (m[0] + m[1] + m[2]) / 3;
}

support::Outcome negatives(std::vector<std::string> args) {
  args.insert(args.begin(), CASCADE_NEGATIVES_PATH);
  return support::run(args);
}

} // namespace

// Every 1 s (frames 0, 25, ..., 175): 0 and 25 fall in the warm-up; the
// background is written at 50 and again only once it changes (never here);
// frames 75 and 100 show the car and are left out. An annotated frame comes back with its car
// painted over by the background, and the rest of it untouched.
TEST(CascadeNegatives, RoadWithoutVehiclesAndWhyOthersAreSkipped) {
  const std::string dir = support::scratchDir();
  const std::string video = writeVideo(dir);
  std::filesystem::create_directories(dir + "/marked/pictures");
  const cv::Mat marked = frameOf(100);
  ASSERT_TRUE(cv::imwrite(dir + "/marked/pictures/frame-000100.png", marked));
  const cv::Rect car = carAt(100);
  support::writeFile(dir + "/marked/info.txt",
                     "pictures/frame-000100.png 1 " + std::to_string(car.x) + " " +
                         std::to_string(car.y) + " " + std::to_string(car.width) + " " +
                         std::to_string(car.height) + "\n");

  const support::Outcome outcome = negatives(
      {"-video", video, "-out", dir + "/neg", "-every", "1", "-annotations", dir + "/marked"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out, "wrote 6 pictures to " + dir + "/neg (1 backgrounds, 4 empty frames, "
                         "1 annotated frames painted); skipped 9: 2 in the warm-up, 5 "
                         "backgrounds like the one before, 2 frames with motion\n");
  const std::vector<std::string> listed = support::lines(support::readFile(dir + "/neg/bg.txt"));
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "background-000050.png", "empty-000050.png", "painted-000100.png",
                        "empty-000125.png", "empty-000150.png", "empty-000175.png"}));
  for (const std::string& name : listed) {
    const cv::Mat picture = cv::imread(dir + "/neg/" + name);
    ASSERT_EQ(picture.size(), kSize) << name;
    EXPECT_LT(carLeft(picture), 4.0) << name;
  }
  const cv::Mat painted = cv::imread(dir + "/neg/painted-000100.png");
  cv::Mat outside = cv::Mat::zeros(kSize, CV_8U) + 255;
  outside(cv::Rect(car.x - 3, car.y - 3, car.width + 6, car.height + 6)).setTo(0);
  cv::Mat d;
  cv::absdiff(painted, marked, d);
  cv::Mat grey;
  cv::cvtColor(d, grey, cv::COLOR_BGR2GRAY);
  double outsideWorst = 0;
  cv::minMaxLoc(grey, nullptr, &outsideWorst, nullptr, nullptr, outside);
  EXPECT_EQ(outsideWorst, 0);
}

// The background list of an annotation folder (the pictures a person
// marked as having no vehicle) is added to, never replaced; a second run
// lists its pictures once.
TEST(CascadeNegatives, AddsToTheListThereIs) {
  const std::string dir = support::scratchDir();
  const std::string video = writeVideo(dir);
  std::filesystem::create_directories(dir + "/marked");
  support::writeFile(dir + "/marked/info.txt", "# cascade_annotate: picture, number of boxes\n");
  support::writeFile(dir + "/marked/bg.txt", "pictures/frame-000025.png\n");
  const std::vector<std::string> expected = {
      "pictures/frame-000025.png", "background-000050.png", "empty-000050.png",
      "empty-000125.png", "empty-000150.png", "empty-000175.png"};
  for (int run = 0; run < 2; ++run) {
    const support::Outcome outcome =
        negatives({"-video", video, "-out", dir + "/marked", "-every", "1", "-annotations",
                   dir + "/marked"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(support::lines(support::readFile(dir + "/marked/bg.txt")), expected);
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/marked"))
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

// A failure after pictures were made leaves the output folder as it was:
// here the annotation list names a picture in the output folder that the
// run would write over.
TEST(CascadeNegatives, FailedRunLeavesNoPictures) {
  const std::string dir = support::scratchDir();
  const std::string video = writeVideo(dir);
  std::filesystem::create_directories(dir + "/neg");
  std::filesystem::create_directories(dir + "/marked");
  support::writeFile(dir + "/neg/empty-000050.png", "a picture of the annotation");
  support::writeFile(dir + "/marked/info.txt", "../neg/empty-000050.png 0\n");
  const support::Outcome outcome = negatives(
      {"-video", video, "-out", dir + "/neg", "-every", "1", "-annotations", dir + "/marked"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(support::lines(outcome.err).back(),
            "cascade_negatives: the picture \"" + dir +
                "/neg/empty-000050.png\" is an annotated picture; refusing to write over an "
                "input");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/neg"))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"empty-000050.png"});
  EXPECT_EQ(support::readFile(dir + "/neg/empty-000050.png"), "a picture of the annotation");
}

TEST(CascadeNegatives, BadInputStopsWithOneLine) {
  const std::string dir = support::scratchDir();
  const std::string video = writeVideo(dir);
  cv::imwrite(dir + "/small.png", cv::Mat(10, 10, CV_8UC3, cv::Scalar::all(255)));
  support::writeFile(dir + "/broken.png", "no picture");
  std::filesystem::create_directories(dir + "/nothing");
  std::filesystem::create_directories(dir + "/malformed");
  support::writeFile(dir + "/malformed/info.txt",
                     "pictures/frame-000100.png 1 1 1 5 5\npictures/frame-000125.png 2 1 1 5 5\n");
  std::filesystem::create_directories(dir + "/seventy");
  const std::string seventy = writeVideo(dir + "/seventy", 70);
  std::filesystem::create_directories(dir + "/folder/bg.txt");
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-video", dir + "/none.avi", "-out", dir + "/o"},
       "cascade_negatives: cannot read the video " + dir + "/none.avi"},
      {{"-video", video}, "cascade_negatives: -out is required (see cascade_negatives --help)"},
      {{"-video", video, "-out", dir + "/o", "-every", "0"},
       "cascade_negatives: -every \"0\" is not usable: seconds of video between pictures (0.001 "
       "to 1e+06)"},
      {{"-video", video, "-out", dir + "/o", "-mask", dir + "/small.png"},
       "cascade_negatives: the mask \"" + dir + "/small.png\" is 10 x 10 but the video is 320 x 240"},
      {{"-video", video, "-out", dir + "/o", "-annotations", dir + "/nothing"},
       "cascade_negatives: cannot open the annotation list " + dir + "/nothing/info.txt"},
      {{"-video", video, "-out", dir + "/o", "-annotations", dir + "/malformed"},
       "cascade_negatives: " + dir + "/malformed/info.txt line 2: says 2 boxes but gives 4 numbers "
       "after the count instead of 8"},
      {{"-video", video, "-out", dir + "/folder"},
       "cascade_negatives: cannot read \"" + dir + "/folder/bg.txt\": it is a folder"},
      // The clip has frames past the warm-up, but -every steps over them.
      {{"-video", seventy, "-out", dir + "/o", "-every", "1000000"},
       "cascade_negatives: wrote no picture: -every 1e+06 takes one frame in 25000000 and the "
       "70 frames of " + seventy + " hold none past the motion detector's warm-up of 50 "
       "frames; -every 2 takes frame 50"},
  };
  for (const auto& c : cases) {
    const support::Outcome outcome = negatives(c.args);
    EXPECT_EQ(outcome.status, 1) << c.line;
    EXPECT_EQ(outcome.err, c.line + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/o"));
  }
  // A mask that is no picture: one line naming it.
  const support::Outcome mask =
      negatives({"-video", video, "-out", dir + "/o", "-mask", dir + "/broken.png"});
  EXPECT_EQ(mask.status, 1);
  EXPECT_EQ(support::lines(mask.err).size(), 1u);
  EXPECT_NE(mask.err.find(dir + "/broken.png"), std::string::npos);
  // A video over before the warm-up ends gives nothing to write.
  const std::string shortVideo = writeVideo(dir + "/nothing", 30);
  const support::Outcome shortRun = negatives({"-video", shortVideo, "-out", dir + "/o"});
  EXPECT_EQ(shortRun.status, 1);
  EXPECT_EQ(shortRun.err, "cascade_negatives: wrote no picture: " + shortVideo +
                              " has no frame past the motion detector's warm-up of 50 frames\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/o/bg.txt"));
}
