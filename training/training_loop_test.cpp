// The whole training loop on a camera the suite's cascade never saw: the
// street of tools/camera_scene.h, annotated by its truth (60 frames, as
// cascade_annotate would leave them), then scripts/train-from-video.sh:
// negatives, samples, LBP training, evaluation on the held-out frames, and
// the count of the whole video, which must come within 10% of the truth on
// each line and in each direction. Then the second round's gain: the box
// edits that turn the new cascade's proposals into the truth on the
// held-out frames, against those needed with no proposal at all.
//
// Label "loop": some minutes on 2 cores. The step times are printed.
#include "box_edits.h"
#include "camera_scene.h"
#include "cascade_detector.h"
#include "process.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>

namespace {

constexpr int kEvery = 25;     // an annotated frame each second
constexpr int kAnnotated = 60;
constexpr int kHeldOut = 5;    // every fifth annotated picture, as the script holds them out

std::string frameName(int frame) {
  char name[64];
  std::snprintf(name, sizeof name, "pictures/frame-%06d.png", frame);
  return name;
}

// The annotation folder cascade_annotate leaves after 60 pictures, with the
// true boxes; the pictures are the frames as the video decodes them.
void writeAnnotations(const std::string& video, const std::string& dir) {
  std::filesystem::create_directories(dir + "/pictures");
  cv::VideoCapture capture(video);
  cv::Mat frame;
  std::string info;
  for (int f = 0; f < kAnnotated * kEvery && capture.read(frame); ++f) {
    if (f % kEvery != 0)
      continue;
    ASSERT_TRUE(cv::imwrite(dir + "/" + frameName(f), frame));
    const std::vector<cv::Rect> boxes = sample_data::cameraBoxes(f);
    info += frameName(f) + " " + std::to_string(boxes.size());
    for (const cv::Rect& b : boxes)
      info += " " + std::to_string(b.x) + " " + std::to_string(b.y) + " " +
              std::to_string(b.width) + " " + std::to_string(b.height);
    info += "\n";
  }
  support::writeFile(dir + "/info.txt", info);
  support::writeFile(dir + "/bg.txt", "");
}

} // namespace

TEST(TrainingLoop, OwnCameraCascadeCountsWithinTenPercent) {
  const std::string dir = support::scratchDir();
  sample_data::writeCameraSamples(dir);
  const sample_data::TrafficScene& scene = sample_data::cameraScene();
  const std::string video = dir + "/" + scene.name + ".avi";
  const std::string annotations = dir + "/annotations";
  writeAnnotations(video, annotations);

  std::vector<std::string> args = {"bash", TRAIN_FROM_VIDEO, video, annotations};
  for (const std::string& line : scene.lines) {
    args.push_back("--line");
    args.push_back(line);
  }
  support::ProcessOptions options;
  options.env = {{"BUILD_DIR", BUILD_DIR}, {"THREADS", "2"}};
  const support::Outcome outcome = support::run(args, options, support::Seconds(1500));
  std::cout << outcome.out << outcome.err << std::flush;
  ASSERT_EQ(outcome.status, 0) << outcome.err;

  // Training within 5 minutes.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(outcome.out, m, std::regex("time: train ([0-9.]+) s")));
  EXPECT_LE(std::stod(m[1]), 300.0);

  // The count against the truth, per line and direction.
  std::map<std::string, int> truth;
  for (const sample_data::TrueCrossing& c : sample_data::cameraTruth())
    ++truth[c.line + (c.in ? " in" : " out")];
  for (const std::string& line : {std::string("middle"), std::string("east")}) {
    ASSERT_TRUE(std::regex_search(outcome.out, m,
                                  std::regex("\n" + line + ": ([0-9]+) in, ([0-9]+) out")))
        << line;
    const int in = std::stoi(m[1]), out = std::stoi(m[2]);
    const int trueIn = truth[line + " in"], trueOut = truth[line + " out"];
    std::cout << line << ": counted " << in << " in, " << out << " out; truth " << trueIn
              << " in, " << trueOut << " out" << std::endl;
    ASSERT_GT(trueIn, 0);
    ASSERT_GT(trueOut, 0);
    EXPECT_LE(std::abs(in - trueIn), 0.1 * trueIn) << line << " in";
    EXPECT_LE(std::abs(out - trueOut), 0.1 * trueOut) << line << " out";
  }

  // The second round: proposals of the new cascade on the held-out pictures
  // (searched as traffic_count searches) against none.
  std::string error;
  auto cascade = detection::CascadeDetector::open(
      annotations + "/train/cascade/cascade.xml", detection::CascadeSettings{}, "cars", error);
  ASSERT_TRUE(cascade) << error;
  training::BoxEdits without, with;
  std::vector<cv::Rect> proposals;
  int pictures = 0;
  for (int i = kHeldOut - 1; i < kAnnotated; i += kHeldOut) {
    const int frame = i * kEvery;
    const cv::Mat picture = cv::imread(annotations + "/" + frameName(frame));
    ASSERT_FALSE(picture.empty());
    const std::vector<cv::Rect> marked = sample_data::cameraBoxes(frame);
    cascade->detectBoxes(picture, proposals);
    without += training::countBoxEdits({}, marked);
    with += training::countBoxEdits(proposals, marked);
    ++pictures;
  }
  std::cout << "held-out pictures: " << pictures << "; box edits with no proposal: "
            << without.total() << " (" << without.added << " added); with the cascade's: "
            << with.total() << " (" << with.kept << " kept, " << with.moved << " moved, "
            << with.added << " added, " << with.removed << " removed)" << std::endl;
  EXPECT_EQ(without.total(), without.added);
  EXPECT_LT(with.total(), without.total() / 2);
}
