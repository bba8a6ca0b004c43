// The summary's fields as the report reads them: see summary_fields.h.
#include "summary_fields.h"

#include <cmath>

namespace report {

using nlohmann::json;

// Returns a pointer into `j` itself, so it is valid only while `j` lives unchanged. A `j` that is
// not an object (an array, number or null) gives null instead of reaching find.
const json* member(const json& j, const char* key) {
  if (!j.is_object())
    return nullptr;
  const auto it = j.find(key);
  if (it == j.end() || it->is_null())
    return nullptr;
  return &*it;
}

// NaN and infinities read as absent, like a missing field.
std::optional<double> number(const json& j, const char* key) {
  const json* v = member(j, key);
  if (!v || !v->is_number())
    return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d))
    return std::nullopt;
  return d;
}

std::string text(const json& j, const char* key) {
  const json* v = member(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

const json& array(const json& j, const char* key) {
  // Static because the returned reference must outlive the call.
  static const json empty = json::array();
  const json* v = member(j, key);
  return v && v->is_array() ? *v : empty;
}

std::vector<std::string> lineNames(const json& summary) {
  std::vector<std::string> names;
  // A line without a string name adds "", so names stay aligned with lines by index.
  for (const json& line : array(summary, "lines"))
    names.push_back(text(line, "name"));
  return names;
}

} // namespace report
