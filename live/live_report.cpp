/*
 * Maintains the live run's outputs as crossings and frames arrive. Each crossing is written as a
 * CSV row stamped with the arrival time of its frame, which arrivalOf() looks up, and is added to
 * per-line totals for the current period. A JSON summary from the caller's builder is rewritten at
 * most every summaryEvery seconds, with a "live" section added from the source's snapshot. Every
 * public method except failed() and check() takes mutex_, so the counting thread and the idle
 * callback can both call in. attach() must run before crossing(), frameDone() or idle(), because
 * those dereference source_. The first write failure of each output is passed to report_.
 */
#include "live_report.h"

#include "whole_file.h"

namespace live {
namespace {

nlohmann::json gapJson(const GapLog::Gap& gap, bool ended) {
  // A gap still in progress is written with only its start and cause.
  nlohmann::json j = {{"start_utc", formatUtc(gap.start)}, {"cause", gap.cause}};
  if (ended) {
    j["end_utc"] = formatUtc(gap.end);
    j["seconds"] = gap.seconds;
  }
  return j;
}

const char* rotationName(Rotation rotation) {
  switch (rotation) {
  case Rotation::Hourly:
    return "hourly";
  case Rotation::Daily:
    return "daily";
  case Rotation::None:
    break;
  }
  return "none";
}

} // namespace

// The extra column holds the formatUtc arrival time appended to each row in crossing().
std::string liveCsvHeader() { return std::string(counting::kCsvHeader) + ",utc"; }

LiveReport::LiveReport(Settings settings, const Clock& clock)
    : settings_(std::move(settings)), clock_(clock) {}

void LiveReport::addLines(const std::vector<std::string>& lineNames) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The list only grows. resize keeps the totals of lines already known, and a list no longer than
  // the current one is ignored.
  if (lineNames.size() <= lineNames_.size())
    return;
  lineNames_ = lineNames;
  periodTotals_.resize(lineNames_.size());
  periodClassTotals_.resize(lineNames_.size());
}

void LiveReport::attach(const LiveFrameSource& source, std::vector<std::string> lineNames,
                        SummaryBuilder builder) {
  std::lock_guard<std::mutex> lock(mutex_);
  source_ = &source;
  // Unlike addLines(), this zeroes every period total.
  periodTotals_.assign(lineNames.size(), counting::LineTotals{});
  periodClassTotals_.assign(lineNames.size(), {});
  lineNames_ = std::move(lineNames);
  builder_ = std::move(builder);
}

bool LiveReport::check(std::string& error) const {
  // Short-circuits, so `error` names the first output that cannot be written.
  return (settings_.csvPath.empty() || counting::checkOutput(settings_.csvPath, "CSV file", error)) &&
         (settings_.jsonPath.empty() || counting::checkOutput(settings_.jsonPath, "JSON file", error));
}

bool LiveReport::open(std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  const WallTime now = clock_.now();
  // Set even without a CSV, because the period totals in the JSON summary start from it.
  periodStart_ = periodStart(settings_.rotation, now);
  return settings_.csvPath.empty() ||
         csv_.open(settings_.csvPath, settings_.rotation, liveCsvHeader(), now, error);
}

void LiveReport::failed(const std::string& message) {
  if (report_)
    report_(message);
}

void LiveReport::rollLocked(WallTime now) {
  if (settings_.rotation == Rotation::None)
    return;
  const WallTime period = periodStart(settings_.rotation, now);
  // Totals reset only when the period moves forward; a late arrival from an earlier period leaves
  // them alone.
  if (period > periodStart_) {
    periodStart_ = period;
    std::fill(periodTotals_.begin(), periodTotals_.end(), counting::LineTotals{});
    for (auto& classes : periodClassTotals_)
      classes.clear();
  }
  std::string error;
  // An empty error means roll() is waiting out a period whose file failed to open, and that is not
  // reported again.
  if (!settings_.csvPath.empty() && !csv_.roll(now, error) && !error.empty()) {
    // Only the first of a run of failures reaches report_; later ones just update csvFailure_.
    if (csvFailure_.empty())
      failed(error);
    csvFailure_ = error;
  }
}

void LiveReport::crossing(const counting::Crossing& c, const counting::TrafficCounter& counter) {
  const WallTime arrival = source_->arrivalOf(c.frame);
  std::lock_guard<std::mutex> lock(mutex_);
  rollLocked(arrival);
  // A crossing settled after its period ended went into that period's file
  // and is not one of the current period's.
  const bool current =
      settings_.rotation == Rotation::None || periodStart(settings_.rotation, arrival) == periodStart_;
  if (current && c.line >= 0 && static_cast<std::size_t>(c.line) < periodTotals_.size()) {
    const auto line = static_cast<std::size_t>(c.line);
    ++(c.in ? periodTotals_[line].in : periodTotals_[line].out);
    // Per-class totals are keyed by the crossing's label, and operator[] creates an entry the
    // first time a label is seen.
    counting::LineTotals& ofClass = periodClassTotals_[line][c.label];
    ++(c.in ? ofClass.in : ofClass.out);
  }
  if (settings_.csvPath.empty())
    return;
  std::string error;
  const std::string row =
      counting::csvRow(c, counter.lines()[static_cast<std::size_t>(c.line)]) + "," +
      formatUtc(arrival);
  if (!csv_.write(row, arrival, error)) {
    // Covers a row dropped during a failed period, where write() returns false without setting an
    // error.
    if (error.empty())
      error = "cannot write " + csv_.currentPath();
    // One line when writing starts to fail, not one per row.
    if (csvFailure_.empty())
      failed(error + "; the count goes on, rows are lost until it can write again");
    csvFailure_ = error;
  }
}

void LiveReport::frameDone(const counting::FrameView& view) {
  const WallTime arrival = source_->arrivalOf(view.index);
  std::lock_guard<std::mutex> lock(mutex_);
  rollLocked(arrival);
  if (settings_.jsonPath.empty())
    return;
  const WallTime now = clock_.now();
  // The first summary is always written; after that, rebuilding waits until summaryEvery clock
  // seconds have passed.
  if (written_ && Clock::secondsBetween(lastWritten_, now) < settings_.summaryEvery)
    return;
  // builder_ runs while mutex_ is held and is given the current frame.
  lastSummary_ = builder_(view);
  writeSummaryLocked(now);
}

void LiveReport::idle() {
  const WallTime now = clock_.now();
  std::lock_guard<std::mutex> lock(mutex_);
  rollLocked(now);
  // While the source is lost, the last built summary is rewritten with fresh live fields. Nothing
  // is written before the first frame has produced a summary.
  if (settings_.jsonPath.empty() || lastSummary_.is_null())
    return;
  if (written_ && Clock::secondsBetween(lastWritten_, now) < settings_.summaryEvery)
    return;
  writeSummaryLocked(now);
}

void LiveReport::writeSummaryLocked(WallTime now) {
  // Set before writing, so a failed write also waits a full interval before the next try.
  lastWritten_ = now;
  written_ = true;
  nlohmann::json summary = lastSummary_;
  addLiveFieldsLocked(summary);
  std::string error;
  if (!runtime::writeWholeFile(settings_.jsonPath, counting::summaryText(summary), error)) {
    if (jsonFailure_.empty())
      failed(error + "; trying again at the next summary");
    jsonFailure_ = error;
  } else {
    // Clearing the failure lets the next failure be reported again.
    jsonFailure_.clear();
  }
}

void LiveReport::addLiveFields(nlohmann::json& summary) const {
  std::lock_guard<std::mutex> lock(mutex_);
  addLiveFieldsLocked(summary);
}

void LiveReport::addLiveFieldsLocked(nlohmann::json& summary) const {
  // Without an attached source the live fields show no frames, drops or gaps.
  const LiveFrameSource::Snapshot snap = source_ ? source_->snapshot() : LiveFrameSource::Snapshot{};
  const WallTime now = clock_.now();
  nlohmann::json live = {
      {"updated_utc", formatUtc(now)},
      {"last_frame_utc", snap.lastArrival ? nlohmann::json(formatUtc(*snap.lastArrival))
                                          : nlohmann::json(nullptr)},
      {"frames_dropped", snap.framesDropped},
  };
  if (settings_.rotation != Rotation::None) {
    nlohmann::json lines = nlohmann::json::array();
    const WallTime current = periodStart(settings_.rotation, now);
    // When no call has rolled into the current period yet, it is shown with its own start and zero
    // counts instead of the previous period's totals.
    const bool stale = current > periodStart_;  // a period began with nothing counted yet
    for (std::size_t i = 0; i < periodTotals_.size(); ++i) {
      nlohmann::json classes = nlohmann::json::object();
      if (!stale)
        for (const auto& [label, totals] : periodClassTotals_[i])
          classes[label] = {{"in", totals.in}, {"out", totals.out}};
      lines.push_back({{"name", i < lineNames_.size() ? lineNames_[i] : ""},
                       {"in", stale ? 0 : periodTotals_[i].in},
                       {"out", stale ? 0 : periodTotals_[i].out},
                       {"classes", classes}});
    }
    live["period"] = {{"rotation", rotationName(settings_.rotation)},
                      {"start_utc", formatUtc(stale ? current : periodStart_)},
                      {"lines", lines}};
  }
  nlohmann::json recent = nlohmann::json::array();
  for (const auto& gap : snap.recentGaps)
    recent.push_back(gapJson(gap, true));
  live["gaps"] = {{"count", snap.gapCount},
                  {"total_seconds", snap.gapSeconds},
                  {"current", snap.currentGap ? gapJson(*snap.currentGap, false)
                                              : nlohmann::json(nullptr)},
                  {"recent", recent}};
  summary["live"] = live;
}

void LiveReport::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  csv_.close();
}

std::string LiveReport::failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Both failures are joined with "; ", or the text is empty when both outputs are working.
  std::string text = csvFailure_;
  if (!jsonFailure_.empty())
    text += (text.empty() ? "" : "; ") + jsonFailure_;
  return text;
}

} // namespace live
