// CSV as every CSV of the suite writes and reads it. A field is written
// quoted (its quotes doubled) when it holds a comma, a quote or a line end,
// and kept from being read as a formula by a spreadsheet, which runs a cell
// that begins with = + - @, a tab or a carriage return: such a field gets a
// leading '. The reader takes the same text back: quoted fields (line ends
// and doubled quotes inside them), and that leading ' taken off again.
#ifndef QUILLMOR_RUNTIME_CSV_FIELD_H
#define QUILLMOR_RUNTIME_CSV_FIELD_H

#include <string>
#include <string_view>
#include <vector>

namespace runtime {

std::string csvField(std::string_view text);

// One record of a CSV text: its fields, unquoted, and the line it begins on
// (from 1; a quoted line end makes a record span several lines).
struct CsvRecord {
  std::vector<std::string> fields;
  int line = 0;
};

// Splits `text` into records. Line ends are "\n" or "\r\n"; blank lines
// hold no record; a UTF-8 byte order mark at the start is passed over. A field that csvField disarmed (a ' before = + - @, a tab
// or a carriage return) reads as the text it was given, so that
// csvField's output always reads back as its input except for a field that
// itself begins with ' and one of those characters. False with a phrase
// naming the line in `problem` ("line 4: a quoted field is never closed",
// "line 2: text after a closing quote") when the text is no CSV; `records`
// then holds the records before it.
bool readCsv(std::string_view text, std::vector<CsvRecord>& records, std::string& problem);

} // namespace runtime

#endif // QUILLMOR_RUNTIME_CSV_FIELD_H
