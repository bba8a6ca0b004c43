// Reading a summary's fields whatever it holds: summaries from older runs
// lack whole sections, and a hand-edited one may hold anything, so every
// section of the report reads its fields through these, which take no
// field on trust (a missing, null or wrongly typed field reads as absent).
#ifndef QUILLMOR_REPORT_SUMMARY_FIELDS_H
#define QUILLMOR_REPORT_SUMMARY_FIELDS_H

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace report {

// The member `key` of `j` when `j` is an object holding it and it is not
// null; else null.
const nlohmann::json* member(const nlohmann::json& j, const char* key);

// The member `key` when it is a finite number; else empty.
std::optional<double> number(const nlohmann::json& j, const char* key);

// The member `key` when it is a string; else "".
std::string text(const nlohmann::json& j, const char* key);

// The member `key` when it is an array; else an empty array.
const nlohmann::json& array(const nlohmann::json& j, const char* key);

// Calls `each(line, direction, figures)` for every direction ("in", "out",
// "both") of every line that has the study's figures for it.
template <typename Each>
void forEachDirection(const nlohmann::json& s, Each each) {
  for (const nlohmann::json& line : array(s, "lines")) {
    const nlohmann::json* directions = member(line, "directions");
    if (!directions)
      continue;
    for (const char* d : {"in", "out", "both"})
      if (const nlohmann::json* dir = member(*directions, d))
        each(line, d, *dir);
  }
}

// The names of the summary's counting lines, in its order.
std::vector<std::string> lineNames(const nlohmann::json& summary);

} // namespace report

#endif // QUILLMOR_REPORT_SUMMARY_FIELDS_H
