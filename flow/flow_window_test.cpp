// flow_track and flow_arrows in real windows: what they show for each key,
// what they write, and how they end.
#include "feature_flow.h"
#include "window_harness.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <gtest/gtest.h>

#include <filesystem>

using namespace harness;

namespace {

const std::string kCars = QUILLMOR_SAMPLE_DIR "/cars.avi";
const std::string kArrowsInput = QUILLMOR_SAMPLE_DIR "/flow_arrows/optical_flow_input.avi";
const std::string kEndMessage = "Error: Hmm. The end came sooner than we thought.\n";


// A flow program running on a sample video, with what it must show.
class FlowWindow {
public:
  FlowWindow(const std::string& program, const std::string& video, const std::string& title)
      : frames_(support::decodeAllFrames(video)), program_(program) {
    EXPECT_GE(frames_.size(), 4u);
    size_ = frames_.at(0).size();
    window_ = waitForWindow(title);
    EXPECT_NE(window_, 0u);
  }

  WindowId window() const { return window_; }
  cv::Size size() const { return size_; }
  int frameCount() const { return static_cast<int>(frames_.size()); }
  Program& program() { return program_; }

  // The picture of the pair starting at `position`, tracked with `capacity`.
  cv::Mat pair(int position, int capacity) const {
    flow::FlowBuffers buffers;
    flow::takeFirstFrame(buffers, frames_.at(position), size_);
    flow::takeSecondFrame(buffers, frames_.at(position + 1), size_);
    flow::trackFramePair(buffers, capacity);
    return buffers.frame1.clone();
  }

  // The first frame of the pair at `position`, upside down and bare.
  cv::Mat bareFlipped(int position) const {
    cv::Mat out;
    cv::flip(frames_.at(position), out, 0);
    return out;
  }

  // True once the window shows exactly `expected`.
  bool shows(const cv::Mat& expected) { return waitForPicture(window_, expected); }

  // True when the window shows exactly `expected` right now.
  bool isShown(const cv::Mat& expected) { return showsPicture(window_, expected); }

  // Steps forward with a key and waits for the pair at `position`.
  bool stepTo(int position, int capacity) {
    pressKey(window_, "space");
    return shows(pair(position, capacity));
  }

private:
  std::vector<cv::Mat> frames_;
  Program program_;
  cv::Size size_;
  WindowId window_ = 0;
};

TEST(FlowTrack, FirstShowsPairZeroFlippedWithAHundredFeaturesAndOneTrackbar) {
  FlowWindow flow(FLOW_TRACK_SAMPLED_PATH, kCars, "QuillmorTEST");
  ASSERT_NE(flow.window(), 0u);
  EXPECT_TRUE(flow.shows(flow.pair(0, 100)));
  EXPECT_FALSE(flow.isShown(flow.pair(0, 500))); // the video has more than 100 corners
  EXPECT_EQ(trackbarCount(flow.window(), flow.size()), 1);
  EXPECT_EQ(flow.program().out(), "");
  EXPECT_EQ(flow.program().err(), "");
}

TEST(FlowTrack, BOnTheFirstPairShowsItAgain) {
  FlowWindow flow(FLOW_TRACK_SAMPLED_PATH, kCars, "QuillmorTEST");
  ASSERT_TRUE(flow.shows(flow.pair(0, 100)));
  pressKey(flow.window(), "b");
  EXPECT_TRUE(flow.stepTo(1, 100)); // b left the position at 0
  pressKey(flow.window(), "B");
  EXPECT_TRUE(flow.shows(flow.pair(0, 100)));
  EXPECT_TRUE(flow.program().running());
}

TEST(FlowTrack, TrackbarMoveCountsFromTheNextPair) {
  FlowWindow flow(FLOW_TRACK_SAMPLED_PATH, kCars, "QuillmorTEST");
  ASSERT_TRUE(flow.shows(flow.pair(0, 100)));
  dragTrackbar(flow.window(), flow.size(), 0, 100, 20, 500);
  EXPECT_TRUE(flow.isShown(flow.pair(0, 100)));
  ASSERT_GT(cv::norm(flow.pair(1, 20), flow.pair(1, 100), cv::NORM_INF), 0);
  EXPECT_TRUE(flow.stepTo(1, 20));
}

TEST(FlowTrack, SliderAtZeroShowsTheBareFlippedFrame) {
  FlowWindow flow(FLOW_TRACK_SAMPLED_PATH, kCars, "QuillmorTEST");
  ASSERT_TRUE(flow.shows(flow.pair(0, 100)));
  dragTrackbar(flow.window(), flow.size(), 0, 100, 0, 500);
  pressKey(flow.window(), "space");
  EXPECT_TRUE(flow.shows(flow.bareFlipped(1)));
  EXPECT_TRUE(flow.program().running());
}

// Lone modifier and lock keys do not step: the step after them lands on the
// next pair, not further. The locks are pressed twice, to leave them off.
TEST(FlowTrack, LoneModifierAndLockKeysDoNotStepButShiftBDoes) {
  FlowWindow flow(FLOW_TRACK_SAMPLED_PATH, kCars, "QuillmorTEST");
  ASSERT_TRUE(flow.shows(flow.pair(0, 100)));
  ASSERT_TRUE(flow.stepTo(1, 100));
  for (const char* key : {"Shift_L", "Shift_R", "Control_L", "Alt_L", "Scroll_Lock", "Scroll_Lock",
                          "Caps_Lock", "Caps_Lock", "Num_Lock", "Num_Lock"})
    pressKey(flow.window(), key);
  EXPECT_TRUE(flow.stepTo(2, 100));
  pressKey(flow.window(), "shift+b");
  EXPECT_TRUE(flow.shows(flow.pair(1, 100)));
}

TEST(FlowArrows, FirstShowsPairZeroWithFourHundredFeaturesAndNoTrackbar) {
  FlowWindow flow(FLOW_ARROWS_SAMPLED_PATH, kArrowsInput, "Optical Flow");
  ASSERT_NE(flow.window(), 0u);
  EXPECT_TRUE(flow.shows(flow.pair(0, 400)));
  EXPECT_EQ(trackbarCount(flow.window(), flow.size()), 0);
}

TEST(FlowArrows, ForwardOnTheLastPairShowsItAgain) {
  FlowWindow flow(FLOW_ARROWS_SAMPLED_PATH, kArrowsInput, "Optical Flow");
  ASSERT_TRUE(flow.shows(flow.pair(0, 400)));
  const int last = flow.frameCount() - 2;
  for (int position = 1; position <= last; ++position)
    ASSERT_TRUE(flow.stepTo(position, 400)) << position;
  pressKey(flow.window(), "q");  // forward from the last pair: it again
  pressKey(flow.window(), "b");
  EXPECT_TRUE(flow.shows(flow.pair(last - 1, 400)));
  EXPECT_TRUE(flow.program().running());
  EXPECT_EQ(flow.program().err(), "");
}

// Writes a video of `count` copies of a textured frame to `path`.
void writeVideo(const std::string& path, int count) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), 10,
                         {64, 48}, true);
  cv::Mat frame(48, 64, CV_8UC3);
  cv::randu(frame, 0, 256);
  for (int i = 0; i < count; ++i)
    writer.write(frame);
}

struct BadInput {
  const char* what;
  const char* program;
  const char* video; // below the working directory; empty: none is made
  enum { Missing, Junk, OneFrame } kind;
  const char* message;
};

TEST(FlowPrograms, BadInputEndsWithOneMessageAndStatus255) {
  const BadInput cases[] = {
      {"flow_track without its video", FLOW_TRACK_LOCAL_PATH, "data/cars.avi",
       BadInput::Missing, "Error: Can't open video.\n"},
      {"flow_arrows without its video", FLOW_ARROWS_LOCAL_PATH,
       "data/flow_arrows/optical_flow_input.avi", BadInput::Missing,
       "Error: Can't open video.\n"},
      {"a file that is no video", FLOW_TRACK_LOCAL_PATH, "data/cars.avi", BadInput::Junk,
       "Error: Can't open video.\n"},
      {"a video of one frame has no pair", FLOW_ARROWS_LOCAL_PATH,
       "data/flow_arrows/optical_flow_input.avi", BadInput::OneFrame, kEndMessage.c_str()},
  };
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = support::scratchDir() + "/" + std::to_string(&c - cases);
    const std::string video = dir + "/" + c.video;
    std::filesystem::create_directories(std::filesystem::path(video).parent_path());
    if (c.kind == BadInput::Junk)
      support::writeFile(video, std::string(4096, '\x5a'));
    else if (c.kind == BadInput::OneFrame)
      writeVideo(video, 1);
    LaunchOptions options;
    options.workingDir = dir;
    const Outcome outcome = run(c.program, options);
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 255);
    EXPECT_EQ(outcome.err, c.message);
    EXPECT_EQ(outcome.out, "");
  }
}

} // namespace
