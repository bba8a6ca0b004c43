// car_count as a person runs it: arguments, messages, statuses, keys, and the
// boxes that the window shows.
#include "road_scene.h"
#include "car_count_work.h"
#include "cascade_search.h"
#include "window_harness.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/videoio.hpp>

#include <fstream>
#include <iostream>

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
  return static_cast<int>(support::decodeAllFrames(path).size());
}

// Writes `count` frames of the sample road scene as an MJPEG AVI file.
void writeRoadVideo(const std::string& path, int count) {
  cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25,
                         {640, 360});
  cv::Mat frame;
  for (int i = 0; i < count; ++i) {
    sample_data::renderRoadFrame(i, frame);
    writer.write(frame);
  }
}

const std::string kPaused = "car_count: paused; any key goes on\n";

// Lets the program count at least `lines` frames, presses space, and returns
// how many frames it had counted when it said that it paused: all it counts
// is on standard output before it says so on standard error. 0 if it never
// says so.
std::size_t pauseAfter(Program& program, WindowId window, std::size_t lines) {
  if (!program.waitForLines(lines))
    return 0;
  pressKey(window, "space");
  if (!program.waitForErr([](const std::string& err) { return err == kPaused; }))
    return 0;
  return countLines(program.out()).size();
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

// One line, keeping its words, naming the input that failed; the library's
// own complaints (FFmpeg's "moov atom not found" on a cut MP4) stay unsaid.
TEST(CarCount, InputsThatCannotBeOpenedStopWithOneLine) {
  const std::string dir = support::scratchDir();
  support::writeFile(dir + "/words.xml", "no cascade here\n");
  support::writeFile(dir + "/cut.xml", "<?xml version=\"1.0\"?>\n<opencv_storage>\n<cascade>\n<stage");
  support::writeFile(dir + "/notvideo.avi", std::string(4096, 'x'));
  support::writeFile(dir + "/empty.avi", "");
  // The sample cascade damaged: the library loads these and then never
  // returns from the first frame (a node that is its own child) or never
  // finds anything sensible (a stage threshold that is no number).
  std::string loop = support::readFile(kCascade);
  const std::string leaves = "-0.67108953 0.877906322 ";
  const std::size_t firstNodes = loop.find("0 -1 46 ");
  ASSERT_NE(firstNodes, std::string::npos);
  loop.replace(firstNodes, 8, "1 -1 46 -1 -1 -1 -1 -1 -1 -1 -1 1 -2 46 ");
  ASSERT_NE(loop.find(leaves), std::string::npos);
  loop.replace(loop.find(leaves), leaves.size(), leaves + "0.5 ");
  support::writeFile(dir + "/loop.xml", loop);
  std::string nan = support::readFile(kCascade);
  const std::string threshold = "<stageThreshold>-0.504333079</stageThreshold>";
  ASSERT_NE(nan.find(threshold), std::string::npos);
  nan.replace(nan.find(threshold), threshold.size(), "<stageThreshold>.Nan</stageThreshold>");
  support::writeFile(dir + "/nan.xml", nan);
  const std::string clip = support::readFile(support::samplePath("clip_play/traffic.mp4"));
  ASSERT_GT(clip.size(), 10000u);
  support::writeFile(dir + "/cut.mp4", clip.substr(0, clip.size() / 2));
  const std::string cascadeFailed = "the cascade \"";
  const std::string videoFailed = "the video \"";
  const struct {
    std::string cascade, video;
    bool cascadeNamed, videoNamed;
    std::string why = "";  // what the line says is wrong with the cascade
  } cases[] = {
      {dir + "/loop.xml", kVideo, true, false,
       "(damaged: stage 0, weak classifier 0, node 1: its left child points back to node 1"},
      {dir + "/nan.xml", kVideo, true, false,
       "(damaged: stage 0: the stage threshold is not a finite number)"},
      {dir + "/missing.xml", kVideo, true, false},
      {dir + "/words.xml", kVideo, true, false},
      {dir + "/cut.xml", kVideo, true, false},
      {kVideo, kVideo, true, false},
      {kCascade, dir + "/missing.avi", false, true},
      {kCascade, dir + "/notvideo.avi", false, true},
      {kCascade, dir + "/empty.avi", false, true},
      {kCascade, dir + "/cut.mp4", false, true},
      {dir + "/missing.xml", dir + "/missing.avi", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cascade + " " + c.video);
    const Outcome outcome = run(CAR_COUNT_PATH, withArgs({c.cascade, c.video}));
    EXPECT_EQ(outcome.status, 255);
    EXPECT_EQ(outcome.out, "");
    const auto errLines = lines(outcome.err);
    ASSERT_EQ(errLines.size(), 1u) << outcome.err;
    EXPECT_EQ(errLines[0].rfind("car_count: cascade && storage && capture failed: ", 0), 0u);
    EXPECT_EQ(errLines[0].find(cascadeFailed + c.cascade + "\" could not be loaded") !=
                  std::string::npos,
              c.cascadeNamed)
        << errLines[0];
    EXPECT_EQ(errLines[0].find(videoFailed + c.video + "\" could not be opened") !=
                  std::string::npos,
              c.videoNamed)
        << errLines[0];
    EXPECT_NE(errLines[0].find(c.why), std::string::npos) << errLines[0];
  }
}

// Beyond the side or area that detection can work on (3700 % of the sample
// frame is 23680 x 13320 pixels) the percentage is refused before any window.
TEST(CarCount, UnusablePercentagesStopBeforeAnyWindow) {
  for (const char* percent : {"0", "-5", "abc", "99999999999", "3700", "5000"}) {
    const Outcome outcome = run(CAR_COUNT_PATH, withArgs({kCascade, kVideo, percent}));
    EXPECT_EQ(outcome.status, 255) << percent;
    const auto errLines = lines(outcome.err);
    ASSERT_EQ(errLines.size(), 1u) << outcome.err;
    EXPECT_NE(errLines[0].find("percentage"), std::string::npos) << errLines[0];
    EXPECT_EQ(countLines(outcome.out).size(), 0u);
  }
}

TEST(CarCount, AVideoWithoutFramesStopsWithOneLine) {
  const std::string path = support::scratchDir() + "/noframes.avi";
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
// counts of the trained sample cascade agree with the scene's truth on at
// least 95% of those frames.
TEST(CarCount, CountsTheSampleVideoToItsEnd) {
  Program program(CAR_COUNT_PATH, withArgs({kCascade, kVideo}));
  EXPECT_NE(waitForWindow("video"), 0u);
  const Outcome outcome = program.wait(Seconds(120));
  ASSERT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  const auto counts = countLines(outcome.out);
  ASSERT_EQ(counts.size(), static_cast<std::size_t>(sample_data::kRoadFrames - 1));
  EXPECT_EQ(lines(outcome.out).size(), counts.size());  // no resizing line
  int right = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const int frame = static_cast<int>(i) + 1;  // the first frame is never searched
    right += counts[i] == "Total: " + std::to_string(sample_data::vehiclesFullyInPicture(frame)) + " cars";
  }
  const double accuracy = 100.0 * right / counts.size();
  std::cout << "sample video: right count on " << right << " of " << counts.size()
            << " frames (" << accuracy << "%)" << std::endl;
  RecordProperty("accuracy_percent", std::to_string(accuracy));
  EXPECT_GE(accuracy, 95.0);
}

TEST(CarCount, ThirdArgumentResizesUnlessAFourthFollows) {
  const std::string dir = support::scratchDir();
  // Frames whose sides scale to fractions, so the truncation shows.
  const std::string clip = dir + "/clip.avi";
  {
    cv::VideoWriter writer(clip, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, {642, 362});
    cv::Mat frame, big;
    for (int i = 0; i < 100; ++i) {
      sample_data::renderRoadFrame(40 + i, frame);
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
    EXPECT_TRUE(waitUntil([&] { return windowSize(window).height == height; }))
        << c.firstLine << ": " << windowSize(window).height << " instead of " << height;
    pressKey(window, "Escape");
    const Outcome outcome = program.wait();
    EXPECT_EQ(outcome.status, 0);
    const auto out = lines(outcome.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].substr(0, c.firstLine.size()), c.firstLine);
  }
}

// Space pauses after the frame shown, and the program says so; while paused
// the window shows that frame (the one of the last count line) with red
// 2-pixel boxes exactly where the detections are; another key resumes.
TEST(CarCount, SpacePausesOnTheBoxedFrameAndAKeyResumes) {
  Program program(CAR_COUNT_PATH, withArgs({kCascade, kVideo}));
  const WindowId window = waitForWindow("video");
  ASSERT_NE(window, 0u);
  const std::size_t shown = pauseAfter(program, window, 20);
  ASSERT_GE(shown, 20u) << program.err();

  // What a person should see: the frame searched last, boxed.
  const std::vector<cv::Mat> frames = support::decodeAllFrames(kVideo);
  ASSERT_GT(frames.size(), shown);
  const cv::Mat& frame = frames[shown];  // the first frame is never searched
  cv::CascadeClassifier cascade;
  ASSERT_TRUE(detection::loadCascade(cascade, kCascade));
  std::vector<cv::Rect> found;
  detection::findVehicles(cascade, frame, found);
  EXPECT_EQ(countLines(program.out()).back(), "Total: " + std::to_string(found.size()) + " cars");
  cv::Mat expected = frame.clone();
  vehicles::drawVehicleBoxes(expected, found);
  EXPECT_TRUE(waitForPicture(window, expected));
  const cv::Mat seen = grabPicture(window, frame.size());
  ASSERT_FALSE(seen.empty());
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(seen.at<cv::Vec3b>(found[0].br()), cv::Vec3b(0, 0, 255));

  pressKey(window, "a");
  ASSERT_TRUE(program.waitForOut(
      [&](const std::string& out) { return countLines(out).size() > shown + 2; }));
  pressKey(window, "Escape");
  const Outcome outcome = program.wait();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, kPaused);
  EXPECT_LT(countLines(outcome.out).size(), static_cast<std::size_t>(videoFrames(kVideo) - 1));
}

// Esc or the close button while paused ends the count at the frame it
// paused on: no count line after the one before the pause.
TEST(CarCount, EscOrClosingWhilePausedEnds) {
  for (const char* action : {"Escape", "close"}) {
    SCOPED_TRACE(action);
    Program program(CAR_COUNT_PATH, withArgs({kCascade, kVideo}));
    const WindowId window = waitForWindow("video");
    ASSERT_NE(window, 0u);
    const std::size_t paused = pauseAfter(program, window, 5);
    ASSERT_GE(paused, 5u) << program.err();
    if (std::string(action) == "close")
      closeWindow(window);
    else
      pressKey(window, action);
    const Outcome outcome = program.wait();
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, kPaused);
    EXPECT_EQ(countLines(outcome.out).size(), paused);
  }
}

// A video damaged in its middle ends as one that ran out: a count for every
// frame that could be decoded, status 0, and no word from the decoder.
TEST(CarCount, AVideoDamagedInTheMiddleEndsAsItsEnd) {
  const std::string path = support::scratchDir() + "/damaged.avi";
  writeRoadVideo(path, 60);
  std::string bytes = support::readFile(path);
  std::fill(bytes.begin() + bytes.size() / 3, bytes.begin() + bytes.size() / 2, '\0');
  support::writeFile(path, bytes);
  const std::size_t decodable = support::decodeAllFrames(path).size();
  ASSERT_GT(decodable, 1u);

  Program program(CAR_COUNT_PATH, withArgs({kCascade, path}));
  const Outcome outcome = program.wait(Seconds(120));
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(countLines(outcome.out).size(), decodable - 1);  // the first frame is never searched
}
