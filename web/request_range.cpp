// The time range of a request (see request_range.h).
#include "request_range.h"

#include "utc.h"

#include <chrono>
#include <utility>

namespace web {

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool readRange(const httplib::Request& req, std::int64_t& from, std::int64_t& to, std::string& why,
               std::int64_t defaultFrom) {
  to = nowMs();
  from = defaultFrom >= 0 ? defaultFrom : to - to % 86400000;
  // Seconds since 1970 too, and the seconds or the "Z" left out: what a
  // person types into an address.
  const runtime::UtcForms forms{true, true};
  for (const auto& [name, time] : {std::pair<const char*, std::int64_t*>{"from", &from}, {"to", &to}}) {
    if (!req.has_param(name))
      continue;
    const auto read = runtime::parseUtc(req.get_param_value(name), forms);
    if (!read) {
      why = std::string(name) + ": not a time (seconds since 1970 or 2026-12-13T08:00:00Z)";
      return false;
    }
    *time = *read;
  }
  if (to < from) {
    why = "to is before from";
    return false;
  }
  return true;
}

} // namespace web
