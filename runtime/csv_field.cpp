/*
 * Writes and reads CSV fields for the suite. csvField puts a ' before a field that starts with a
 * formula character, then quotes the result when it holds a comma, a quote or a line end. readCsv
 * walks the text byte by byte and unquotes fields. Each field then goes through disarmed, which
 * takes that ' off again.
 */
#include "csv_field.h"

namespace runtime {
namespace {

// The characters that make a spreadsheet run a cell as a formula; the writer and the reader both
// test a field's first character against this set.
constexpr std::string_view kFormulaStarts = "=+-@\t\r";

// The field as given to csvField: its formula guard taken off.
std::string disarmed(std::string field) {
  // Only a ' followed directly by one of those characters is removed: "'=1" reads as "=1", while
  // "'a" and a lone "'" stay as they are.
  if (field.size() >= 2 && field[0] == '\'' && kFormulaStarts.find(field[1]) != std::string::npos)
    field.erase(0, 1);
  return field;
}

} // namespace

std::string csvField(std::string_view text) {
  std::string field;
  field.reserve(text.size() + 3);
  // The guard goes on before quoting, so a quoted field keeps it too: "=SUM(A1)" becomes
  // "'=SUM(A1)", which needs no quotes.
  if (!text.empty() && kFormulaStarts.find(text.front()) != std::string_view::npos)
    field += '\'';
  field += text;
  // Example: a,b becomes "a,b", and say "hi" becomes "say ""hi""".
  if (field.find_first_of(",\"\r\n") == std::string::npos)
    return field;
  std::string quoted = "\"";
  for (const char c : field) {
    if (c == '"')
      quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

bool readCsv(std::string_view text, std::vector<CsvRecord>& records, std::string& problem) {
  records.clear();
  int line = 1;
  // The byte order mark a spreadsheet puts before a CSV it saves as UTF-8.
  std::size_t i = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  while (i < text.size()) {
    // A blank line ("\n" or "\r\n" alone) holds no record.
    if (text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      // Skips both bytes of "\r\n" or the single "\n".
      i += text[i] == '\r' ? 2 : 1;
      ++line;
      continue;
    }
    CsvRecord record;
    record.line = line;
    bool recordEnds = false;
    while (!recordEnds) {
      std::string field;
      if (i < text.size() && text[i] == '"') {
        // Kept so that an unclosed quote is reported at the line where it opened, not where the
        // text ran out.
        const int opened = line;
        ++i;
        for (;;) {
          if (i >= text.size()) {
            problem = "line " + std::to_string(opened) + ": a quoted field is never closed";
            return false;
          }
          if (text[i] == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          // A line end inside quotes belongs to the field, but it still counts for the lines of
          // later records and messages.
          if (text[i] == '\n')
            ++line;
          field += text[i++];
        }
        const bool atEnd = i >= text.size() || text[i] == ',' || text[i] == '\n' ||
                           (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
        if (!atEnd) {
          problem = "line " + std::to_string(line) + ": text after a closing quote";
          return false;
        }
      } else {
        // A lone "\r" not followed by "\n" is field text, not a line end.
        while (i < text.size() && text[i] != ',' && text[i] != '\n' &&
               !(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
          field += text[i++];
      }
      // An empty field is kept, so "a,," gives three fields.
      record.fields.push_back(disarmed(std::move(field)));
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      recordEnds = true;
      // At the end of text with no final line end, nothing is left to skip.
      if (i < text.size()) {
        i += text[i] == '\r' ? 2 : 1;
        ++line;
      }
    }
    records.push_back(std::move(record));
  }
  return true;
}

} // namespace runtime
