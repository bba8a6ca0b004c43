// car_count as a person runs it: arguments, messages, statuses, keys, and the
// boxes that the window shows.
#include "road_scene.h"
#include "window_harness.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/videoio.hpp>

#include <fstream>
#include <iostream>
#include <thread>

using namespace harness;

namespace {

const std::string kSamples = QUILLMOR_SAMPLE_DIR;
const std::string kVideo = kSamples + "/road.avi";
const std::string kCascade = kSamples + "/cars.xml";

std::vector<std::string> countLines(const std::string& out) {
  std::vector<std::string> counts;
  for (const std::string& line : lines(out))
    if (line.rfind("Total: ", 0) == 0)
      counts.push_back(line);
  return counts;
}

int videoFrames(const std::string& path) {
  cv::VideoCapture capture(path);
  cv::Mat frame;
  int n = 0;
  while (capture.read(frame))
    ++n;
  return n;
}

// Lets the program count `lines` frames, presses space, and returns how many
// frames it had counted once the count stands still (0 if it never does).
std::size_t pauseAfter(Program& program, WindowId window, std::size_t lines) {
  if (!program.waitForLines(lines))
    return 0;
  pressKey(window, "space");
  std::size_t counted = 0;
  const bool still = waitUntil([&] {
    const std::size_t before = countLines(program.out()).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    counted = countLines(program.out()).size();
    return counted == before;
  });
  return still ? counted : 0;
}

} // namespace

TEST(CarCount, TooFewArgumentsPrintUsageWithTheInvocationName) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"cars.xml"}}) {
    LaunchOptions options = withArgs(args);
    options.argv0 = "./bin/my car_count";
    const Outcome outcome = run(CAR_COUNT_PATH, options);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "Usage ./bin/my car_count cascade.xml video.avi\n");
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(CarCount, InputsThatCannotBeOpenedStopWithOneLine) {
  const std::string dir = scratchDir();
  writeFile(dir + "/words.xml", "no cascade here\n");
  writeFile(dir + "/cut.xml", "<?xml version=\"1.0\"?>\n<opencv_storage>\n<cascade>\n<stage");
  writeFile(dir + "/notvideo.avi", std::string(4096, 'x'));
  writeFile(dir + "/empty.avi", "");
  const struct {
    std::string cascade, video;
  } cases[] = {
      {dir + "/missing.xml", kVideo}, {dir + "/words.xml", kVideo},
      {dir + "/cut.xml", kVideo},     {kVideo, kVideo},
      {kCascade, dir + "/missing.avi"}, {kCascade, dir + "/notvideo.avi"},
      {kCascade, dir + "/empty.avi"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = run(CAR_COUNT_PATH, withArgs({c.cascade, c.video}));
    EXPECT_EQ(outcome.status, 255) << c.cascade << " " << c.video;
    EXPECT_EQ(outcome.out, "");
    const auto errLines = lines(outcome.err);
    ASSERT_EQ(errLines.size(), 1u) << outcome.err;
    EXPECT_NE(errLines[0].find("cascade && storage && capture"), std::string::npos);
    EXPECT_EQ(findWindow("video"), 0u);
  }
}

TEST(CarCount, UnusablePercentagesStopBeforeAnyWindow) {
  for (const char* percent : {"0", "-5", "abc", "99999999999"}) {
    const Outcome outcome = run(CAR_COUNT_PATH, withArgs({kCascade, kVideo, percent}));
    EXPECT_EQ(outcome.status, 255) << percent;
    const auto errLines = lines(outcome.err);
    ASSERT_EQ(errLines.size(), 1u) << outcome.err;
    EXPECT_NE(errLines[0].find("percentage"), std::string::npos) << errLines[0];
    EXPECT_EQ(countLines(outcome.out).size(), 0u);
  }
}

TEST(CarCount, AVideoWithoutFramesStopsWithOneLine) {
  const std::string path = scratchDir() + "/noframes.avi";
  {
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, {64, 48});
    ASSERT_TRUE(writer.isOpened());
  }
  const Outcome outcome = run(CAR_COUNT_PATH, withArgs({kCascade, path}));
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(lines(outcome.err).size(), 1u) << outcome.err;
  EXPECT_EQ(outcome.out, "");
}

// The whole sample video: one count line per frame after the first, and the
// counts agree with the scene's truth on at least 90% of those frames.
TEST(CarCount, CountsTheSampleVideoToItsEnd) {
  Program program(CAR_COUNT_PATH, withArgs({kCascade, kVideo}));
  EXPECT_NE(waitForWindow("video"), 0u);
  const Outcome outcome = program.wait(Seconds(120));
  ASSERT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  const auto counts = countLines(outcome.out);
  ASSERT_EQ(counts.size(), static_cast<std::size_t>(samples::kRoadFrames - 1));
  EXPECT_EQ(lines(outcome.out).size(), counts.size());  // no resizing line
  int right = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const int frame = static_cast<int>(i) + 1;  // the first frame is never searched
    right += counts[i] == "Total: " + std::to_string(samples::vehiclesFullyInPicture(frame)) + " cars";
  }
  const double accuracy = 100.0 * right / counts.size();
  std::cout << "sample video: right count on " << right << " of " << counts.size()
            << " frames (" << accuracy << "%)" << std::endl;
  RecordProperty("accuracy_percent", std::to_string(accuracy));
  EXPECT_GE(accuracy, 90.0);
}

TEST(CarCount, ThirdArgumentResizesUnlessAFourthFollows) {
  const std::string dir = scratchDir();
  // Frames whose sides scale to fractions, so the truncation shows.
  const std::string clip = dir + "/clip.avi";
  {
    cv::VideoWriter writer(clip, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, {642, 362});
    cv::Mat frame, big;
    for (int i = 0; i < 100; ++i) {
      samples::renderRoadFrame(40 + i, frame);
      cv::resize(frame, big, {642, 362});
      writer.write(big);
    }
  }
  const struct {
    std::vector<std::string> extra;
    std::string firstLine;
    cv::Size picture;
  } cases[] = {
      {{"50"}, "Resizing to: 50%", {321, 181}},
      {{"75abc"}, "Resizing to: 75%", {481, 271}},
      {{"50", "x"}, "Total: ", {642, 362}},
      {{}, "Total: ", {642, 362}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{kCascade, clip};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Program program(CAR_COUNT_PATH, withArgs(args));
    const WindowId window = waitForWindow("video");
    ASSERT_NE(window, 0u);
    pressKey(window, "space");
    // The window is as tall as the working picture plus its toolbar and
    // status bar once the first picture is shown.
    const int height = c.picture.height + 48;
    EXPECT_TRUE(waitUntil([&] { return windowSize(window).height == height; }, Seconds(5)))
        << c.firstLine << ": " << windowSize(window).height << " instead of " << height;
    pressKey(window, "Escape");
    const Outcome outcome = program.wait();
    EXPECT_EQ(outcome.status, 0);
    const auto out = lines(outcome.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].substr(0, c.firstLine.size()), c.firstLine);
  }
}

// Space pauses after the frame shown; while paused the window shows that
// frame with red 2-pixel boxes exactly where the detections are; another key
// resumes and Esc ends early with status 0.
TEST(CarCount, SpacePausesOnBoxedFrameAndEscEnds) {
  Program program(CAR_COUNT_PATH, withArgs({kCascade, kVideo}));
  const WindowId window = waitForWindow("video");
  ASSERT_NE(window, 0u);
  const std::size_t shown = pauseAfter(program, window, 20);
  ASSERT_GT(shown, 0u);

  // What a person should see: the frame searched last, boxed.
  cv::VideoCapture capture(kVideo);
  cv::Mat frame;
  for (std::size_t i = 0; i <= shown; ++i)
    ASSERT_TRUE(capture.read(frame));
  cv::CascadeClassifier cascade(kCascade);
  std::vector<cv::Rect> found;
  cascade.detectMultiScale(frame, found, 1.1, 1, 0, cv::Size(), frame.size());
  EXPECT_EQ(countLines(program.out()).back(), "Total: " + std::to_string(found.size()) + " cars");
  cv::Mat expected = frame.clone();
  for (const cv::Rect& r : found)
    cv::rectangle(expected, r.tl(), r.br(), cv::Scalar(0, 0, 255), 2, cv::LINE_8);
  const cv::Mat seen = grabPicture(window, frame.size());
  EXPECT_EQ(cv::norm(seen, expected, cv::NORM_INF), 0.0);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(seen.at<cv::Vec3b>(found[0].br()), cv::Vec3b(0, 0, 255));

  pressKey(window, "a");
  ASSERT_TRUE(program.waitForOut(
      [&](const std::string& out) { return countLines(out).size() > shown + 2; }));
  pressKey(window, "Escape");
  const Outcome outcome = program.wait();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_LT(countLines(outcome.out).size(), static_cast<std::size_t>(videoFrames(kVideo) - 1));
  EXPECT_EQ(findWindow("video"), 0u);
}

TEST(CarCount, EscWhilePausedEnds) {
  Program program(CAR_COUNT_PATH, withArgs({kCascade, kVideo}));
  const WindowId window = waitForWindow("video");
  ASSERT_NE(window, 0u);
  const std::size_t paused = pauseAfter(program, window, 5);
  ASSERT_GT(paused, 0u);
  pressKey(window, "Escape");
  const Outcome outcome = program.wait();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(countLines(outcome.out).size(), paused);
}
