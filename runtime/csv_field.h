// One CSV field as every CSV of the suite writes it: quoted (its quotes
// doubled) when it holds a comma, a quote or a line end, and kept from being
// read as a formula by a spreadsheet, which runs a cell that begins with
// = + - @, a tab or a carriage return: such a field gets a leading '.
#ifndef QUILLMOR_RUNTIME_CSV_FIELD_H
#define QUILLMOR_RUNTIME_CSV_FIELD_H

#include <string>
#include <string_view>

namespace runtime {

std::string csvField(std::string_view text);

} // namespace runtime

#endif // QUILLMOR_RUNTIME_CSV_FIELD_H
