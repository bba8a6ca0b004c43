// The study's tables of a live count: with --rotate, the interval table and
// the movement table are written whole for each period (hour or day) once
// it ends, beside the rolled CSVs ("intervals.2026-12-12T18.csv"), and the
// rows written are dropped, so a count of weeks keeps only the current
// period's rows. An interval that straddles a period's end has a row in
// both files, each with the vehicles of its own part.
#ifndef QUILLMOR_STUDY_LIVE_STUDY_H
#define QUILLMOR_STUDY_LIVE_STUDY_H

#include "live_outputs.h"
#include "study.h"

#include <functional>
#include <optional>
#include <string>

namespace live {

// Stands for the collector as the run's sink: a crossing of a frame that
// arrived in a later period first ends the period.
class StudyTables : public counting::CountSink {
public:
  using Arrival = std::function<WallTime(long long frame)>;
  // `movements` and `intervals` are the files as given (empty: not
  // written); each period's file has the period inserted as periodPath does.
  // `arrivalOf` gives the arrival of a frame of the source.
  StudyTables(counting::StudyCollector& study, std::string movements, std::string intervals,
              Rotation rotation, Arrival arrivalOf);

  void crossing(const counting::Crossing& crossing, const counting::TrafficCounter& counter) override;
  void trackEnded(const counting::TrackRecord& record, const counting::TrafficCounter& counter) override {
    study_.trackEnded(record, counter);
  }

  // `report` gets a line for each file that cannot be written; the count goes on.
  void setReport(std::function<void(const std::string&)> report) { report_ = std::move(report); }

  // After each frame, in frame order: writes the tables of a period that
  // has ended and starts the next.
  void frameDone(long long frame);

  // At the end of the count, `now`: writes the tables of the period of
  // the last frame and, when `now` lies in a later one, of that one too
  // (without rows). False with the failures in `error`.
  bool finish(WallTime now, std::string& error);

private:
  bool write(WallTime period, std::string& error);
  void roll(WallTime arrival);

  counting::StudyCollector& study_;
  std::string movements_, intervals_;
  Rotation rotation_;
  Arrival arrivalOf_;
  std::optional<WallTime> period_;
  std::function<void(const std::string&)> report_;
  std::string failure_;
};

} // namespace live

#endif // QUILLMOR_STUDY_LIVE_STUDY_H
