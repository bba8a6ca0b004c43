// Numbers and times as the report writes them: rounded as a reader wants
// them, and "out of range" for a value no run could have made, so that a
// damaged or hand-edited summary never shows a 309-digit figure or a
// negative time as data.
#ifndef QUILLMOR_REPORT_REPORT_FIGURES_H
#define QUILLMOR_REPORT_REPORT_FIGURES_H

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace report {

// What the report shows for a number it cannot show as one.
extern const char* const kOutOfRange;

// Whole numbers as they are; others rounded to two decimals, trailing zeros
// dropped, so that 0.82 reads 0.82 and 47.30 reads 47.3. Beyond 1e15 (where
// a double no longer holds every whole number) no figure is a count or a
// measure, so it is shown as out of range.
std::string fmt(double value);

// As above; `none` when there is no value.
std::string fmt(const std::optional<double>& value, const std::string& none = "—");

// A value of any JSON type, for the parameters table.
std::string plain(const nlohmann::json& v);

// Video time as H:MM:SS; "out of range" before the start (beyond half a
// second, which is rounding) or past about 31 years.
std::string clock(double seconds);

// A length of time in the unit a reader would say it in: "15 min", "1 h",
// "10 s", "90 s", "2.5 s".
std::string duration(double seconds);

} // namespace report

#endif // QUILLMOR_REPORT_REPORT_FIGURES_H
