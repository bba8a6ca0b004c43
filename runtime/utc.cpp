/*
 * Converts between milliseconds since 1970 and ISO 8601 UTC text without touching the local time
 * zone. utcText formats through gmtime_r after splitting off the milliseconds; parseUtc checks
 * fixed character positions, then turns the date into a day count with daysFromCivil.
 */
#include "utc.h"

#include <cstdio>
#include <ctime>

namespace runtime {
namespace {

// Whole days from 1970-01-01 to the civil date y-m-d (proleptic Gregorian);
// timegm is not standard C++, and the conversion is short.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  // Years are counted from March so the leap day falls last: for 1970-01-01, y becomes 1969, era
  // 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 is exactly 719468, giving day 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

} // namespace

std::string utcText(std::int64_t ms) {
  // Division truncates toward zero, so -1 gives seconds 0 and fraction -1, corrected to second -1
  // and 999 milliseconds: 1969-12-31T23:59:59.999Z.
  std::int64_t seconds = ms / 1000, fraction = ms % 1000;
  if (fraction < 0) {
    fraction += 1000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(fraction));
  return text;
}

std::optional<std::int64_t> parseUtc(const std::string& text, UtcForms forms) {
  // The last second of 9999: beyond it a year has five digits.
  const std::int64_t latest = 253402300799;
  // Returns -1 when the span runs past the end or holds a non-digit, so fields may be read before
  // the length check below.
  const auto digits = [&](std::size_t at, std::size_t count) {
    long long value = 0;
    if (at + count > text.size())
      return -1LL;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9')
        return -1LL;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  if (forms.epochSeconds && !text.empty() && text.size() <= 12 && digits(0, text.size()) >= 0) {
    const long long seconds = digits(0, text.size());
    if (seconds > latest)
      return std::nullopt;
    return seconds * 1000;
  }
  // 2026-12-13T08:00, then :SS, .FFF and Z (optional in the short forms).
  const long long year = digits(0, 4), month = digits(5, 2), day = digits(8, 2),
                  hour = digits(11, 2), minute = digits(14, 2);
  if (text.size() < 16 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59)
    return std::nullopt;
  std::size_t at = 16;
  std::int64_t ms = 0;
  if (at < text.size() && text[at] == ':') {
    const long long seconds = digits(at + 1, 2);
    if (seconds < 0 || seconds > 60)
      return std::nullopt;
    ms = seconds * 1000;
    at += 3;
    if (at < text.size() && text[at] == '.') {
      const std::size_t first = ++at;
      // Digits weigh 100, 10, 1 and then 0, truncating to milliseconds: ".5" gives 500,
      // "123456789" gives 123.
      for (std::int64_t scale = 100; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, scale /= 10)
        ms += (text[at] - '0') * scale;
      if (at == first || at - first > 9)
        return std::nullopt;
    }
  } else if (!forms.shortForms) {
    return std::nullopt;
  }
  if (at < text.size() && text[at] == 'Z')
    ++at;
  else if (!forms.shortForms)
    return std::nullopt;
  if (at != text.size())
    return std::nullopt;
  const long long days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // For 2026-12-13T08:00 the date gives 20800 days, and 20800 * 86400 + 28800 seconds is
  // 1797148800.
  return (days * 86400 + hour * 3600 + minute * 60) * 1000 + ms;
}

} // namespace runtime
