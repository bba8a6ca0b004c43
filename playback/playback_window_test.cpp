// The players run for real: clip_play, road_play and camera_play (with the
// sample clip standing in for the camera) in their windows under Xvfb.
#include "window_harness.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace harness;

namespace {

const std::string kClip = QUILLMOR_SAMPLE_DIR "/clip_play/traffic.mp4";
const cv::Size kClipSize(640, 480);
const char* const kFileReadFailure = "Cannot read the frame from video file\n";

// One player and what it prints around the shared loop.
struct Player {
  const char* name;
  const char* path;
  const char* window;
  const char* opening;     // the line printed once the source is open
  const char* readFailure; // the line printed when a frame cannot be read
};

const Player kPlayers[] = {
    {"clip_play", CLIP_PLAY_SAMPLED_PATH, "MyVideo", "Frame per seconds : 29.97\n",
     kFileReadFailure},
    {"road_play", ROAD_PLAY_SAMPLED_PATH, "Quillmor Original", "Frame per seconds : 29.97\n",
     kFileReadFailure},
    {"camera_play on the clip", CAMERA_PLAY_FROM_FILE_PATH, "MyVideo", "Frame size : 640 x 480\n",
     "Cannot read a frame from video file\n"},
};

// Every frame of the sample clip, decoded as the players decode it.
const std::vector<cv::Mat>& clipFrames() {
  static const std::vector<cv::Mat> frames = support::decodeAllFrames(kClip);
  return frames;
}

bool isAClipFrame(const cv::Mat& picture) {
  if (picture.empty())
    return false;
  for (const cv::Mat& frame : clipFrames())
    if (cv::norm(frame, picture, cv::NORM_INF) == 0)
      return true;
  return false;
}

// True once the window shows, pixel for pixel, one of the clip's frames.
bool showsAClipFrame(WindowId window) {
  return waitUntil([&] { return isAClipFrame(grabPicture(window, kClipSize)); });
}

std::string readBytes(const std::string& path) { return support::readFile(path); }

} // namespace

TEST(Players, PlayTheirSourceToTheEnd) {
  ASSERT_EQ(clipFrames().size(), 120u);
  for (const Player& player : kPlayers) {
    SCOPED_TRACE(player.name);
    Program program(player.path);
    const WindowId window = waitForWindow(player.window);
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(showsAClipFrame(window));
    const Outcome outcome = program.wait();
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, std::string(player.opening) + player.readFailure);
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(Players, WindowTitleIsAllThatTellsTheFilePlayersApart) {
  Program road(ROAD_PLAY_SAMPLED_PATH);
  ASSERT_NE(waitForWindow("Quillmor Original"), 0u);
  EXPECT_EQ(findWindow("MyVideo"), 0u);
  pressKey(findWindow("Quillmor Original"), "Escape");
  EXPECT_EQ(road.wait().status, 0);
}

// The file player's compiled-in clip replaced by absent, broken and one-frame
// files: each ends with the open-failure or read-failure line and its status,
// never an abort, and nothing from the decoder on standard error.
TEST(Players, BrokenClipsEndWithTheirMessage) {
  const std::string clip = readBytes(kClip);
  ASSERT_GT(clip.size(), 10000u);
  std::string damaged = clip;
  std::fill(damaged.begin() + damaged.size() / 4, damaged.begin() + damaged.size() / 2, '\0');

  // A clip of a single frame, at a whole frame rate.
  const std::string single = support::scratchDir() + "/single.mp4";
  {
    cv::VideoWriter writer(single, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 25, kClipSize);
    ASSERT_TRUE(writer.isOpened());
    writer.write(clipFrames().at(0));
  }

  // A stream of JPEG pictures whose size changes half-way: FFmpeg's scaler
  // complains about every larger frame.
  std::string resized;
  const cv::Mat larger(960, 1280, CV_8UC3, cv::Scalar(0, 90, 0));
  for (int i = 0; i < 20; ++i) {
    std::vector<uchar> jpeg;
    ASSERT_TRUE(cv::imencode(".jpg", i < 10 ? clipFrames().at(i) : larger, jpeg));
    resized.append(jpeg.begin(), jpeg.end());
  }

  const std::string folder = PLAYBACK_TEST_INPUTS "/clip_play";
  std::filesystem::create_directories(folder);
  const std::string input = folder + "/traffic.mp4";
  const std::string openFailure = "Cannot open the video file\n";
  const std::string readFailure = kFileReadFailure;
  const struct {
    const char* what;
    bool present;
    std::string bytes;
    std::string out;
    int status;
  } cases[] = {
      {"absent", false, "", openFailure, 255},
      {"empty", true, "", openFailure, 255},
      {"cut short", true, clip.substr(0, clip.size() / 2), openFailure, 255},
      {"not a video", true, "road traffic, but in words\n", openFailure, 255},
      {"damaged in the middle", true, damaged, "Frame per seconds : 29.97\n" + readFailure, 0},
      {"one frame", true, readBytes(single), "Frame per seconds : 25\n" + readFailure, 0},
      {"frame size changes", true, resized, "Frame per seconds : 25\n" + readFailure, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(input);
    if (c.present)
      support::writeFile(input, c.bytes);
    const Outcome outcome = run(CLIP_PLAY_SCRATCH_PATH);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, "");  // FFmpeg's own complaints stay unsaid
  }
}

// The one line and the status, without the video back ends' warnings.
TEST(CameraPlay, WithoutACameraPrintsOneLineAndFails) {
  if (std::filesystem::exists("/dev/video0"))
    GTEST_SKIP() << "this machine has a camera 0";
  LaunchOptions options;
  // Under the sanitizers: what the camera probe (gphoto2 through libusb)
  // keeps is suppressed by library name, which only full stacks show.
  if (const char* lsan = std::getenv("LSAN_OPTIONS"))
    options.env.push_back({"LSAN_OPTIONS", std::string(lsan) + ":fast_unwind_on_malloc=0"});
  const Outcome outcome = run(CAMERA_PLAY_PATH, options);
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(outcome.out, "Cannot open the video file\n");
  EXPECT_EQ(outcome.err, "");
}

