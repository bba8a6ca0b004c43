// One frame pair of the sample traffic video through the flow pipeline,
// against the bare OpenCV calls that it is made of, on the same two frames.
// Both check that they found the same corners, so a fast wrong answer fails.
#include "feature_flow.h"
#include "video_io.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <cmath>

namespace {

// Times one frame pair of the sample video through the flow pipeline's calls against the bare
// OpenCV calls they are made of, with the corner capacity taken from the benchmark argument. The
// two frames are read once into a static pair that both benchmarks reuse. After its timed loop,
// each benchmark compares its corners with those bareCorners finds on the flipped first frame, and
// fails on a mismatch or on zero arrows.
struct FramePair {
  cv::Mat first, second;
};

// Read on the first call only; if opening or the first read fails, the second frame is never read
// and stays empty.
const FramePair& samplePair() {
  static const FramePair pair = [] {
    FramePair frames;
    cv::VideoCapture capture;
    if (video::openFile(capture, QUILLMOR_SAMPLE_DIR "/cars.avi") &&
        video::readFrame(capture, frames.first))
      video::readFrame(capture, frames.second);
    return frames;
  }();
  return pair;
}

// Only the second frame is checked because it is read only after the first, so an empty second
// frame covers every failure in samplePair.
bool haveFrames(benchmark::State& state, const FramePair& frames) {
  if (frames.second.empty())
    state.SkipWithError("sample video missing");
  return !frames.second.empty();
}

// The corners that the bare calls find, for the sanity check of both.
std::vector<cv::Point2f> bareCorners(int capacity) {
  cv::Mat flippedFirst, grey;
  // Flip code 0 turns the frame upside down, as both benchmarks do before finding corners, so the
  // corner lists can be compared.
  cv::flip(samplePair().first, flippedFirst, 0);
  cv::cvtColor(flippedFirst, grey, cv::COLOR_BGR2GRAY);
  std::vector<cv::Point2f> corners;
  cv::goodFeaturesToTrack(grey, corners, capacity, 0.01, 0.01, cv::noArray(), 3, false, 0.04);
  return corners;
}

void PipelinePair(benchmark::State& state) {
  const FramePair& frames = samplePair();
  if (!haveFrames(state, frames))
    return;
  const int capacity = static_cast<int>(state.range(0));
  flow::FlowBuffers buffers;
  int arrows = 0;
  for (auto _ : state) {
    flow::takeFirstFrame(buffers, frames.first, frames.first.size());
    flow::takeSecondFrame(buffers, frames.second, frames.second.size());
    // Returns the number of arrows, which the check below needs to be above zero.
    arrows = flow::trackFramePair(buffers, capacity);
    // Keeps the compiler from dropping the pipeline's work as unused.
    benchmark::DoNotOptimize(buffers.frame1.data);
  }
  if (buffers.features1 != bareCorners(capacity) || arrows == 0)
    state.SkipWithError("pipeline corners differ from the bare calls");
  state.counters["arrows"] = arrows;
}

void BareCallsPair(benchmark::State& state) {
  const FramePair& frames = samplePair();
  if (!haveFrames(state, frames))
    return;
  const int capacity = static_cast<int>(state.range(0));
  const cv::Scalar red(0, 0, 255);
  cv::Mat picture, grey1, grey2, flippedSecond;
  std::vector<cv::Point2f> corners, moved;
  std::vector<uchar> status;
  std::vector<float> error;
  int arrows = 0;
  for (auto _ : state) {
    cv::flip(frames.first, picture, 0);
    cv::cvtColor(picture, grey1, cv::COLOR_BGR2GRAY);
    cv::flip(frames.second, flippedSecond, 0);
    cv::cvtColor(flippedSecond, grey2, cv::COLOR_BGR2GRAY);
    cv::goodFeaturesToTrack(grey1, corners, capacity, 0.01, 0.01, cv::noArray(), 3, false, 0.04);
    // Uses a 3x3 window and 5 pyramid levels, stopping after 20 iterations or at a step below 0.3.
    cv::calcOpticalFlowPyrLK(grey1, grey2, corners, moved, status, error, {3, 3}, 5,
                             {cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 20, 0.3f}, 0);
    arrows = 0;
    // Corners whose flow was not found (status 0) draw nothing. For example, p = (10,10) moved to
    // q = (12,10) gives the tip (16,10), three times the motion; back = atan2(0, -2) = pi points
    // from the tip toward p, and the two 9-pixel head strokes leave the tip at pi ± pi/4.
    for (std::size_t i = 0; i < corners.size(); ++i) {
      if (!status[i])
        continue;
      const cv::Point p(corners[i]), q(moved[i]);
      const cv::Point tip = p + 3 * (q - p);
      const double back = std::atan2(p.y - q.y, p.x - q.x);
      for (double side : {back + CV_PI / 4, back - CV_PI / 4})
        cv::line(picture, tip + cv::Point(9 * std::cos(side), 9 * std::sin(side)), tip, red, 1,
                 cv::LINE_AA);
      cv::line(picture, p, tip, red, 1, cv::LINE_AA);
      ++arrows;
    }
    benchmark::DoNotOptimize(picture.data);
  }
  if (corners != bareCorners(capacity) || arrows == 0)
    state.SkipWithError("bare calls found no corners");
  state.counters["arrows"] = arrows;
}

// The argument is the corner capacity given to both the pipeline and goodFeaturesToTrack.
BENCHMARK(PipelinePair)->Arg(100)->Arg(400)->Unit(benchmark::kMicrosecond);
BENCHMARK(BareCallsPair)->Arg(100)->Arg(400)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
