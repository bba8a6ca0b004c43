// The report made whole: the page around the sections (its style, the
// charts' data, Chart.js and the script that draws them, all inline), where
// it is written, and traffic_report's run from reading the input to
// writing the page. The sections are in *_section(s).cpp, the reading of
// the input in study_input.cpp, and the page's style and script in
// report.css and report.js, built into the program.
#include "study_report.h"

#include "count_outputs.h"
#include "input_file.h"
#include "report_assets.h"
#include "report_sections.h"
#include "summary_fields.h"
#include "whole_file.h"

#include <cstdlib>
#include <filesystem>

#ifndef QUILLMOR_CHART_JS
#define QUILLMOR_CHART_JS "/usr/share/javascript/chart.js/chart.min.js"
#endif

namespace report {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* const kProgram = "traffic_report";

// The most the report reads of Chart.js: far more than it holds, so that a
// wrong path cannot exhaust the memory.
constexpr std::size_t kMaxChartJsBytes = 16u << 20;

} // namespace

std::string renderReport(const StudyInput& input, const std::string& chartJs, bool keepFlagged) {
  json charts = json::array();
  std::string title;
  if (input.batch)
    title = "Traffic study: " + std::to_string(input.cameras.size()) + " cameras";
  else
    title = "Traffic study: " + text(input.cameras.front().summary, "video");
  std::string body = heading(1, title);
  body += note(input.madeFrom.empty() ? "Made by traffic_report from " + input.source +
                                          ". Times are video time from the start of each video."
                                    : input.madeFrom);
  for (const std::string& warning : input.warnings)
    body += "<p class=\"warning\">" + escapeHtml(warning) + "</p>\n";
  if (input.batch) {
    body += mergedSection(input, charts);
  }
  for (std::size_t i = 0; i < input.cameras.size(); ++i)
    body += cameraSection(input.cameras[i], i, input.batch, keepFlagged, charts);

  std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                     escapeHtml(title) + "</title>\n<style>\n" + kReportStyle + "</style>\n</head>\n<body>\n";
  html += body;
  html += "<script type=\"application/json\" id=\"report-charts\">" + scriptJson(charts) + "</script>\n";
  html += "<script>\n" + inlineScript(chartJs) + "\n</script>\n";
  html += "<script>\n" + std::string(kReportScript) + "</script>\n</body>\n</html>\n";
  return html;
}

std::string defaultReportPath(const std::string& source, bool batch) {
  if (batch)
    return (fs::path(source) / "report.html").string();
  fs::path p(source);
  if (p.extension() == ".json")
    p.replace_extension(".html");
  else
    p += ".html";
  return p.string();
}

std::string chartJsPath() {
  const char* set = std::getenv("QUILLMOR_CHART_JS");
  return set && *set ? set : QUILLMOR_CHART_JS;
}

int runReport(const ReportOptions& options, std::ostream& out, std::ostream& err) {
  const auto fail = [&](const std::string& line) {
    err << kProgram << ": " << line << std::endl;
    return 1;
  };
  StudyInput input;
  std::string error;
  if (!readStudy(options.source, input, error))
    return fail(error);
  const std::string target = options.out.empty() ? defaultReportPath(options.source, input.batch) : options.out;
  if (!counting::checkOutput(target, "report", error))
    return fail(error);
  const std::string chartPath = chartJsPath();
  // The report is written whole over whatever its path names, so it must
  // name none of the files it is made from.
  std::vector<runtime::NamedPath> inputs = {{"Chart.js", chartPath}};
  for (const CameraSummary& camera : input.cameras) {
    inputs.push_back({"the summary " + camera.path, camera.path});
    if (!camera.snapshotPath.empty())
      inputs.push_back({"the snapshot picture " + camera.snapshotPath, camera.snapshotPath});
  }
  const std::string over =
      runtime::outputOverInput({{options.out.empty() ? "the report" : "--out", target}}, inputs);
  if (!over.empty())
    return fail(over);
  std::string chartJs;
  if (!runtime::readRegularFile(chartPath, kMaxChartJsBytes, chartJs, error))
    return fail(error + " (Chart.js: install libjs-chart.js)");
  if (chartJs.empty())
    return fail("cannot read Chart.js at " + chartPath + ": the file is empty (install libjs-chart.js)");
  if (!runtime::writeWholeFile(target, renderReport(input, chartJs, options.keepFlagged), error))
    return fail(error);
  out << "report: " << target << std::endl;
  return 0;
}

} // namespace report
