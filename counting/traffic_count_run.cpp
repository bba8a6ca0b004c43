#include "traffic_count_run.h"

#include "ground_speed.h"
#include "model_voter.h"
#include "traffic_count_plan.h"

#include "count_detectors.h"
#include "count_health.h"
#include "count_run.h"
#include "count_view.h"
#include "live_frames.h"
#include "live_report.h"
#include "live_study.h"
#include "mask.h"
#include "study.h"
#include "study_picture.h"

#include "display.h"
#include "keys.h"
#include "whole_file.h"
#include "window_wait.h"

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace counting {
namespace {

const char* const kProgram = "traffic_count";
const char* const kWindow = "traffic_count";

// A picture beside the summary (the snapshot, the reference view) as the
// summary names it: from the summary's folder, so that the two can be
// moved together and the report still finds the picture.
std::string pathFromSummary(const std::string& picture, const std::string& json) {
  namespace fs = std::filesystem;
  std::error_code failed;
  const fs::path folder = fs::absolute(fs::path(json), failed).parent_path();
  const fs::path relative = fs::proximate(fs::absolute(fs::path(picture), failed), folder, failed);
  return failed ? picture : relative.generic_string();
}

// The run's lines on standard error, "traffic_count: ...".
class Messages {
public:
  explicit Messages(std::ostream& err) : err_(&err) {}
  void operator()(const std::string& line) const { *err_ << kProgram << ": " << line << std::endl; }
  // Says `message`; 1, the status of a run that failed.
  int fail(const std::string& message) const {
    (*this)(message);
    return 1;
  }
  // Says each problem; true when there is one.
  bool refused(const std::vector<OptionProblem>& problems) const {
    for (const OptionProblem& problem : problems)
      (*this)(problem.text);
    return !problems.empty();
  }

private:
  std::ostream* err_;
};

// The first step: every option the user gave checked into `plan`, before
// any work starts and before any file is made or changed; its notices said.
// False when the options are refused.
bool makePlan(const TrafficCountOptions& o, TrafficCountPlan& plan, const Messages& say) {
  if (say.refused(planTrafficCount(o, plan)))
    return false;
  for (const std::string& notice : plan.notices)
    say(notice);
  plan.notices.clear();
  return true;
}

// The frames counted.
struct Source {
  std::unique_ptr<FrameSource> frames;
  live::LiveFrameSource* live = nullptr;  // `frames` when a camera or a stream; else null
  const SourceInfo& info() const { return frames->info(); }
};

// Takes the plan's video file, or waits for its camera or stream: its drops
// are lines on standard error, and the stop flag ends the wait too. A live
// source's frame size is checked once it delivers. The status the run ends
// with when it cannot go on: 0 when stopped before the first frame, else 1.
std::optional<int> openSource(const TrafficCountOptions& o, TrafficCountPlan& plan,
                              TrafficCountIo& io, const Messages& say, Source& source) {
  source.frames = std::move(plan.source);
  if (!plan.isLive)
    return std::nullopt;
  if (io.clock)
    plan.clock = *io.clock;
  std::string error;
  auto opened = live::LiveFrameSource::open(plan.address, o.live.settings(), *plan.clock, io.stop,
                                            o.run.maxMissed, say, error);
  if (!opened) {
    if (io.stop.load())
      say("stopped before the first frame; nothing counted");
    return io.stop.load() ? 0 : 1;
  }
  live::LiveFrameSource* live = opened.get();
  source.live = live;
  source.frames = std::move(opened);
  io.arrivalOf = [live](long long index) { return live->arrivalOf(index); };
  if (say.refused(checkFrameSize(o, source.info().size, plan)))
    return 1;
  for (const std::string& notice : plan.notices)
    say(notice);
  return std::nullopt;
}

// What the run writes as it counts, held against another run for as long
// as it lasts. A live count keeps its CSV and summary current through its
// report instead of the plain CSV writer.
struct Outputs {
  std::unique_ptr<live::LiveReport> live;
  OutputLock csvLock, jsonLock, snapshotLock;
  OutputLock movementsLock, intervalsLock;
  CsvWriter csv;
};

// Counting starts: the outputs are locked, then the CSV made. False, with
// the line said, when another run holds one or it cannot be made.
bool openOutputs(const TrafficCountOptions& o, TrafficCountPlan& plan, const Messages& say,
                 Outputs& out) {
  if (plan.isLive) {
    out.live = std::make_unique<live::LiveReport>(
        live::LiveReport::Settings{o.csv, o.live.rotation(), o.json, o.live.summaryEvery},
        *plan.clock);
    out.live->setReport(say);
  }
  std::string error;
  const bool opened =
      (o.csv.empty() || out.csvLock.lock(o.csv, "CSV file", error)) &&
      (o.json.empty() || out.jsonLock.lock(o.json, "JSON file", error)) &&
      (o.snapshot.empty() || out.snapshotLock.lock(o.snapshot, "snapshot", error)) &&
      (o.movements.empty() || out.movementsLock.lock(o.movements, "movements file", error)) &&
      (o.intervals.empty() || out.intervalsLock.lock(o.intervals, "intervals file", error)) &&
      (out.live ? out.live->open(error) : o.csv.empty() || out.csv.open(o.csv, error));
  if (!opened)
    say(error);
  return opened;
}

// Whether the run shows its window: not refused, a viewer to show it, and
// a display to show it on (said when there is none).
bool showsWindow(const TrafficCountOptions& o, const TrafficCountIo& io, const Messages& say) {
  if (o.noWindow || !io.viewer)
    return false;
  if (!runtime::displayAvailable()) {
    say("no display (DISPLAY and WAYLAND_DISPLAY are unset); counting without a window");
    return false;
  }
  return true;
}

// The settings the summary states: the search and tracking as given, the
// detectors as chosen, and the settings of the motion detector and of the
// network when they run.
RunParameters summaryParameters(const TrafficCountOptions& o, const ChosenDetectors& chosen) {
  RunParameters parameters = o.run;
  parameters.detectors = chosen.choices;
  for (const std::string& text : o.detectors) {
    if (text == "motion")
      parameters.motion = o.motion;
    else if (text.rfind("dnn:", 0) == 0)
      parameters.dnn = o.dnn;
  }
  return parameters;
}

std::vector<std::string> namesOf(const std::vector<CountingLine>& lines) {
  std::vector<std::string> names;
  for (const CountingLine& line : lines)
    names.push_back(line.name);
  return names;
}

// The counter and everything its events reach: the outputs, the study, the
// snapshot, the ground speeds, and the caller's own sink and observer.
class CountingRun {
public:
  // Builds the counter on the plan's lines and wires its sinks.
  CountingRun(const TrafficCountOptions& o, TrafficCountIo& io, TrafficCountPlan& plan,
              Source& source, Outputs& outputs, const Messages& say);
  CountingRun(const CountingRun&) = delete;
  CountingRun& operator=(const CountingRun&) = delete;

  // Counts the source to its end, a failure or a stop; in the viewer's
  // window, on the calling thread, when `window`.
  RunOutcome count(bool window);

  // Finishes every output and prints the totals; the run's exit status: 0,
  // or 1 when the count failed or an output could not be written.
  int finish(const RunOutcome& outcome);

private:
  nlohmann::json summary(long long frames, double fps, const std::string& ended);
  void takeLineChanges();
  void followView(const cv::Matx23d& transform);
  // The plan's mask carried by `transform`, as a new picture.
  cv::Mat maskMovedBy(const cv::Matx23d& transform) const;
  void tellLiveState();
  void tellHealth(double time_s);
  FrameObserver withLive(FrameObserver inner);
  FrameObserver withSnapshot(FrameObserver inner);

  const TrafficCountOptions& o_;
  TrafficCountIo& io_;
  TrafficCountPlan& plan_;
  Source& source_;
  Outputs& outputs_;
  Messages say_;

  TrafficCounter counter_;
  std::optional<classify::ModelVoter> voter_;  // with --classifier
  std::vector<std::string> lineNames_;
  StudyCollector study_;
  double frameSeconds_;
  RunParameters parameters_;
  std::unique_ptr<GroundSpeeds> speeds_;
  std::unique_ptr<live::StudyTables> studyTables_;
  std::vector<CountingLine> changedLines_;
  std::optional<StudyPicture> picture_;
  std::optional<SinkList> receivers_;
  CountSink* runSink_ = nullptr;  // where the counter's events go first
  long long liveStateTold_ = -1;  // the source's changes() when last told
  std::unique_ptr<CountHealth> health_;
  // The lines (by name) as drawn on the reference view, which a followed
  // view's transform carries to where they now lie (the zones are the
  // plan's, as given).
  std::vector<CountingLine> drawnLines_;
  std::optional<Calibration> drawnCalibration_;  // as given; the plan's follows the view
  // The detectors; with a mask and --follow-view, theirs passes each
  // picture's detections through the mask moved with the view too.
  detection::DetectorFactory makeDetector_;
  std::shared_ptr<detection::MovingMask> movedMask_;
  // The view's state when last told (to the night switch and io.health),
  // and the spans of run time the motion detector counted by night, the
  // last one open while it still does; told from the ordered stage and
  // from a live source's idle calls alike.
  std::mutex healthTold_;
  std::optional<health::ViewState> toldState_;
  std::vector<std::pair<double, double>> nightSpans_;
};

CountingRun::CountingRun(const TrafficCountOptions& o, TrafficCountIo& io, TrafficCountPlan& plan,
                         Source& source, Outputs& outputs, const Messages& say)
    : o_(o), io_(io), plan_(plan), source_(source), outputs_(outputs), say_(say),
      counter_(plan.lines, {o.run.confirm, o.run.maxMissed}), lineNames_(namesOf(plan.lines)),
      study_(lineNames_, plan.zones, o.interval),
      frameSeconds_(source.info().fps > 0 ? 1.0 / source.info().fps : 0.0),
      parameters_(summaryParameters(o, plan.detectors)) {
  if (plan.classifier) {
    voter_.emplace(*plan.classifier, plan.classifier->settings().metres ? &*plan.calibration : nullptr);
    counter_.classifyWith(&*voter_, classify::kVotesPerSecond);
  }
  // The camera's view is watched from the first frame; a live source's
  // changes are dated in UTC too.
  CountHealth::Settings watch{o.health, plan.reference, plan.referenceOut};
  watch.health.live = plan.isLive;
  watch.health.follow_px = o.followView ? o.followMax_px : 0;
  drawnLines_ = plan.lines;
  drawnCalibration_ = plan.calibration;
  makeDetector_ = plan.detectors.make;
  if (o.followView && !plan.mask.empty()) {
    movedMask_ = std::make_shared<detection::MovingMask>();
    makeDetector_ = detection::movingMaskFactory(makeDetector_, movedMask_);
  }
  CountHealth::UtcOf utcOf;
  if (plan.isLive) {
    const live::Clock* clock = &*plan.clock;
    utcOf = [clock](double time_s) {
      const auto back = std::chrono::duration<double>(clock->secondsSinceStart() - time_s);
      return live::formatUtc(clock->now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(back));
    };
  }
  health_ = std::make_unique<CountHealth>(std::move(watch), plan.lines, say, std::move(utcOf));
  health_->onFollow([this](const health::ViewFollow& follow) { followView(follow.transform); });
  study_.setQuality([this](double start_s, double end_s) { return health_->quality(start_s, end_s); });
  io.quality = [this](double start_s, double end_s) { return health_->quality(start_s, end_s); };
  // A live count keeps its outputs current as it goes: the CSV rolled at
  // each period's end, the summary rewritten every --summary-every seconds.
  // With --rotate the study's tables are written per period as well.
  live::LiveReport* liveReport = outputs.live.get();
  if (liveReport && o.live.rotation() != live::Rotation::None) {
    live::LiveFrameSource* liveSource = source.live;
    studyTables_ = std::make_unique<live::StudyTables>(
        study_, o.movements, o.intervals, o.live.rotation(),
        [liveSource](long long frame) { return liveSource->arrivalOf(frame); });
    studyTables_->setReport(say);
  }
  CountSink* sink = &outputs.csv;
  if (liveReport) {
    liveReport->attach(*source.live, lineNames_, [this](const FrameView& view) {
      return summary(view.index + 1, view.fps, "running");
    });
    source.live->setIdle([this, liveReport] {
      if (source_.live->snapshot().currentGap) {
        const double now = plan_.clock->secondsSinceStart();
        health_->signalLost(now);
        tellHealth(now);
      }
      liveReport->idle();
      tellLiveState();
    });
    sink = liveReport;
  }
  // Each crossing goes to the outputs, the study and the snapshot; with a
  // calibration it first waits for its speed and length.
  if (!o.snapshot.empty())
    picture_.emplace(source.info().size, plan.lines, plan.zones);
  receivers_.emplace(std::vector<CountSink*>{
      sink, studyTables_ ? static_cast<CountSink*>(studyTables_.get()) : &study_,
      picture_ ? &*picture_ : nullptr, io.also});
  runSink_ = &*receivers_;
  if (plan.calibration) {
    speeds_ = std::make_unique<GroundSpeeds>(
        *plan.calibration, GroundSettings{o.maxSpeed, plan.lengthBins, source.info().fps},
        runSink_);
    runSink_ = speeds_.get();
  }
}

nlohmann::json CountingRun::summary(long long frames, double fps, const std::string& ended) {
  RunReport report;
  report.source = source_.info();
  report.framesProcessed = frames;
  report.processingFps = fps;
  report.ended = ended;
  nlohmann::json json = summaryJson(report, parameters_, counter_);
  const std::optional<Calibration>& calibration = drawnCalibration_;
  json["parameters"]["calibration"] = calibration ? nlohmann::json(o_.calibration) : nlohmann::json();
  json["parameters"]["max_speed"] = o_.maxSpeed;
  json["parameters"]["length_bins"] = plan_.lengthBins;
  json["parameters"]["classifier"] = o_.classifier.empty() ? nlohmann::json() : nlohmann::json(o_.classifier);
  if (calibration)
    json["calibration"] = calibrationJson(*calibration);
  if (speeds_)
    speeds_->addToSummary(json);
  study_.addToSummary(json);
  json["parameters"]["health"] = {{"every_s", o_.health.every_s},
                                  {"dark_below", o_.health.darkBelow},
                                  {"moved_px", o_.health.moved_px},
                                  {"frozen_s", o_.health.frozen_s},
                                  {"follow_view", o_.followView},
                                  {"follow_max_px", o_.followMax_px},
                                  {"reference", o_.reference.empty() ? nlohmann::json() : nlohmann::json(o_.reference)}};
  json["health"] = health_->json();
  if (plan_.detectors.night) {
    // When the motion detector counted by the vehicles' lamps: with
    // --night throughout, else while the view was dark.
    const std::lock_guard<std::mutex> hold(healthTold_);
    nlohmann::json spans = nlohmann::json::array();
    for (const auto& [start, end] : nightSpans_)
      spans.push_back({{"start_s", std::round(start * 10) / 10},
                       {"end_s", std::round(std::max(end, start) * 10) / 10}});
    json["night_mode"] = spans;
  }
  if (!plan_.referenceOut.empty() && !o_.json.empty())
    json["health"]["reference"] = pathFromSummary(plan_.referenceOut, o_.json);
  return json;
}

// Lines changed on the running count reach every part that keeps figures
// per line.
void CountingRun::takeLineChanges() {
  if (!io_.lineChanges || !io_.lineChanges->take(changedLines_))
    return;
  counter_.setLines(changedLines_);
  // They are drawn on the view as it is now. When that view becomes the
  // reference, what followed the view lies on it as it lies now; else, as
  // drawn on the old reference, the lines lie where the view's transform
  // takes them back to.
  const cv::Matx23d was = health_->transform();
  cv::Matx23d back(1, 0, 0, 0, 1, 0);
  if (health_->linesChanged(changedLines_)) {
    for (CountingLine& line : drawnLines_)
      line = movedLine(line, was);
    for (Zone& zone : plan_.zones)
      zone = movedZone(zone, was);
    if (plan_.calibration)
      drawnCalibration_ = *plan_.calibration;
    if (movedMask_) {
      plan_.mask = maskMovedBy(was);
      movedMask_->set(plan_.mask);
    }
  } else {
    cv::invertAffineTransform(was, back);
  }
  for (const CountingLine& line : changedLines_) {
    const CountingLine drawn = movedLine(line, back);
    const auto known = std::find_if(drawnLines_.begin(), drawnLines_.end(),
                                    [&](const CountingLine& l) { return l.name == line.name; });
    if (known == drawnLines_.end())
      drawnLines_.push_back(drawn);
    else
      *known = drawn;
  }
  const std::vector<std::string> nowNamed = namesOf(counter_.lines());
  study_.addLines(nowNamed);
  if (outputs_.live)
    outputs_.live->addLines(nowNamed);
}

// The camera moved a little and its view was followed: every counted line,
// the zones, the calibration and the mask go where `transform` takes them
// from the reference view, from the next frame on (the mask as pictures
// are detected, a few frames ahead of the count); the tracks, their sides
// of the lines and the counts go on. The detectors keep leaving out the
// drawn mask's black as well, so a strip as wide as the move along its
// edges stays unseen.
void CountingRun::followView(const cv::Matx23d& transform) {
  std::vector<CountingLine> lines;
  for (const CountingLine& line : drawnLines_)
    lines.push_back(movedLine(line, transform));
  counter_.followLines(lines);
  std::vector<Zone> zones;
  for (const Zone& zone : plan_.zones)
    zones.push_back(movedZone(zone, transform));
  study_.moveZones(zones);
  if (plan_.calibration) {
    // The classifier's sizes read the plan's calibration as well.
    *plan_.calibration = movedCalibration(*drawnCalibration_, transform);
    if (speeds_)
      speeds_->setCalibration(*plan_.calibration);
  }
  if (movedMask_)
    movedMask_->set(maskMovedBy(transform));
}

cv::Mat CountingRun::maskMovedBy(const cv::Matx23d& transform) const {
  // What came into view at an edge is as the mask's edge beside it.
  cv::Mat moved;
  cv::warpAffine(plan_.mask, moved, transform, plan_.mask.size(), cv::INTER_NEAREST, cv::BORDER_REPLICATE);
  return moved;
}

// The view's state, when it changed, switches the motion detector's night
// mode (on while the view is dark, unless --night keeps it on) and goes to
// the caller. The spans of night mode end at the last frame seen.
void CountingRun::tellHealth(double time_s) {
  const std::lock_guard<std::mutex> hold(healthTold_);
  if (plan_.detectors.night && !nightSpans_.empty() && plan_.detectors.night->on())
    nightSpans_.back().second = time_s;
  const health::ViewState state = health_->state();
  if (toldState_ == state)
    return;
  toldState_ = state;
  if (NightSwitch* night = plan_.detectors.night.get()) {
    const bool wasOn = night->on() && !nightSpans_.empty();
    const bool on = o_.motion.night || state == health::ViewState::Dark;
    night->set(on);
    if (on && !wasOn)
      nightSpans_.emplace_back(time_s, time_s);
  }
  if (io_.health) {
    nlohmann::json now = health_->json();
    now.erase("history");
    io_.health(now);
  }
}

// The source's state is copied (gaps and all) only when it has news.
void CountingRun::tellLiveState() {
  if (!io_.liveState || !source_.live)
    return;
  const long long changes = source_.live->changes();
  if (changes == liveStateTold_)
    return;
  liveStateTold_ = changes;
  io_.liveState(source_.live->snapshot());
}

FrameObserver CountingRun::withLive(FrameObserver inner) {
  return [this, inner = std::move(inner)](const FrameView& view) {
    health_->frame(view.frame, view.time_s);
    tellHealth(view.time_s);
    study_.frameDone(view.index, view.time_s, frameSeconds_, view.counter);
    if (studyTables_)
      studyTables_->frameDone(view.index);
    if (outputs_.live)
      outputs_.live->frameDone(view);
    if (io_.watch)
      io_.watch(view);
    tellLiveState();
    if (inner)
      inner(view);
    takeLineChanges();
  };
}

// The snapshot keeps the last frame.
FrameObserver CountingRun::withSnapshot(FrameObserver inner) {
  if (!picture_)
    return inner;
  return [this, inner = std::move(inner)](const FrameView& view) {
    picture_->setFrame(view.frame);
    if (inner)
      inner(view);
  };
}

RunOutcome CountingRun::count(bool window) {
  FrameSource& frames = *source_.frames;
  const detection::DetectorFactory& makeDetector = makeDetector_;
  RunOutcome outcome;
  if (window) {
    PictureRelay relay;
    cv::Mat shown;
    std::thread run([&] {
      outcome = runCounting(frames, makeDetector, o_.run.threads, counter_, runSink_,
                            withSnapshot(withLive([&](const FrameView& view) {
                              drawCountingView(view, shown);
                              relay.offer(shown, view.index);
                            })),
                            &io_.stop);
      relay.finish();
    });
    io_.viewer(relay, io_.stop);
    relay.close();
    run.join();
  } else {
    ProgressLine progress(io_.progress, source_.info().frameCount);
    FrameObserver observer;
    if (io_.progress)
      observer = [&](const FrameView& view) { progress.update(view.index + 1, view.fps); };
    outcome = runCounting(frames, makeDetector, o_.run.threads, counter_, runSink_,
                          withSnapshot(withLive(observer)), &io_.stop);
    progress.finish();
  }
  return outcome;
}

int CountingRun::finish(const RunOutcome& outcome) {
  if (speeds_)
    speeds_->finish(counter_);

  int status = 0;
  std::string error;
  std::string ended = outcome.stopped || io_.stop.load() ? "stopped" : "end";
  if (!outcome.error.empty()) {
    status = say_.fail(outcome.error + "; counted up to frame " + std::to_string(outcome.frames));
    ended = "failed";
  } else if (!outcome.stopped) {
    const std::string note = source_.frames->endNote();
    if (!note.empty()) {
      say_(note);
      ended = "broken";
    }
  }
  if (!outputs_.csv.failure().empty())
    status = say_.fail(outputs_.csv.failure());
  if (outputs_.live) {
    outputs_.live->close();
    if (!outputs_.live->failure().empty())
      status = say_.fail(outputs_.live->failure());
  }

  health_->finish(study_.observed_s());
  tellHealth(study_.observed_s());
  if (io_.ended)
    io_.ended(study_.observed_s());
  io_.quality = {};
  if (const std::string failed = health_->failure(); !failed.empty())
    status = 1;
  if (picture_ && !writePng(o_.snapshot, picture_->render(), error))
    status = say_.fail(error);
  if (study_.overflowed())
    say_("warning: the interval table holds " + std::to_string(StudyCollector::kMaxIntervals) +
         " intervals at most; vehicles after those are in the totals only (give a longer --interval)");
  if (studyTables_) {
    if (!studyTables_->finish(plan_.clock->now(), error))
      status = say_.fail(error);
  } else {
    for (const auto& [path, text] : {std::pair<std::string, std::string>{o_.movements, study_.movementsCsv()},
                                     std::pair<std::string, std::string>{o_.intervals, study_.intervalsCsv()}})
      if (!path.empty() && !runtime::writeWholeFile(path, text, error))
        status = say_.fail(error);
  }
  if (!o_.json.empty()) {
    nlohmann::json json = summary(
        outcome.frames,
        outcome.seconds > 0 ? static_cast<double>(outcome.frames) / outcome.seconds : 0.0, ended);
    if (outputs_.live)
      outputs_.live->addLiveFields(json);
    if (!o_.snapshot.empty())
      json["snapshot"] = pathFromSummary(o_.snapshot, o_.json);
    if (!runtime::writeWholeFile(o_.json, summaryText(json), error))
      status = say_.fail(error);
  }

  for (std::size_t i = 0; i < counter_.lines().size(); ++i)
    io_.out << counter_.lines()[i].name << ": " << counter_.totals()[i].in << " in, "
            << counter_.totals()[i].out << " out\n";
  io_.out << "tracks: " << counter_.confirmedTracks() << std::endl;
  return status;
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
  const Messages say(io.err);
  TrafficCountPlan plan;
  if (!makePlan(o, plan, say))
    return 1;
  Source source;
  if (const std::optional<int> ended = openSource(o, plan, io, say, source))
    return *ended;
  Outputs outputs;
  if (!openOutputs(o, plan, say, outputs))
    return 1;
  const bool window = showsWindow(o, io, say);
  CountingRun run(o, io, plan, source, outputs, say);
  const RunOutcome outcome = run.count(window);
  return run.finish(outcome);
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
