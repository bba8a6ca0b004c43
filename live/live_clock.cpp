#include "live_clock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace live {
namespace {

using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Whole days from 1970-01-01 to the civil date y-m-d (proleptic Gregorian);
// timegm is not standard C++, and the conversion is short.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

} // namespace

Clock::Clock()
    : startWall_(std::chrono::system_clock::now()),
      startSteady_(std::chrono::steady_clock::now()) {}

Clock::Clock(double scale, std::optional<WallTime> start)
    : scale_(scale),
      real_(false),
      startWall_(start ? *start : std::chrono::system_clock::now()),
      startSteady_(std::chrono::steady_clock::now()) {}

std::optional<Clock> Clock::fromEnvironment(std::string& error) {
  const char* value = std::getenv(kTestClockVariable);
  if (!value || !*value)
    return Clock();
  const std::string text = value;
  const auto comma = text.find(',');
  const std::string scaleText = text.substr(0, comma);
  char* end = nullptr;
  const double scale = std::strtod(scaleText.c_str(), &end);
  std::optional<WallTime> start;
  bool ok = !scaleText.empty() && end && *end == '\0' && std::isfinite(scale) && scale > 0 &&
            scale <= 1e6;
  if (ok && comma != std::string::npos) {
    start = parseUtc(text.substr(comma + 1));
    ok = start.has_value();
  }
  if (!ok) {
    error = std::string(kTestClockVariable) + "=\"" + text +
            "\" is not SCALE or SCALE,YYYY-MM-DDTHH:MM:SSZ with 0 < SCALE <= 1000000";
    return std::nullopt;
  }
  return Clock(scale, start);
}

WallTime Clock::now() const {
  if (real_)
    return std::chrono::system_clock::now();
  const duration<double> real = std::chrono::steady_clock::now() - startSteady_;
  return startWall_ + duration_cast<WallTime::duration>(real * scale_);
}

double Clock::secondsSinceStart() const {
  const duration<double> real = std::chrono::steady_clock::now() - startSteady_;
  return real.count() * scale_;
}

double Clock::secondsBetween(WallTime from, WallTime to) {
  return duration<double>(to - from).count();
}

bool Clock::sleepFor(double seconds, const std::atomic<bool>& stop) const {
  using namespace std::chrono;
  const auto until = steady_clock::now() + duration_cast<steady_clock::duration>(
                                               duration<double>(std::max(0.0, seconds) / scale_));
  while (!stop.load()) {
    const auto left = until - steady_clock::now();
    if (left <= steady_clock::duration::zero())
      return true;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(left, milliseconds(50)));
  }
  return false;
}

std::string formatUtc(WallTime time) {
  const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
  long long secs = ms / 1000;
  long long frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm fields{};
  gmtime_r(&t, &fields);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", fields.tm_year + 1900,
                fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
                static_cast<int>(frac));
  return text;
}

std::optional<WallTime> parseUtc(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) !=
          6 ||
      used != 19)
    return std::nullopt;
  int ms = 0;
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    int digits = 0;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits)
      if (digits < 3)
        ms = ms * 10 + (text[at] - '0');
    if (digits == 0)
      return std::nullopt;
    for (; digits < 3; ++digits)
      ms *= 10;
  }
  if (at + 1 != text.size() || text[at] != 'Z')
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
    return std::nullopt;
  const long long days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  const long long seconds = days * 86400 + h * 3600 + mi * 60 + s;
  return WallTime(duration_cast<WallTime::duration>(milliseconds(seconds * 1000 + ms)));
}

} // namespace live
