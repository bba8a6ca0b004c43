// One counting run over a video, as the benchmarks of the counting run time
// it: the detections it saw, the frames and the crossings it counted.
#ifndef QUILLMOR_BENCH_COUNTED_RUN_H
#define QUILLMOR_BENCH_COUNTED_RUN_H

#include "count_run.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

struct CountedRun {
  long long detections = 0;
  long long frames = 0;
  int crossings = 0;   // on the first line, both ways
  int classed = 0;     // of those, the ones with a class
  std::string error;   // empty when the run went through
};

// `classifier` (may be null) classes the tracks, at `votesPerSecond`.
inline CountedRun countVideo(const std::string& video, const detection::DetectorFactory& make,
                             int workers, const std::vector<counting::CountingLine>& lines,
                             counting::BoxClassifier* classifier = nullptr, double votesPerSecond = 0) {
  CountedRun run;
  auto source = counting::VideoFileSource::open(video, run.error);
  if (!source)
    return run;
  counting::TrafficCounter counter(lines, {});
  counter.classifyWith(classifier, votesPerSecond);
  const counting::RunOutcome outcome = counting::runCounting(
      *source, make, workers, counter, nullptr,
      [&](const counting::FrameView& view) {
        run.detections += static_cast<long long>(view.detections.size());
      },
      nullptr);
  run.error = outcome.error;
  run.frames = outcome.frames;
  run.crossings = counter.totals()[0].in + counter.totals()[0].out;
  for (const auto& [label, totals] : counter.classTotals()[0])
    if (!label.empty())
      run.classed += totals.in + totals.out;
  return run;
}

// Times the counting run for the benchmark `state` on `workers` workers:
// `last` gets the last run's figures and `frames` the frames of all runs,
// which the "fps" counter reports. False, the error given to `state`, when
// a run failed.
inline bool timeCountingRuns(benchmark::State& state, const std::string& video,
                             const detection::DetectorFactory& make, int workers,
                             const std::vector<counting::CountingLine>& lines, CountedRun& last,
                             counting::BoxClassifier* classifier = nullptr, double votesPerSecond = 0) {
  long long frames = 0;
  for (auto _ : state) {
    last = countVideo(video, make, workers, lines, classifier, votesPerSecond);
    if (!last.error.empty()) {
      state.SkipWithError(last.error.c_str());
      return false;
    }
    frames += last.frames;
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  return true;
}

#endif // QUILLMOR_BENCH_COUNTED_RUN_H
