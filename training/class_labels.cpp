/*
 * Reads and writes labels.csv, the file that gives each marked box its class, and matches its rows
 * back to boxes. formatLabels and writeLabels write the header and then one row per box.
 * readLabels loads the file under a size cap and hands the text to parseLabels, which splits it
 * with runtime::readCsv and checks every row; the caller's vector changes only when all rows pass.
 * parseClassNames checks a comma list of class names. LabelLookup groups rows by picture, holding
 * pointers into the caller's vector, so that each box of a picture can get its row's class.
 */
#include "class_labels.h"

#include "csv_field.h"
#include "input_file.h"
#include "whole_file.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

namespace training {
namespace {

// Far above the rows of any labelling (about 60 bytes a box), and below
// what a path to a device could make the reader hold.
constexpr std::size_t kLargestLabels = std::size_t(1) << 30;

// kHeader and kColumns must spell the same six names: formatLabels writes kHeader, parseLabels
// compares the first record to kColumns, and the error messages quote kHeader.
const char* const kHeader = "picture,x,y,width,height,class";
const char* const kColumns[] = {"picture", "x", "y", "width", "height", "class"};

// A whole number of the file, within what a picture can measure.
bool readPixels(const std::string& text, long long least, int& value) {
  // The whole field must be one integer from `least` to 2^30, so the cast to int cannot overflow.
  // "2.5" stops at the dot, so ptr != end refuses it. "99999999999" is above 2^30 and is refused.
  // An empty field is refused as well.
  long long v = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || ptr != end || text.empty() || v < least || v > (1LL << 30))
    return false;
  value = static_cast<int>(v);
  return true;
}

} // namespace

std::string labelsPath(const std::string& dir) {
  return (std::filesystem::path(dir) / "labels.csv").string();
}

std::string formatLabels(const std::vector<LabelledBox>& boxes) {
  std::string text = std::string(kHeader) + "\n";
  // Only the picture and the label go through csvField, since they may hold commas or quotes; the
  // four numbers come from std::to_string and hold neither.
  for (const LabelledBox& b : boxes)
    text += runtime::csvField(b.picture) + ',' + std::to_string(b.box.x) + ',' +
            std::to_string(b.box.y) + ',' + std::to_string(b.box.width) + ',' +
            std::to_string(b.box.height) + ',' + runtime::csvField(b.label) + '\n';
  return text;
}

bool parseLabels(const std::string& text, const std::string& name,
                 std::vector<LabelledBox>& boxes, std::string& error) {
  // The vector is cleared first, so every failing return below leaves it empty, as the header
  // promises.
  boxes.clear();
  std::vector<runtime::CsvRecord> records;
  std::string problem;
  if (!runtime::readCsv(text, records, problem)) {
    error = name + " " + problem;
    return false;
  }
  // Empty text has no records and gives no boxes. A file with only the header passes the check
  // below and also gives none.
  if (records.empty())
    return true;
  const std::vector<std::string> header(std::begin(kColumns), std::end(kColumns));
  // The header is compared after CSV unquoting, field by field, so a header written as
  // "picture",x,... is still accepted.
  if (records[0].fields != header) {
    error = name + " line " + std::to_string(records[0].line) + ": the header is not \"" +
            kHeader + "\"";
    return false;
  }
  // Rows collect in a local vector and are moved into `boxes` only after the last row passes, so a
  // bad row anywhere yields no boxes at all.
  std::vector<LabelledBox> read;
  for (std::size_t r = 1; r < records.size(); ++r) {
    const runtime::CsvRecord& row = records[r];
    const std::string where = name + " line " + std::to_string(row.line) + ": ";
    if (row.fields.size() != header.size()) {
      error = where + "has " + std::to_string(row.fields.size()) + " fields instead of 6 (" +
              kHeader + ")";
      return false;
    }
    LabelledBox b;
    b.picture = row.fields[0];
    b.label = row.fields[5];
    // The record's own line number is kept, so a later step can point at this row in the file.
    b.line = row.line;
    if (b.picture.empty()) {
      error = where + "names no picture";
      return false;
    }
    // values[k] follows the column order x, y, width, height. For k 0 and 1 (positions) the least
    // value is 0; for k 2 and 3 (sizes) it is 1. kColumns[1 + k] names the column in the message.
    int* const values[] = {&b.box.x, &b.box.y, &b.box.width, &b.box.height};
    for (int k = 0; k < 4; ++k) {
      if (!readPixels(row.fields[1 + k], k < 2 ? 0 : 1, *values[k])) {
        error = where + kColumns[1 + k] + " \"" + row.fields[1 + k] + "\" is not a whole " +
                (k < 2 ? "pixel position of 0 or more" : "pixel size of 1 or more");
        return false;
      }
    }
    read.push_back(std::move(b));
  }
  boxes = std::move(read);
  return true;
}

bool readLabels(const std::string& path, std::vector<LabelledBox>& boxes, std::string& error) {
  boxes.clear();
  std::string text;
  // On a missing file, a folder or a file over the cap, readRegularFile has already put the
  // message in `error`.
  if (!runtime::readRegularFile(path, kLargestLabels, text, error))
    return false;
  return parseLabels(text, path, boxes, error);
}

bool writeLabels(const std::string& path, const std::vector<LabelledBox>& boxes,
                 std::string& error) {
  return runtime::writeWholeFile(path, formatLabels(boxes), error);
}

bool parseClassNames(const std::string& text, std::vector<std::string>& names) {
  std::vector<std::string> read;
  std::size_t start = 0;
  for (;;) {
    // std::min turns the npos of "no more commas" into text.size(), so the last name runs to the
    // end of the text and the loop stops after it.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    std::string name = text.substr(start, comma - start);
    const std::size_t first = name.find_first_not_of(" \t");
    // Only spaces and tabs at either end are trimmed. A tab inside a name, as in "car\tvan", stays
    // and is refused below as a control character.
    name = first == std::string::npos ? "" : name.substr(first, name.find_last_not_of(" \t") + 1 - first);
    const bool odd = std::any_of(name.begin(), name.end(), [](char c) {
      return c == '"' || static_cast<unsigned char>(c) < ' ' || c == 0x7F;
    });
    // An empty piece refuses the whole list, so "car,,van", a trailing comma, or "car, " (trimmed
    // to "") all fail.
    if (name.empty() || odd || std::find(read.begin(), read.end(), name) != read.end())
      return false;
    read.push_back(name);
    if (comma == text.size())
      break;
    start = comma + 1;
  }
  // The count is checked only after every name has been read. `names` is written only on success,
  // so a refused list leaves it as it was.
  if (read.size() > kMostClasses)
    return false;
  names = std::move(read);
  return true;
}

LabelLookup::LabelLookup(const std::vector<LabelledBox>& rows) {
  // Pointers keep each picture's rows in file order, which labelsOf relies on; a row's address
  // changes if `rows` is reallocated.
  for (const LabelledBox& row : rows)
    byPicture_[row.picture].push_back(&row);
}

std::vector<std::string> LabelLookup::labelsOf(const std::string& picture,
                                               const std::vector<cv::Rect>& boxes) const {
  std::vector<std::string> labels(boxes.size());
  const auto it = byPicture_.find(picture);
  if (it == byPicture_.end())
    return labels;
  // Each row may be taken once. Boxes are matched in the order given, each to the first untaken
  // row with an equal rect. For a picture with rows car and van on the same rect, three equal
  // boxes get car, van and "".
  std::vector<bool> taken(it->second.size(), false);
  for (std::size_t b = 0; b < boxes.size(); ++b)
    for (std::size_t r = 0; r < it->second.size(); ++r)
      if (!taken[r] && it->second[r]->box == boxes[b]) {
        taken[r] = true;
        labels[b] = it->second[r]->label;
        break;
      }
  return labels;
}

} // namespace training
