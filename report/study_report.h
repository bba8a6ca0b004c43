// A traffic study's report: one HTML file that holds everything it shows
// (the camera picture as a data: URI, Chart.js and the charts' data inline),
// so that it opens from a USB stick with no network. It is made from
// traffic_count's JSON summary, or from a batch job's output folder (one
// summary per camera), and shows what each summary has: a summary from
// before the study sections, or one without calibration or zones, gives a
// report that says what is missing.
#ifndef QUILLMOR_REPORT_STUDY_REPORT_H
#define QUILLMOR_REPORT_STUDY_REPORT_H

// The input (study_input.h) and the escaping the report writes with
// (report_html.h) come with it.
#include "report_html.h"
#include "study_input.h"

#include <ostream>
#include <string>

namespace report {

// The report's HTML; `chartJs` is the text of Chart.js, written inline;
// `keepFlagged` keeps the intervals the camera flagged in the peak hours.
std::string renderReport(const StudyInput& input, const std::string& chartJs, bool keepFlagged = false);

// Where the report goes when --out is not given: the summary's name with
// ".html" for ".json" (or added), or "report.html" inside a batch folder.
std::string defaultReportPath(const std::string& source, bool batch);

// Where Chart.js is read from at run time: QUILLMOR_CHART_JS when set, else
// the copy Debian's libjs-chart.js installs.
std::string chartJsPath();

struct ReportOptions {
  std::string source;  // summary file or batch folder
  std::string out;     // empty: defaultReportPath
  bool keepFlagged = false;  // flagged intervals stay in the peak hour and its factor
};

// traffic_report's work: reads the input and Chart.js, writes the report
// whole and names it on `out`. 0 on success, 1 with one line on `err`, also
// when the report would be written over one of its inputs (a summary, a
// snapshot picture, Chart.js).
int runReport(const ReportOptions& options, std::ostream& out, std::ostream& err);

} // namespace report

#endif // QUILLMOR_REPORT_STUDY_REPORT_H
