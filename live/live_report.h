// The outputs of a live count, kept current while it runs: the CSV with the
// arrival time of each crossing's frame, rolled into one file per hour or
// day, and the JSON summary rewritten in one step every so often, with the
// totals of the current period, the last frame's time and the gaps.
#ifndef QUILLMOR_LIVE_LIVE_REPORT_H
#define QUILLMOR_LIVE_LIVE_REPORT_H

#include "count_outputs.h"
#include "count_run.h"
#include "live_frames.h"
#include "live_outputs.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace live {

// The CSV header of a live count: the file header with a last column "utc".
std::string liveCsvHeader();

class LiveReport : public counting::CountSink {
public:
  struct Settings {
    std::string csvPath;        // empty: no CSV
    Rotation rotation = Rotation::None;
    std::string jsonPath;       // empty: no summary
    double summaryEvery = 60;   // clock seconds between summaries
  };
  // Builds the summary of the count so far (the same as at the end) from a
  // frame just counted; called on the run's ordered stage.
  using SummaryBuilder = std::function<nlohmann::json(const counting::FrameView&)>;

  LiveReport(Settings settings, const Clock& clock);

  // Checks that the CSV and the summary can be written, before any work
  // starts (and before waiting for the source), creating nothing. False
  // with a line in `error` naming the file.
  bool check(std::string& error) const;

  // Opens the first CSV file, once counting starts. False with a line in
  // `error` naming the file.
  bool open(std::string& error);

  // The source once it delivers, the names of the counting lines, and how
  // to build the summary; before the run starts.
  void attach(const LiveFrameSource& source, std::vector<std::string> lineNames,
              SummaryBuilder builder);

  // `report` gets a line for each output that starts failing.
  void setReport(std::function<void(const std::string&)> report) { report_ = std::move(report); }

  // Each crossing as counted: one CSV row, flushed at once.
  void crossing(const counting::Crossing& crossing, const counting::TrafficCounter& counter) override;

  // After each frame, on the ordered stage: rolls the CSV at a period's end
  // and rewrites the summary when it is due.
  void frameDone(const counting::FrameView& view);
  // The counter's lines after a change on a running camera: names beyond
  // those attached are lines added at the end.
  void addLines(const std::vector<std::string>& lineNames);

  // While no frame comes (the source reconnecting), from the reading thread:
  // the same, with the counts of the last summary.
  void idle();

  // Adds the live part to a summary: when it was written, the last frame's
  // time, the frames dropped to keep up, the current period's totals (with
  // --rotate) and the gaps.
  void addLiveFields(nlohmann::json& summary) const;

  // Closes the CSV. The caller writes the final summary.
  void close();

  // Lines naming each output that failed to be written since open (each
  // also reported at once through `report`), empty when none.
  std::string failure() const;

private:
  void rollLocked(WallTime now);
  void writeSummaryLocked(WallTime now);
  void addLiveFieldsLocked(nlohmann::json& summary) const;
  void failed(const std::string& message);

  Settings settings_;
  const Clock& clock_;
  const LiveFrameSource* source_ = nullptr;
  SummaryBuilder builder_;
  std::function<void(const std::string&)> report_;

  mutable std::mutex mutex_;
  RollingCsv csv_;
  WallTime periodStart_{};
  std::vector<counting::LineTotals> periodTotals_;
  std::vector<std::map<std::string, counting::LineTotals>> periodClassTotals_;  // per line
  std::vector<std::string> lineNames_;
  nlohmann::json lastSummary_;
  WallTime lastWritten_{};
  bool written_ = false;
  std::string csvFailure_, jsonFailure_;
};

} // namespace live

#endif // QUILLMOR_LIVE_LIVE_REPORT_H
