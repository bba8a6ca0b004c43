// What a study's report is made from: one traffic_count summary, or a batch
// job's output folder of them (one a camera), each with the camera picture
// it names. Reading is bounded: only regular files within a size limit, and
// no summary nested deeper than any real one, so that a wrong path (a
// device, a pipe, a huge file) or a hostile file cannot hang the program or
// exhaust its memory.
#ifndef QUILLMOR_REPORT_STUDY_INPUT_H
#define QUILLMOR_REPORT_STUDY_INPUT_H

#include <nlohmann/json.hpp>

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
  // For a study made from elsewhere than files (the hub's database): what
  // the report says it was made from and how its times read, in place of
  // traffic_report's words; and warnings shown under the title (the
  // counting lines changed within the period).
  std::string madeFrom;
  std::vector<std::string> warnings;
};

// Reads a summary file, or every summary in a batch output folder (its
// *.json files, in name order), with each one's snapshot. Only regular
// files within a size limit are read, and a summary that nests deeper than
// any summary does is refused before it is walked. False with a line in
// `error` naming the file when one cannot be read or is no summary, or the
// folder is missing or holds none.
bool readStudy(const std::string& path, StudyInput& input, std::string& error);

} // namespace report

#endif // QUILLMOR_REPORT_STUDY_INPUT_H
