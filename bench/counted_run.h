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
  std::string error;   // empty when the run went through
};

inline CountedRun countVideo(const std::string& video, const detection::DetectorFactory& make,
                             int workers, const std::vector<counting::CountingLine>& lines) {
  CountedRun run;
  auto source = counting::VideoFileSource::open(video, run.error);
  if (!source)
    return run;
  counting::TrafficCounter counter(lines, {});
  const counting::RunOutcome outcome = counting::runCounting(
      *source, make, workers, counter, nullptr,
      [&](const counting::FrameView& view) {
        run.detections += static_cast<long long>(view.detections.size());
      },
      nullptr);
  run.error = outcome.error;
  run.frames = outcome.frames;
  run.crossings = counter.totals()[0].in + counter.totals()[0].out;
  return run;
}

// Times the counting run for the benchmark `state` on `workers` workers:
// `last` gets the last run's figures and `frames` the frames of all runs,
// which the "fps" counter reports. False, the error given to `state`, when
// a run failed.
inline bool timeCountingRuns(benchmark::State& state, const std::string& video,
                             const detection::DetectorFactory& make, int workers,
                             const std::vector<counting::CountingLine>& lines, CountedRun& last) {
  long long frames = 0;
  for (auto _ : state) {
    last = countVideo(video, make, workers, lines);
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
