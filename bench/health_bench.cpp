// What the camera's view health checks cost the counting run with the
// motion detector: its frames per second on the 60 s sample scene of a
// camera bumped at 20 s (640 x 360), on one worker so that the checks' time
// is all added to the run's, without the checks, with them as on a video
// file (a check every 10 s of video), and as on a live source (the frozen
// check on every frame as well). Every benchmark checks that the count is
// the same as without the checks, and the ones with checks that the view
// was found moved, so that a fast wrong answer fails. Besides the frame rate,
// `checks_share` is the part of each run's time spent in the checks.
#include "count_run.h"
#include "motion_detector.h"
#include "view_health.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

namespace {

const std::string kVideo = QUILLMOR_SAMPLE_DIR "/health_bumped.avi";
const std::vector<counting::CountingLine> kLines = {{"middle", {320, 120}, {320, 350}}};

struct Counted {
  long long detections = 0, frames = 0;
  int crossings = 0;
  std::string error;
  std::optional<health::ViewState> state;  // with the checks: the view's state at the end
  double seconds = 0, checks_s = 0;        // the run's wall time, and the checks' part of it
};

Counted countVideo(const detection::DetectorFactory& make, std::optional<bool> live) {
  Counted run;
  auto source = counting::VideoFileSource::open(kVideo, run.error);
  if (!source)
    return run;
  counting::TrafficCounter counter(kLines, {});
  std::optional<health::ViewHealth> watch;
  if (live) {
    health::HealthSettings settings;
    settings.live = *live;
    watch.emplace(settings, std::vector<cv::Point2d>{kLines[0].a, kLines[0].b});
  }
  const counting::RunOutcome outcome = counting::runCounting(
      *source, make, 1, counter, nullptr,
      [&](const counting::FrameView& view) {
        run.detections += static_cast<long long>(view.detections.size());
        if (watch) {
          const auto start = std::chrono::steady_clock::now();
          watch->frame(view.frame, view.time_s);
          run.checks_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
      },
      nullptr);
  run.error = outcome.error;
  run.frames = outcome.frames;
  run.seconds = outcome.seconds;
  run.crossings = counter.totals()[0].in + counter.totals()[0].out;
  if (watch)
    run.state = watch->state();
  return run;
}

const Counted& withoutChecks() {
  static const Counted plain = countVideo(detection::motionFactory({}), std::nullopt);
  return plain;
}

// range(0): 0 without the checks, 1 as on a file, 2 as on a live source.
void MotionRunHealth(benchmark::State& state) {
  const Counted& plain = withoutChecks();
  const detection::DetectorFactory make = detection::motionFactory({});
  const std::optional<bool> live =
      state.range(0) == 0 ? std::nullopt : std::optional<bool>(state.range(0) == 2);
  Counted run;
  long long frames = 0;
  double seconds = 0, checks = 0;
  for (auto _ : state) {
    run = countVideo(make, live);
    if (!run.error.empty()) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    frames += run.frames;
    seconds += run.seconds;
    checks += run.checks_s;
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  // The checks' share of the run's time, measured inside the same runs: a
  // figure that a busy machine's noise between runs does not blur.
  state.counters["checks_share"] = seconds > 0 ? checks / seconds : 0;
  if (plain.frames != 600 || run.detections != plain.detections || run.crossings != plain.crossings ||
      plain.crossings == 0)
    state.SkipWithError("the run with the checks counted otherwise than without them");
  else if (live && run.state != health::ViewState::Moved)
    state.SkipWithError("the checks did not find the bumped camera moved");
}

BENCHMARK(MotionRunHealth)->ArgName("checks")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
