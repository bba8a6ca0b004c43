// Numbers and times as the report writes them: see report_figures.h.
#include "report_figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace report {

using nlohmann::json;

// What the report shows for a number it cannot show as one: a hand-edited
// or damaged summary may hold 1e308 or a start of 1e300 s, and a figure of
// 309 digits or a negative time would be read as data.
const char* const kOutOfRange = "out of range";

std::string fmt(double value) {
  if (!std::isfinite(value) || std::fabs(value) >= 1e15)
    return kOutOfRange;
  char buffer[64];
  if (value == std::floor(value)) {
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
    return std::string(buffer) == "-0" ? "0" : buffer;
  }
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  std::string s = buffer;
  while (!s.empty() && s.back() == '0')
    s.pop_back();
  if (!s.empty() && s.back() == '.')
    s.pop_back();
  return s == "-0" ? "0" : s;
}

std::string fmt(const std::optional<double>& value, const std::string& none) {
  return value ? fmt(*value) : none;
}

std::string plain(const json& v) {
  if (v.is_string())
    return v.get<std::string>();
  if (v.is_number())
    return std::isfinite(v.get<double>()) ? fmt(v.get<double>()) : "—";
  if (v.is_null())
    return "none";
  if (v.is_array() && std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_primitive(); })) {
    std::string joined;
    for (const json& e : v)
      joined += (joined.empty() ? "" : ", ") + plain(e);
    return joined.empty() ? "none" : joined;
  }
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The longest video time shown as a time: about 31 years, far beyond any
// count, yet no overflow of the hours.
constexpr double kLongestVideo_s = 1e9;

std::string clock(double seconds) {
  if (!(seconds >= -0.5 && seconds <= kLongestVideo_s))
    return kOutOfRange;
  const long long s = std::llround(std::max(0.0, seconds));
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return buffer;
}

std::string duration(double seconds) {
  if (!(seconds > 0 && seconds <= kLongestVideo_s))
    return kOutOfRange;
  if (std::fmod(seconds, 3600) == 0)
    return fmt(seconds / 3600) + " h";
  if (std::fmod(seconds, 60) == 0)
    return fmt(seconds / 60) + " min";
  return fmt(seconds) + " s";
}

} // namespace report
