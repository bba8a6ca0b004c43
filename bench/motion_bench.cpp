// Frames per second of the traffic counter's run with the motion detector
// (decoding, the background model's steps, the blobs and the tracking
// overlapped across frames) against a plain loop that reads each frame and
// hands it to the same detector, on the library's one thread, on the
// 640 x 360 sample road video; and the run in day and in night mode on the
// night scene. Every benchmark checks that it found the same blobs as the
// plain loop, and the night mode the scene's true crossings, so a fast
// wrong answer fails.
#include "count_run.h"
#include "counted_run.h"
#include "motion_detector.h"

#include <benchmark/benchmark.h>
#include <opencv2/videoio.hpp>

namespace {

const std::string kVideo = QUILLMOR_SAMPLE_DIR "/road.avi";
// Five vehicles cross the middle line; the first, in frame 41, while the
// background is still being learned, so it is not counted.
constexpr int kCrossings = 4;

// The night scene: far along a wet road, ten vehicles cross both lines,
// five each way.
const std::string kNightVideo = QUILLMOR_SAMPLE_DIR "/motion_night.avi";
const std::vector<counting::CountingLine> kNightLines = {{"far", {0, 160}, {640, 160}},
                                                         {"near", {0, 240}, {640, 240}}};
constexpr int kNightCrossings = 10;

// Every frame of `video` read and searched in turn; the number of blobs
// found in all.
long long plainLoop(int& frames, const std::string& video = kVideo,
                    const detection::MotionSettings& settings = {}) {
  cv::VideoCapture capture(video, cv::CAP_FFMPEG);
  detection::MotionDetector detector(settings);
  cv::Mat frame;
  std::vector<detection::Detection> found;
  long long blobs = 0;
  frames = 0;
  while (capture.read(frame) && !frame.empty()) {
    detector.detect(frame, found);
    blobs += static_cast<long long>(found.size());
    ++frames;
  }
  return blobs;
}

long long referenceBlobs() {
  static const long long reference = [] {
    int frames = 0;
    return plainLoop(frames);
  }();
  return reference;
}

void PlainMotionLoop(benchmark::State& state) {
  const int saved = cv::getNumThreads();
  cv::setNumThreads(1);
  const long long reference = referenceBlobs();
  int frames = 0;
  long long found = 0;
  long long total = 0;
  for (auto _ : state) {
    found = plainLoop(frames);
    total += frames;
  }
  cv::setNumThreads(saved);
  if (found != reference || found == 0 || frames == 0)
    state.SkipWithError("the plain loop found other blobs than the reference");
  state.counters["fps"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

// The counter's run on `state.range(0)` workers.
void MotionCountingRun(benchmark::State& state) {
  const long long reference = referenceBlobs();
  const detection::DetectorFactory makeDetector = detection::motionFactory({});
  CountedRun run;
  if (!timeCountingRuns(state, kVideo, makeDetector, static_cast<int>(state.range(0)),
                        {{"middle", {320, 0}, {320, 360}}}, run))
    return;
  if (run.detections != reference || run.crossings != kCrossings) {
    const std::string why = "the counting run found " + std::to_string(run.detections) + " blobs and " +
                            std::to_string(run.crossings) + " crossings, not " + std::to_string(reference) +
                            " and " + std::to_string(kCrossings);
    state.SkipWithError(why.c_str());
  }
}

// The counting run on one worker on the night scene, by day's rule
// (night 0) and in night mode (night 1).
void MotionModeOnNightScene(benchmark::State& state) {
  detection::MotionSettings settings;
  settings.night = state.range(0) != 0;
  int frames = 0;
  const long long reference = plainLoop(frames, kNightVideo, settings);
  CountedRun run;
  if (!timeCountingRuns(state, kNightVideo, detection::motionFactory(settings), 1, kNightLines, run))
    return;
  if (run.detections != reference || reference == 0 || (settings.night && run.crossings != kNightCrossings)) {
    const std::string why = "the counting run found " + std::to_string(run.detections) + " blobs and " +
                            std::to_string(run.crossings) + " crossings on the far line; the plain loop " +
                            std::to_string(reference) + " blobs" +
                            (settings.night ? ", the truth " + std::to_string(kNightCrossings) + " crossings" : "");
    state.SkipWithError(why.c_str());
  }
}

BENCHMARK(PlainMotionLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MotionCountingRun)->ArgName("workers")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MotionModeOnNightScene)->ArgName("night")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
