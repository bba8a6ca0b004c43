/*
 * Gives live counts their time: the real clock reads the system clock directly, while a scaled
 * clock adds steady-clock elapsed time, multiplied by the scale, to a fixed wall start, so system
 * clock changes do not move it. fromEnvironment turns the test variable into one of the two, and
 * the UTC helpers convert at millisecond precision through runtime's text functions.
 */
#include "live_clock.h"

#include "utc.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace live {
namespace {

using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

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
  // Without a comma, substr(0, npos) takes the whole text as the scale and no start is parsed.
  const auto comma = text.find(',');
  const std::string scaleText = text.substr(0, comma);
  char* end = nullptr;
  const double scale = std::strtod(scaleText.c_str(), &end);
  std::optional<WallTime> start;
  // The scale is accepted only when strtod consumed all of its text, so "10x" or "" fails;
  // "10,2026-12-12T17:59:00Z" gives scale 10 with that start.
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
  // At scale 10, three real seconds after construction this returns startWall_ plus 30 seconds.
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
  // Clock seconds become real seconds by dividing by the scale: 60 clock seconds at scale 10 sleep
  // 6 real seconds; negative requests sleep none.
  const auto until = steady_clock::now() + duration_cast<steady_clock::duration>(
                                               duration<double>(std::max(0.0, seconds) / scale_));
  while (!stop.load()) {
    const auto left = until - steady_clock::now();
    if (left <= steady_clock::duration::zero())
      return true;
    // Steps of at most 50 ms mean a raised stop is seen within about 50 ms.
    std::this_thread::sleep_for(std::min<steady_clock::duration>(left, milliseconds(50)));
  }
  return false;
}

std::string formatUtc(WallTime time) {
  return runtime::utcText(duration_cast<milliseconds>(time.time_since_epoch()).count());
}

std::optional<WallTime> parseUtc(const std::string& text) {
  const std::optional<std::int64_t> ms = runtime::parseUtc(text);
  if (!ms)
    return std::nullopt;
  return WallTime(duration_cast<WallTime::duration>(milliseconds(*ms)));
}

} // namespace live
