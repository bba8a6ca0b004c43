// The frame-pair pipeline on synthetic frames whose motion is known.
#include "feature_flow.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using flow::FlowBuffers;

const cv::Scalar kRed(0, 0, 255);

// A frame of random coloured 6-pixel blocks on grey, with a margin so that
// the corners stay inside when the frame is shifted.
cv::Mat texturedFrame(cv::Size size = {160, 120}) {
  cv::Mat frame(size, CV_8UC3, cv::Scalar(90, 90, 90));
  cv::RNG rng(99);
  for (int y = 12; y + 6 <= size.height - 12; y += 6)
    for (int x = 12; x + 6 <= size.width - 12; x += 6)
      cv::rectangle(frame, cv::Rect(x, y, 6, 6),
                    cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256)),
                    cv::FILLED);
  return frame;
}

// `frame` moved by `shift` whole pixels, the uncovered border repeated.
cv::Mat shifted(const cv::Mat& frame, cv::Point shift) {
  const cv::Mat move = (cv::Mat_<double>(2, 3) << 1, 0, shift.x, 0, 1, shift.y);
  cv::Mat out;
  cv::warpAffine(frame, out, move, frame.size(), cv::INTER_NEAREST, cv::BORDER_REPLICATE);
  return out;
}

cv::Mat flipped(const cv::Mat& frame) {
  cv::Mat out;
  cv::flip(frame, out, 0);
  return out;
}

// Runs one pair through the pipeline; the picture shown is buffers.frame1.
int trackPair(FlowBuffers& buffers, const cv::Mat& first, const cv::Mat& second,
              int capacity) {
  takeFirstFrame(buffers, first, first.size());
  takeSecondFrame(buffers, second, second.size());
  return trackFramePair(buffers, capacity);
}

bool samePicture(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

cv::Mat blackPicture() { return cv::Mat(200, 200, CV_8UC3, cv::Scalar::all(0)); }

struct Line {
  cv::Point from, to;
};

struct ArrowCase {
  const char* what;
  cv::Point p, q;
  std::vector<Line> strokes; // the lines the arrow must consist of
};

TEST(FlowArrow, MatchesWorkedGeometry) {
  const ArrowCase cases[] = {
      {"2 pixels right: shaft to 3x the motion, head strokes back to the tip",
       {100, 100},
       {102, 100},
       {{{100, 100}, {106, 100}}, {{99, 93}, {106, 100}}, {{99, 106}, {106, 100}}}},
      {"no motion: empty shaft, a mark opening to the right",
       {100, 100},
       {100, 100},
       {{{100, 100}, {100, 100}}, {{106, 106}, {100, 100}}, {{106, 93}, {100, 100}}}},
      {"tip through the angle truncates just below 5 to 4, not p + 3(q - p) = 5",
       {20, 50},
       {15, 45},
       {{{20, 50}, {4, 35}}, {{4, 44}, {4, 35}}, {{13, 35}, {4, 35}}}},
  };
  for (const ArrowCase& c : cases) {
    SCOPED_TRACE(c.what);
    cv::Mat drawn = blackPicture();
    flow::drawFlowArrow(drawn, c.p, c.q);
    cv::Mat expected = blackPicture();
    for (const Line& line : c.strokes)
      cv::line(expected, line.from, line.to, kRed, 1, cv::LINE_AA, 0);
    EXPECT_TRUE(samePicture(drawn, expected));
  }
}

TEST(FlowArrows, TruncatesPositionsAndSkipsFeaturesNotFound) {
  cv::Mat drawn = blackPicture();
  const int count = flow::drawFlowArrows(drawn, {{10.9f, 20.9f}, {150.5f, 150.5f}},
                                         {{12.9f, 20.9f}, {160.5f, 150.5f}}, {1, 0});
  EXPECT_EQ(count, 1);
  cv::Mat expected = blackPicture();
  flow::drawFlowArrow(expected, {10, 20}, {12, 20});
  EXPECT_TRUE(samePicture(drawn, expected));
}

TEST(FramePair, CopiesAreFlippedUpsideDown) {
  cv::Mat first(40, 30, CV_8UC3, cv::Scalar(10, 20, 30));
  first.row(0).setTo(cv::Scalar(255, 255, 255));
  cv::Mat second(40, 30, CV_8UC3, cv::Scalar(0, 0, 0));
  second.row(0).setTo(cv::Scalar(200, 200, 200));
  FlowBuffers buffers;
  takeFirstFrame(buffers, first, first.size());
  takeSecondFrame(buffers, second, second.size());
  EXPECT_TRUE(samePicture(buffers.frame1, flipped(first)));
  EXPECT_EQ(buffers.frame1_1C.at<uchar>(39, 0), 255);
  EXPECT_EQ(buffers.frame1_1C.at<uchar>(0, 0), 22); // grey of (b, g, r) = (10, 20, 30)
  EXPECT_EQ(buffers.frame2_1C.at<uchar>(39, 5), 200);
  EXPECT_EQ(buffers.frame2_1C.at<uchar>(0, 5), 0);
}

TEST(FramePair, ArrowCountNeverExceedsCapacity) {
  const cv::Mat first = texturedFrame();
  const cv::Mat second = shifted(first, {2, 0});
  FlowBuffers buffers;
  for (int capacity : {1, 7, 100, 400}) {
    SCOPED_TRACE(capacity);
    const int drawn = trackPair(buffers, first, second, capacity);
    EXPECT_LE(static_cast<int>(buffers.features1.size()), capacity);
    EXPECT_LE(drawn, capacity);
    EXPECT_GT(drawn, capacity / 2); // the texture has corners to spare
  }
}

TEST(FramePair, FollowsKnownMotion) {
  const cv::Mat first = texturedFrame();
  const cv::Mat second = shifted(first, {2, 0});
  FlowBuffers buffers;
  const int drawn = trackPair(buffers, first, second, 100);
  ASSERT_GT(drawn, 50);
  int close = 0;
  for (std::size_t i = 0; i < buffers.features1.size(); ++i)
    if (buffers.found[i] && cv::norm(buffers.features2[i] - buffers.features1[i] -
                                     cv::Point2f(2, 0)) < 0.25)
      ++close;
  EXPECT_GE(close, drawn * 9 / 10);
  // The picture is the flipped first frame with exactly those arrows on it.
  cv::Mat expected = flipped(first);
  flow::drawFlowArrows(expected, buffers.features1, buffers.features2, buffers.found);
  EXPECT_TRUE(samePicture(buffers.frame1, expected));
}

TEST(FramePair, WithoutCornersOrCapacityShowsThePlainFlippedFrame) {
  const cv::Mat textured = texturedFrame();
  const cv::Mat flat(120, 160, CV_8UC3, cv::Scalar(30, 60, 90));
  struct Case {
    const char* what;
    const cv::Mat& first;
    int capacity;
  } cases[] = {{"flat first frame", flat, 100}, {"capacity 0", textured, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FlowBuffers buffers;
    EXPECT_EQ(trackPair(buffers, c.first, shifted(textured, {2, 0}), c.capacity), 0);
    EXPECT_TRUE(buffers.features1.empty());
    EXPECT_TRUE(samePicture(buffers.frame1, flipped(c.first)));
  }
}

TEST(FramePair, LaterPairsReuseThePictureMemory) {
  const cv::Mat first = texturedFrame();
  FlowBuffers buffers;
  trackPair(buffers, first, shifted(first, {2, 0}), 100);
  const uchar* memory[] = {buffers.frame1.data, buffers.frame1_1C.data, buffers.frame2_1C.data,
                           buffers.pyramid1[0].data, buffers.pyramid2[0].data};
  trackPair(buffers, shifted(first, {2, 0}), shifted(first, {4, 1}), 300);
  const uchar* after[] = {buffers.frame1.data, buffers.frame1_1C.data, buffers.frame2_1C.data,
                          buffers.pyramid1[0].data, buffers.pyramid2[0].data};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(memory[i], after[i]) << "buffer " << i;
}

TEST(FramePairDeathTest, PictureThatCannotBeMadeEndsWithOutOfMemory) {
  const cv::Mat frame = texturedFrame();
  FlowBuffers buffers;
  const cv::Size huge(1 << 30, 1 << 30); // more than the address space holds
  EXPECT_EXIT(takeFirstFrame(buffers, frame, huge), testing::ExitedWithCode(255),
              "Error: Couldn't allocate image\\.  Out of memory\\?\n$");
}

#ifndef __SANITIZE_ADDRESS__
// Tracks the pair with the address space limited to 8 MB more than is in use.
void trackWithLittleMemoryLeft(FlowBuffers& buffers) {
  cv::setNumThreads(0);  // no worker threads to make under the limit
  std::uint64_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t used = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  const rlimit limit{used + (8 << 20), RLIM_INFINITY};
  ::setrlimit(RLIMIT_AS, &limit);
  flow::trackFramePair(buffers, 100);
}
#endif

// The corner search allocates inside the library; with the address space
// nearly used up it fails there, and the program must end as for a picture
// that cannot be made.
TEST(FramePairDeathTest, OutOfMemoryInTheSearchEndsWithOutOfMemory) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#else
  const cv::Mat frame = texturedFrame({2000, 2000});
  FlowBuffers buffers;
  takeFirstFrame(buffers, frame, frame.size());
  takeSecondFrame(buffers, frame, frame.size());
  EXPECT_EXIT(trackWithLittleMemoryLeft(buffers), testing::ExitedWithCode(255),
              "Error: Couldn't allocate image\\.  Out of memory\\?\n$");
#endif
}

TEST(StepPosition, BacksOnBAndClampsToThePairs) {
  struct Case {
    int position, key, frameCount, expected;
  } cases[] = {
      {3, 98, 10, 2},     // b
      {3, 66, 10, 2},     // B
      {3, 32, 10, 4},     // space
      {3, 27, 10, 4},     // Esc steps too: no key ends the program
      {3, 65361, 10, 4},  // an arrow key
      {3, 98 + 256, 10, 4}, // the whole code counts, not its low byte
      {0, 98, 10, 0},     // back from the first pair shows it again
      {8, 32, 10, 8},     // forward from the last pair shows it again
      {0, 32, 2, 0},      // a two-frame video has one pair
  };
  for (const Case& c : cases)
    EXPECT_EQ(flow::nextPosition(c.position, c.key, c.frameCount), c.expected)
        << c.position << " " << c.key << " " << c.frameCount;
}

} // namespace

// The out-of-memory case asks for more memory than exists; under
// AddressSanitizer the failed request must come back as null rather than
// end the test program.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
