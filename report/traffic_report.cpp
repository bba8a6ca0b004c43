// traffic_report: makes the HTML report of a traffic study from
// traffic_count's JSON summary, or from a batch job's output folder.
//
//   traffic_report SUMMARY.json|FOLDER [--out REPORT.html] [--keep-flagged]
#include "parse_command_line.h"
#include "study_report.h"

#include <CLI/CLI.hpp>

#include <iostream>

int main(int argc, char** argv) {
  report::ReportOptions options;
  CLI::App app{"Makes one self-contained HTML report of a traffic study from traffic_count's "
               "JSON summary, or from a batch job's output folder (a section per camera).",
               "traffic_report"};
  app.add_option("SUMMARY", options.source, "the summary (.json) or the batch output folder")
      ->required();
  app.add_option("--out", options.out,
                 "write the report to FILE (default: the summary's name with .html, or "
                 "report.html in the folder)")
      // An empty name is a mistake (an unset variable), not "not given".
      ->check([](const std::string& value) {
        return value.empty() ? std::string("must name a file") : std::string();
      });
  app.add_flag("--keep-flagged", options.keepFlagged,
               "keep the intervals the camera flagged (its view not ok) in the peak hour and its factor");
  if (const std::optional<int> status = runtime::parseCommandLine(app, argc, argv, "traffic_report"))
    return *status;
  return report::runReport(options, std::cout, std::cerr);
}
