// Frames per second of the traffic counter's run (frames decoded once,
// searched on several workers at once, put back in order for tracking)
// against a plain loop of the same detectMultiScale calls, with the
// library's own threads and with the library held to one thread, on the
// sample road video. Every benchmark checks that it found the same vehicles
// as the plain loop, so a fast wrong answer fails.
#include "count_run.h"
#include "counted_run.h"
#include "cascade_detector.h"

#include <benchmark/benchmark.h>
#include <opencv2/videoio.hpp>

#include <numeric>

namespace {

const std::string kVideo = QUILLMOR_SAMPLE_DIR "/road.avi";
const std::string kCascade = QUILLMOR_SAMPLE_DIR "/cars.xml";

const detection::SearchSettings kSearch{1.1, 3, {}};

// Every frame of the video read and searched in turn; the number of
// vehicles found in all.
long long plainLoop(cv::CascadeClassifier& cascade, int& frames) {
  cv::VideoCapture capture(kVideo, cv::CAP_FFMPEG);
  cv::Mat frame;
  std::vector<cv::Rect> found;
  long long vehicles = 0;
  frames = 0;
  while (capture.read(frame) && !frame.empty()) {
    detection::findVehicles(cascade, frame, found, kSearch);
    vehicles += static_cast<long long>(found.size());
    ++frames;
  }
  return vehicles;
}

// The vehicles a plain loop finds with the library on one thread.
long long referenceVehicles() {
  static const long long reference = [] {
    cv::CascadeClassifier cascade;
    detection::loadCascade(cascade, kCascade);
    const int saved = cv::getNumThreads();
    cv::setNumThreads(1);
    int frames = 0;
    const long long found = plainLoop(cascade, frames);
    cv::setNumThreads(saved);
    return found;
  }();
  return reference;
}

// The plain loop; argument 0: the library's own threads, 1: one thread.
void PlainLoop(benchmark::State& state) {
  cv::CascadeClassifier cascade;
  if (!detection::loadCascade(cascade, kCascade)) {
    state.SkipWithError("sample cascade missing");
    return;
  }
  const long long reference = referenceVehicles();
  const int saved = cv::getNumThreads();
  if (state.range(0) == 1)
    cv::setNumThreads(1);
  int frames = 0;
  long long found = 0;
  long long total = 0;
  for (auto _ : state) {
    found = plainLoop(cascade, frames);
    total += frames;
  }
  cv::setNumThreads(saved);
  if (found != reference || frames == 0)
    state.SkipWithError("the plain loop found other vehicles than the reference");
  state.counters["fps"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["library_threads"] = state.range(0) == 1 ? 1 : saved;
}

// The counter's run on `state.range(0)` workers.
void CountingRun(benchmark::State& state) {
  const long long reference = referenceVehicles();
  detection::CascadeSettings settings;
  settings.search = kSearch;
  const detection::DetectorFactory makeDetector =
      detection::cascadeFactory(kCascade, settings, "cars");
  CountedRun run;
  if (!timeCountingRuns(state, kVideo, makeDetector, static_cast<int>(state.range(0)),
                        {{"middle", {320, 0}, {320, 360}}}, run))
    return;
  if (run.detections != reference || run.crossings != 5)
    state.SkipWithError("the counting run found other vehicles or crossings than the reference");
}

BENCHMARK(PlainLoop)->ArgName("one_thread")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CountingRun)->ArgName("workers")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
