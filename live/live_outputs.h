// Outputs of a long count that stay readable while it runs: a CSV split into
// one complete file per hour or day, and a bounded record of the source's
// gaps for the summary.
#ifndef QUILLMOR_LIVE_LIVE_OUTPUTS_H
#define QUILLMOR_LIVE_LIVE_OUTPUTS_H

#include "live_clock.h"

#include <cstdio>
#include <deque>
#include <optional>
#include <string>

namespace live {

enum class Rotation { None, Hourly, Daily };

// "hourly", "daily" (and "none"); empty for anything else.
std::optional<Rotation> parseRotation(const std::string& text);

// Start of the period (UTC hour or day) that holds `time`; `time` itself for
// Rotation::None.
WallTime periodStart(Rotation rotation, WallTime time);

// The file for the period holding `time`: the period's start inserted before
// the extension of `base` ("counts.csv" -> "counts.2026-12-12T18.csv" hourly,
// "counts.2026-12-12.csv" daily; "counts" -> "counts.2026-12-12"). A dot in
// a folder name or at the start of the file name is not an extension.
// `base` itself for Rotation::None.
std::string periodPath(const std::string& base, Rotation rotation, WallTime time);

// A CSV written row by row, each row flushed at once, split into one file per
// period. Every file starts with the header. A period's file that already
// holds something (a run restarted within the same hour) is appended to, not
// replaced, so nothing counted before is lost.
class RollingCsv {
public:
  RollingCsv() = default;
  ~RollingCsv();
  RollingCsv(const RollingCsv&) = delete;
  RollingCsv& operator=(const RollingCsv&) = delete;

  // Opens the file of the period holding `now`. False, with `error` set to
  // one line naming the file, when it cannot be written.
  bool open(const std::string& base, Rotation rotation, const std::string& header, WallTime now,
            std::string& error);

  // Closes the current file and opens the next one when `now` lies in a
  // later period. False (with `error`) when the new file cannot be written;
  // rows are then dropped until a later period's file opens.
  bool roll(WallTime now, std::string& error);

  // Writes one row (without its line end) into the file of the period
  // holding `now`, rolling first if needed, and flushes it. A row of an
  // earlier period (a crossing settled a few frames after the period ended)
  // is appended to that period's file. False with `error` when the row
  // could not be written.
  bool write(const std::string& row, WallTime now, std::string& error);

  // Flushes and closes the current file.
  void close();

  // The file being written (empty when none is open).
  const std::string& currentPath() const { return path_; }

private:
  bool openPeriod(WallTime now, std::string& error);
  bool writeLate(const std::string& row, WallTime time, std::string& error);

  std::string base_;
  std::string header_;
  Rotation rotation_ = Rotation::None;
  std::FILE* file_ = nullptr;
  std::string path_;
  WallTime period_{};
  bool started_ = false;
};

// Interruptions of a live source, for the summary: all of them counted and
// summed, the most recent kept in full (at most kKept), so a run of weeks on
// a flaky link does not grow its summary without bound.
class GapLog {
public:
  struct Gap {
    WallTime start;      // arrival of the last frame before the gap
    WallTime end;        // arrival of the first frame after it
    double seconds = 0;  // end - start in clock seconds
    std::string cause;   // what happened, as reported when it began
  };
  static constexpr std::size_t kKept = 100;

  void add(const Gap& gap);
  const std::deque<Gap>& recent() const { return recent_; }
  long long count() const { return count_; }
  double totalSeconds() const { return totalSeconds_; }

private:
  std::deque<Gap> recent_;
  long long count_ = 0;
  double totalSeconds_ = 0;
};

} // namespace live

#endif // QUILLMOR_LIVE_LIVE_OUTPUTS_H
