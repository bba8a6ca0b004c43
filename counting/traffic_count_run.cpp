#include "traffic_count_run.h"

#include "ground_speed.h"
#include "traffic_count_plan.h"

#include "count_detectors.h"
#include "count_run.h"
#include "count_view.h"
#include "live_frames.h"
#include "live_report.h"
#include "live_study.h"
#include "study.h"
#include "study_picture.h"

#include "display.h"
#include "keys.h"
#include "whole_file.h"
#include "window_wait.h"

#include <opencv2/highgui.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <thread>

namespace counting {
namespace {

const char* const kProgram = "traffic_count";
const char* const kWindow = "traffic_count";

// The snapshot as the summary names it: from the summary's folder, so that
// the two can be moved together and the report still finds the picture.
std::string snapshotFromSummary(const std::string& snapshot, const std::string& json) {
  namespace fs = std::filesystem;
  std::error_code failed;
  const fs::path folder = fs::absolute(fs::path(json), failed).parent_path();
  const fs::path relative = fs::proximate(fs::absolute(fs::path(snapshot), failed), folder, failed);
  return failed ? snapshot : relative.generic_string();
}

} // namespace

void showCountingWindow(PictureRelay& relay, std::atomic<bool>& stop, std::ostream& err) {
  cv::namedWindow(kWindow, cv::WINDOW_AUTOSIZE);
  cv::Mat picture;
  long long frame = 0;
  while (relay.take(picture, frame)) {
    cv::imshow(kWindow, picture);
    int key = runtime::waitKeyOrClose({kWindow}, 1);
    if (key == ' ') {
      err << kProgram << ": paused at frame " << frame << "; any key goes on" << std::endl;
      // In short waits, so that a stop signal ends the pause as well.
      key = -1;
      while (key == -1 && !stop.load())
        key = runtime::waitKeyOrClose({kWindow}, 100);
    }
    if (stop.load() || runtime::isEscapeKey(key) || key == runtime::kWindowClosed) {
      stop.store(true);
      break;
    }
  }
  relay.close();
  cv::destroyAllWindows();
}

int runTrafficCount(const TrafficCountOptions& o, TrafficCountIo& io) {
  const auto say = [&](const std::string& line) { io.err << kProgram << ": " << line << std::endl; };
  const auto fail = [&](const std::string& message) {
    say(message);
    return 1;
  };
  const auto refused = [&](const std::vector<OptionProblem>& problems) {
    for (const OptionProblem& problem : problems)
      say(problem.text);
    return !problems.empty();
  };

  // Everything the user gave is checked before any work starts, and before
  // any file is made or changed.
  TrafficCountPlan plan;
  if (refused(planTrafficCount(o, plan)))
    return 1;
  for (const std::string& notice : plan.notices)
    say(notice);
  plan.notices.clear();
  const std::vector<Zone>& zones = plan.zones;
  const std::optional<Calibration>& calibration = plan.calibration;
  const std::vector<double>& lengthBins = plan.lengthBins;
  const ChosenDetectors& chosen = plan.detectors;
  const bool isLive = plan.isLive;
  std::string error;

  std::unique_ptr<FrameSource> source = std::move(plan.source);
  // A camera or a stream: outputs are checked before waiting for it, its
  // drops are lines on standard error, and the stop flag ends the wait too.
  std::optional<live::Clock>& clock = plan.clock;
  if (isLive && io.clock)
    clock = *io.clock;
  std::unique_ptr<live::LiveReport> liveReport;
  live::LiveFrameSource* liveSource = nullptr;
  if (isLive) {
    liveReport = std::make_unique<live::LiveReport>(
        live::LiveReport::Settings{o.csv, o.live.rotation(), o.json, o.live.summaryEvery}, *clock);
    liveReport->setReport(say);
    auto opened = live::LiveFrameSource::open(plan.address, o.live.settings(), *clock, io.stop,
                                              o.run.maxMissed, say, error);
    if (!opened) {
      if (io.stop.load())
        say("stopped before the first frame; nothing counted");
      return io.stop.load() ? 0 : 1;
    }
    liveSource = opened.get();
    source = std::move(opened);
    io.arrivalOf = [liveSource](long long index) { return liveSource->arrivalOf(index); };
    if (refused(checkFrameSize(o, source->info().size, plan)))
      return 1;
    for (const std::string& notice : plan.notices)
      say(notice);
  }
  const cv::Size frameSize = source->info().size;
  const std::vector<CountingLine>& lines = plan.lines;
  const detection::DetectorFactory& makeDetector = chosen.make;

  // Counting starts: the outputs are held against another run, then made.
  OutputLock csvLock, jsonLock, snapshotLock;
  if (!o.csv.empty() && !csvLock.lock(o.csv, "CSV file", error))
    return fail(error);
  if (!o.json.empty() && !jsonLock.lock(o.json, "JSON file", error))
    return fail(error);
  if (!o.snapshot.empty() && !snapshotLock.lock(o.snapshot, "snapshot", error))
    return fail(error);
  OutputLock movementsLock, intervalsLock;
  if (!o.movements.empty() && !movementsLock.lock(o.movements, "movements file", error))
    return fail(error);
  if (!o.intervals.empty() && !intervalsLock.lock(o.intervals, "intervals file", error))
    return fail(error);
  CsvWriter csv;
  if (liveReport ? !liveReport->open(error) : !o.csv.empty() && !csv.open(o.csv, error))
    return fail(error);

  bool showWindow = !o.noWindow && io.viewer;
  if (showWindow && !runtime::displayAvailable()) {
    say("no display (DISPLAY and WAYLAND_DISPLAY are unset); counting without a window");
    showWindow = false;
  }

  TrafficCounter counter(lines, {o.run.confirm, o.run.maxMissed});
  std::vector<std::string> lineNames;
  for (const CountingLine& line : lines)
    lineNames.push_back(line.name);
  StudyCollector study(lineNames, zones, o.interval);
  const double frameSeconds = source->info().fps > 0 ? 1.0 / source->info().fps : 0.0;
  RunParameters parameters = o.run;
  parameters.detectors = chosen.choices;
  for (const std::string& text : o.detectors) {
    if (text == "motion")
      parameters.motion = o.motion;
    else if (text.rfind("dnn:", 0) == 0)
      parameters.dnn = o.dnn;
  }
  std::unique_ptr<GroundSpeeds> speeds;
  const auto summary = [&](long long frames, double fps, const std::string& ended) {
    RunReport report;
    report.source = source->info();
    report.framesProcessed = frames;
    report.processingFps = fps;
    report.ended = ended;
    nlohmann::json json = summaryJson(report, parameters, counter);
    json["parameters"]["calibration"] = calibration ? nlohmann::json(o.calibration) : nlohmann::json();
    json["parameters"]["max_speed"] = o.maxSpeed;
    json["parameters"]["length_bins"] = lengthBins;
    if (calibration)
      json["calibration"] = calibrationJson(*calibration);
    if (speeds)
      speeds->addToSummary(json);
    study.addToSummary(json);
    return json;
  };

  // A live count keeps its outputs current as it goes: the CSV rolled at
  // each period's end, the summary rewritten every --summary-every seconds.
  // With --rotate the study's tables are written per period as well.
  std::unique_ptr<live::StudyTables> studyTables;
  if (liveReport && o.live.rotation() != live::Rotation::None) {
    studyTables = std::make_unique<live::StudyTables>(
        study, o.movements, o.intervals, o.live.rotation(),
        [liveSource](long long frame) { return liveSource->arrivalOf(frame); });
    studyTables->setReport(say);
  }
  CountSink* sink = &csv;
  // Lines changed on the running count reach every part that keeps
  // figures per line.
  std::vector<CountingLine> changedLines;
  const auto takeLineChanges = [&] {
    if (!io.lineChanges || !io.lineChanges->take(changedLines))
      return;
    counter.setLines(changedLines);
    std::vector<std::string> nowNamed;
    for (const CountingLine& line : counter.lines())
      nowNamed.push_back(line.name);
    study.addLines(nowNamed);
    if (liveReport)
      liveReport->addLines(nowNamed);
  };
  const auto withLive = [&](FrameObserver inner) -> FrameObserver {
    return [&, inner = std::move(inner)](const FrameView& view) {
      study.frameDone(view.index, view.time_s, frameSeconds, view.counter);
      if (studyTables)
        studyTables->frameDone(view.index);
      if (liveReport)
        liveReport->frameDone(view);
      if (io.watch)
        io.watch(view);
      if (io.liveState && liveSource)
        io.liveState(liveSource->snapshot());
      if (inner)
        inner(view);
      takeLineChanges();
    };
  };
  if (liveReport) {
    liveReport->attach(*liveSource, lineNames, [&](const FrameView& view) {
      return summary(view.index + 1, view.fps, "running");
    });
    liveSource->setIdle([&] {
      liveReport->idle();
      if (io.liveState)
        io.liveState(liveSource->snapshot());
    });
    sink = liveReport.get();
  }
  // Each crossing goes to the outputs, the study and the snapshot; with a
  // calibration it first waits for its speed and length.
  std::optional<StudyPicture> picture;
  if (!o.snapshot.empty())
    picture.emplace(frameSize, lines, zones);
  SinkList receivers({sink, studyTables ? static_cast<CountSink*>(studyTables.get()) : &study,
                      picture ? &*picture : nullptr, io.also});
  CountSink* runSink = &receivers;
  if (calibration) {
    speeds = std::make_unique<GroundSpeeds>(
        *calibration, GroundSettings{o.maxSpeed, lengthBins, source->info().fps}, runSink);
    runSink = speeds.get();
  }
  // The snapshot keeps the last frame.
  const auto withSnapshot = [&](FrameObserver inner) -> FrameObserver {
    if (!picture)
      return inner;
    return [&, inner = std::move(inner)](const FrameView& view) {
      picture->setFrame(view.frame);
      if (inner)
        inner(view);
    };
  };

  RunOutcome outcome;
  if (showWindow) {
    PictureRelay relay;
    cv::Mat shown;
    std::thread run([&] {
      outcome = runCounting(*source, makeDetector, o.run.threads, counter, runSink,
                            withSnapshot(withLive([&](const FrameView& view) {
                              drawCountingView(view, shown);
                              relay.offer(shown, view.index);
                            })),
                            &io.stop);
      relay.finish();
    });
    io.viewer(relay, io.stop);
    relay.close();
    run.join();
  } else {
    ProgressLine progress(io.progress, source->info().frameCount);
    FrameObserver observer;
    if (io.progress)
      observer = [&](const FrameView& view) { progress.update(view.index + 1, view.fps); };
    outcome = runCounting(*source, makeDetector, o.run.threads, counter, runSink,
                          withSnapshot(withLive(observer)), &io.stop);
    progress.finish();
  }

  if (speeds)
    speeds->finish(counter);

  int status = 0;
  std::string ended = outcome.stopped || io.stop.load() ? "stopped" : "end";
  if (!outcome.error.empty()) {
    status = fail(outcome.error + "; counted up to frame " + std::to_string(outcome.frames));
    ended = "failed";
  } else if (!outcome.stopped) {
    const std::string note = source->endNote();
    if (!note.empty()) {
      say(note);
      ended = "broken";
    }
  }
  if (!csv.failure().empty())
    status = fail(csv.failure());
  if (liveReport) {
    liveReport->close();
    if (!liveReport->failure().empty())
      status = fail(liveReport->failure());
  }

  if (picture && !writePng(o.snapshot, picture->render(), error))
    status = fail(error);
  if (study.overflowed())
    say("warning: the interval table holds " + std::to_string(StudyCollector::kMaxIntervals) +
        " intervals at most; vehicles after those are in the totals only (give a longer --interval)");
  if (studyTables) {
    if (!studyTables->finish(clock->now(), error))
      status = fail(error);
  } else {
    for (const auto& [path, text] : {std::pair<std::string, std::string>{o.movements, study.movementsCsv()},
                                     std::pair<std::string, std::string>{o.intervals, study.intervalsCsv()}})
      if (!path.empty() && !runtime::writeWholeFile(path, text, error))
        status = fail(error);
  }
  if (!o.json.empty()) {
    nlohmann::json json = summary(
        outcome.frames,
        outcome.seconds > 0 ? static_cast<double>(outcome.frames) / outcome.seconds : 0.0, ended);
    if (liveReport)
      liveReport->addLiveFields(json);
    if (!o.snapshot.empty())
      json["snapshot"] = snapshotFromSummary(o.snapshot, o.json);
    if (!runtime::writeWholeFile(o.json, summaryText(json), error))
      status = fail(error);
  }

  for (std::size_t i = 0; i < counter.lines().size(); ++i)
    io.out << counter.lines()[i].name << ": " << counter.totals()[i].in << " in, "
           << counter.totals()[i].out << " out\n";
  io.out << "tracks: " << counter.confirmedTracks() << std::endl;
  return status;
}

void LineMailbox::post(std::vector<CountingLine> lines) {
  const std::lock_guard<std::mutex> lock(mutex_);
  posted_ = std::move(lines);
}

bool LineMailbox::take(std::vector<CountingLine>& lines) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!posted_)
    return false;
  lines = std::move(*posted_);
  posted_.reset();
  return true;
}

} // namespace counting
