/*
 * Implements period-split CSV output and the gap record. periodStart() floors a UTC time to its
 * hour or day, and periodPath() builds the file name for that period. RollingCsv keeps one open
 * file for the current period: write() rolls it forward when a later period begins, and appends
 * rows from an earlier period to that period's own file. GapLog keeps totals over every gap but
 * holds only the most recent ones.
 */
#include "live_outputs.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace live {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

std::tm utcParts(WallTime time) {
  // Truncates to whole seconds, so the time falls into a period by its second.
  const auto secs = duration_cast<seconds>(time.time_since_epoch()).count();
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm fields{};
  gmtime_r(&t, &fields);
  return fields;
}

long long floorDiv(long long a, long long b) {
  // Truncating division corrected to round toward minus infinity: -1 / 3600 gives 0 with a nonzero
  // remainder and mixed signs, so the result is -1.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

std::string periodName(Rotation rotation, WallTime time) {
  const std::tm fields = utcParts(time);
  char text[32];
  if (rotation == Rotation::Hourly)
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d", fields.tm_year + 1900,
                  fields.tm_mon + 1, fields.tm_mday, fields.tm_hour);
  else
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", fields.tm_year + 1900, fields.tm_mon + 1,
                  fields.tm_mday);
  return text;
}

std::string systemError() { return std::strerror(errno); }

} // namespace

std::optional<Rotation> parseRotation(const std::string& text) {
  if (text == "hourly")
    return Rotation::Hourly;
  if (text == "daily")
    return Rotation::Daily;
  if (text == "none")
    return Rotation::None;
  return std::nullopt;
}

WallTime periodStart(Rotation rotation, WallTime time) {
  if (rotation == Rotation::None)
    return time;
  // UTC days are taken as exactly 86400 seconds here.
  const long long length = rotation == Rotation::Hourly ? 3600 : 86400;
  const long long secs = duration_cast<seconds>(time.time_since_epoch()).count();
  // Example: 7265 s hourly gives floorDiv 2, so the start is 7200 s.
  return WallTime(duration_cast<WallTime::duration>(seconds(floorDiv(secs, length) * length)));
}

std::string periodPath(const std::string& base, Rotation rotation, WallTime time) {
  if (rotation == Rotation::None)
    return base;
  const std::size_t slash = base.rfind('/');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = base.rfind('.');
  // With "out/a.b/counts" the last dot is at 5, before the name start at 8, so the period goes
  // after the whole name; ".cfg" gets the same treatment because its dot is at the name start.
  if (dot == std::string::npos || dot <= nameStart)
    dot = base.size();
  return base.substr(0, dot) + "." + periodName(rotation, time) + base.substr(dot);
}

RollingCsv::~RollingCsv() { close(); }

bool RollingCsv::open(const std::string& base, Rotation rotation, const std::string& header,
                      WallTime now, std::string& error) {
  // Reopening closes any file from an earlier open() first.
  close();
  base_ = base;
  rotation_ = rotation;
  header_ = header;
  started_ = true;
  return openPeriod(now, error);
}

bool RollingCsv::openPeriod(WallTime now, std::string& error) {
  period_ = periodStart(rotation_, now);
  path_ = periodPath(base_, rotation_, now);
  // Rotated files are appended to (a restart within the period keeps the
  // rows already there); a single file is the run's own and starts afresh.
  const bool append = rotation_ != Rotation::None;
  file_ = std::fopen(path_.c_str(), append ? "ab" : "wb");
  if (!file_) {
    error = "cannot write " + path_ + ": " + systemError();
    return false;
  }
  // A position of 0, or -1 on error, counts as empty, so the header is written.
  const long at = std::ftell(file_);
  if (at <= 0 && (std::fputs(header_.c_str(), file_) == EOF || std::fputc('\n', file_) == EOF ||
                  std::fflush(file_) != 0)) {
    error = "cannot write " + path_ + ": " + systemError();
    std::fclose(file_);
    file_ = nullptr;
    return false;
  }
  return true;
}

bool RollingCsv::roll(WallTime now, std::string& error) {
  if (!started_ || rotation_ == Rotation::None)
    return true;
  // Rows for the open period, or for an earlier one, stay in the current file here. write()
  // diverts earlier rows to writeLate() before this point.
  if (file_ && periodStart(rotation_, now) <= period_)
    return true;
  // `error` is left untouched in this case; LiveReport relies on that to report a failed period
  // only once.
  if (!file_ && periodStart(rotation_, now) <= period_)
    return false;  // this period's file could not be opened; wait for the next
  close();
  return openPeriod(now, error);
}

bool RollingCsv::writeLate(const std::string& row, WallTime time, std::string& error) {
  const std::string path = periodPath(base_, rotation_, time);
  // Opens, writes and closes per row without touching file_ or period_, so the current period's
  // file stays open.
  std::FILE* file = std::fopen(path.c_str(), "ab");
  bool ok = file != nullptr;
  if (ok && std::ftell(file) <= 0)
    ok = std::fputs(header_.c_str(), file) != EOF && std::fputc('\n', file) != EOF;
  ok = ok && std::fputs(row.c_str(), file) != EOF && std::fputc('\n', file) != EOF;
  // fclose runs even after a failed write; its result is folded into ok.
  if (file)
    ok = std::fclose(file) == 0 && ok;
  if (!ok)
    error = "cannot write " + path + ": " + systemError();
  return ok;
}

bool RollingCsv::write(const std::string& row, WallTime now, std::string& error) {
  // Only a period strictly earlier than the open one is written late. A later period goes through
  // roll().
  if (started_ && rotation_ != Rotation::None && periodStart(rotation_, now) < period_)
    return writeLate(row, now, error);
  // A false roll() with no error means this period's file failed to open earlier, and the row is
  // dropped.
  if (!roll(now, error) || !file_)
    return false;
  if (std::fputs(row.c_str(), file_) == EOF || std::fputc('\n', file_) == EOF ||
      std::fflush(file_) != 0) {
    error = "cannot write " + path_ + ": " + systemError();
    return false;
  }
  return true;
}

void RollingCsv::close() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

void GapLog::add(const Gap& gap) {
  // count_ and totalSeconds_ cover every gap, including those trimmed from recent_.
  ++count_;
  totalSeconds_ += gap.seconds;
  recent_.push_back(gap);
  if (recent_.size() > kKept)
    recent_.pop_front();
}

} // namespace live
