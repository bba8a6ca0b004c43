// The clock of a live count: wall-clock time of each frame's arrival, the
// time since the run started, and the sleeps between reconnection attempts.
// Tests can run it faster than real time and from a chosen start, so that an
// hour of rolling outputs passes in a second (see kTestClockVariable).
#ifndef QUILLMOR_LIVE_LIVE_CLOCK_H
#define QUILLMOR_LIVE_LIVE_CLOCK_H

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

namespace live {

using WallTime = std::chrono::system_clock::time_point;

// Environment variable for tests only: "SCALE" or "SCALE,START", where SCALE
// is how many clock seconds pass per real second (a positive number) and
// START an ISO 8601 UTC time ("2026-12-12T17:59:00Z") at which the clock
// starts. Unset or empty: the real clock.
inline constexpr const char* kTestClockVariable = "QUILLMOR_TEST_CLOCK";

class Clock {
public:
  // The real wall clock.
  Clock();

  // A clock that starts at `start` (now when empty) and runs `scale` times
  // as fast as real time; scale must be positive.
  Clock(double scale, std::optional<WallTime> start);

  // The clock that kTestClockVariable asks for, or the real one when it is
  // unset. Empty, with `error` set to one line naming the value, when the
  // variable is malformed.
  static std::optional<Clock> fromEnvironment(std::string& error);

  // Current wall-clock time.
  WallTime now() const;

  // Clock seconds since this clock was made.
  double secondsSinceStart() const;

  // Clock seconds between two readings of now().
  static double secondsBetween(WallTime from, WallTime to);

  // How many clock seconds pass per real second (1 for the real clock).
  double scale() const { return scale_; }

  // Sleeps for `seconds` of clock time, in short steps, returning early
  // (false) as soon as `stop` becomes true. True when the whole time passed.
  bool sleepFor(double seconds, const std::atomic<bool>& stop) const;

private:
  double scale_ = 1.0;
  bool real_ = true;
  WallTime startWall_;
  std::chrono::steady_clock::time_point startSteady_;
};

// "2026-12-12T18:04:05.123Z": UTC, milliseconds, truncated (not rounded);
// runtime::utcText for a time of the wall clock.
std::string formatUtc(WallTime time);

// Reads "YYYY-MM-DDTHH:MM:SS[.fff]Z" (runtime::parseUtc). Empty when malformed.
std::optional<WallTime> parseUtc(const std::string& text);

} // namespace live

#endif // QUILLMOR_LIVE_LIVE_CLOCK_H
