// A traffic study of one camera over a time range, made from the crossings
// the network's database holds: the crossings are read in time order a page
// at a time and counted into the suite's study (study.h) as a run would
// count them, and the report is the same self-contained HTML that
// traffic_report writes (study_report.h). Every version of the camera's
// counting lines in force during the range is read too: a range over which
// they changed says so at the top of the report.
#ifndef QUILLMOR_HUB_HUB_REPORT_H
#define QUILLMOR_HUB_HUB_REPORT_H

#include "hub_database.h"

#include <cstdint>
#include <string>

namespace hub {

struct ReportRange {
  std::string station, camera;
  std::int64_t fromMs = 0, toMs = 0;  // milliseconds since 1970; `to` not included
};

// The report's HTML, with `chartJs` (the text of Chart.js) inline. Throws
// Unavailable when the database cannot be read.
std::string studyReport(const Database& db, const ReportRange& range, const std::string& chartJs);

} // namespace hub

#endif // QUILLMOR_HUB_HUB_REPORT_H
