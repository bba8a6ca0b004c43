// A traffic study's report: one HTML file that holds everything it shows
// (the camera picture as a data: URI, Chart.js and the charts' data inline),
// so that it opens from a USB stick with no network. It is made from
// traffic_count's JSON summary, or from a batch job's output folder (one
// summary per camera), and shows what each summary has: a summary from
// before the study sections, or one without calibration or zones, gives a
// report that says what is missing.
#ifndef QUILLMOR_REPORT_STUDY_REPORT_H
#define QUILLMOR_REPORT_STUDY_REPORT_H

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <vector>

namespace report {

// One camera's summary as read from its file.
struct CameraSummary {
  std::string name;    // the summary file's name without ".json"
  std::string path;    // the summary file
  nlohmann::json summary;
  std::string snapshotPath; // the snapshot the summary names, as read; empty when none
  std::string snapshotPng;  // the snapshot's bytes; empty when it could not be read
  std::string snapshotNote; // why there is no picture, when there is none
};

struct StudyInput {
  std::string source;  // the summary file or the batch folder, as given
  bool batch = false;  // a folder of summaries
  std::vector<CameraSummary> cameras;
};

// Text made safe for HTML text and attribute values.
std::string escapeHtml(const std::string& text);

// JSON made safe inside a <script> element ("<" written as \u003c).
std::string scriptJson(const nlohmann::json& value);

// "ABC=" for the bytes.
std::string base64(const std::string& bytes);

// Reads a summary file, or every summary in a batch output folder (its
// *.json files, in name order), with each one's snapshot. Only regular
// files within a size limit are read, and a summary that nests deeper than
// any summary does is refused before it is walked. False with a line in
// `error` naming the file when one cannot be read or is no summary, or the
// folder is missing or holds none.
bool readStudy(const std::string& path, StudyInput& input, std::string& error);

// The report's HTML; `chartJs` is the text of Chart.js, written inline.
std::string renderReport(const StudyInput& input, const std::string& chartJs);

// Where the report goes when --out is not given: the summary's name with
// ".html" for ".json" (or added), or "report.html" inside a batch folder.
std::string defaultReportPath(const std::string& source, bool batch);

// Where Chart.js is read from at run time: QUILLMOR_CHART_JS when set, else
// the copy Debian's libjs-chart.js installs.
std::string chartJsPath();

struct ReportOptions {
  std::string source;  // summary file or batch folder
  std::string out;     // empty: defaultReportPath
};

// traffic_report's work: reads the input and Chart.js, writes the report
// whole and names it on `out`. 0 on success, 1 with one line on `err`, also
// when the report would be written over one of its inputs (a summary, a
// snapshot picture, Chart.js).
int runReport(const ReportOptions& options, std::ostream& out, std::ostream& err);

} // namespace report

#endif // QUILLMOR_REPORT_STUDY_REPORT_H
