/*
 * Forwards crossings to a study collector and writes its movements and intervals tables once per
 * rotation period of frame arrival times. When an arrival falls in a later period, the previous
 * period's tables are written and the collector starts afresh; write failures are reported, kept
 * and returned by finish.
 */
#include "live_study.h"

#include "whole_file.h"

namespace live {

StudyTables::StudyTables(counting::StudyCollector& study, std::string movements, std::string intervals,
                         Rotation rotation, Arrival arrivalOf)
    : study_(study), movements_(std::move(movements)), intervals_(std::move(intervals)),
      rotation_(rotation), arrivalOf_(std::move(arrivalOf)) {}

void StudyTables::crossing(const counting::Crossing& crossing, const counting::TrafficCounter& counter) {
  // Rolling first puts a crossing that arrives in a new period into the new tables, after the old
  // ones are written.
  roll(arrivalOf_(crossing.frame));
  study_.crossing(crossing, counter);
}

void StudyTables::frameDone(long long frame) { roll(arrivalOf_(frame)); }

bool StudyTables::write(WallTime period, std::string& error) {
  bool ok = true;
  for (const auto& [base, text] : {std::pair<const std::string&, std::string>{movements_, study_.movementsCsv()},
                                   std::pair<const std::string&, std::string>{intervals_, study_.intervalsCsv()}}) {
    std::string problem;
    if (!base.empty() && !runtime::writeWholeFile(periodPath(base, rotation_, period), text, problem)) {
      error += (error.empty() ? "" : "; ") + problem;
      ok = false;
    }
  }
  return ok;
}

void StudyTables::roll(WallTime arrival) {
  const WallTime period = periodStart(rotation_, arrival);
  if (!period_) {
    period_ = period;
    return;
  }
  // An arrival in the same or an earlier period writes nothing.
  if (period <= *period_)
    return;
  std::string error;
  if (!write(*period_, error)) {
    if (report_)
      report_(error + "; the count goes on");
    failure_ = error;
  }
  study_.startPeriod();
  period_ = period;
}

bool StudyTables::finish(WallTime now, std::string& error) {
  // The count may end in a later period than its last frame's (the source
  // gone meanwhile): that period's tables are had too, without rows.
  roll(now);
  std::string problem;
  // With no frame ever seen, the tables are written for the period of now.
  const bool ok = write(period_.value_or(periodStart(rotation_, now)), problem);
  if (!failure_.empty())
    error = failure_;
  if (!ok)
    error += (error.empty() ? "" : "; ") + problem;
  return ok && failure_.empty();
}

} // namespace live
