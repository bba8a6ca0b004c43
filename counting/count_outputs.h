// What a counting run leaves behind: one CSV row per crossing, written the
// moment it is counted, and a JSON summary at the end.
#ifndef QUILLMOR_COUNTING_COUNT_OUTPUTS_H
#define QUILLMOR_COUNTING_COUNT_OUTPUTS_H

#include "dnn_detector.h"
#include "motion_detector.h"
#include "frame_source.h"
#include "track_record.h"
#include "traffic_counter.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace counting {

// Receives each crossing as it is counted, in the order counted.
class CountSink {
public:
  virtual ~CountSink() = default;
  virtual void crossing(const Crossing& crossing, const TrafficCounter& counter) = 0;
  // A confirmed track has ended (or the run ends with it alive).
  virtual void trackEnded(const TrackRecord& /*record*/, const TrafficCounter& /*counter*/) {}
  // Frame `frame` (at video time `time_s`) is done: its crossings have all
  // been handed over.
  virtual void frameDone(long long /*frame*/, double /*time_s*/, const TrafficCounter& /*counter*/) {}
};

// The CSV header, without a line end.
extern const char* const kCsvHeader;

// One CSV row for `crossing` (without a line end); the line's name is
// quoted when it holds a quote.
std::string csvRow(const Crossing& crossing, const CountingLine& line);

// Writes the CSV file: the header when opened, then each row flushed to the
// system at once, so a run that is killed keeps every row already counted.
class CsvWriter : public CountSink {
public:
  CsvWriter() = default;
  ~CsvWriter() override;
  CsvWriter(const CsvWriter&) = delete;
  CsvWriter& operator=(const CsvWriter&) = delete;

  // Creates (or empties) `path` and writes the header. False with a line in
  // `error` naming the file when it cannot be written.
  bool open(const std::string& path, std::string& error);
  void crossing(const Crossing& crossing, const TrafficCounter& counter) override;
  // A line naming the file when a write failed since open, else empty.
  const std::string& failure() const { return failure_; }

private:
  std::FILE* file_ = nullptr;
  std::string path_, failure_;
};

// The settings a run was made with, for the summary.
struct RunParameters {
  int scalePercent = 100;
  double scaleFactor = 1.1;
  int minNeighbors = 3;
  int minSize = 0;
  int confirm = 3;
  int maxMissed = 10;
  int threads = 1;
  std::vector<std::string> detectors;  // each written out whole: "cascade:cars.xml=cars"
  // The settings of the motion detector and of the network, when one runs.
  std::optional<detection::MotionSettings> motion;
  std::optional<detection::DnnSettings> dnn;
};

// How a run went, for the summary.
struct RunReport {
  SourceInfo source;
  long long framesProcessed = 0;
  double processingFps = 0;
  // "end" (the source came to its end), "stopped" (Esc or a stop signal),
  // "broken" (the source broke off early), "failed" (the run hit an error),
  // or "running" in the summaries a live count writes while it goes on.
  std::string ended;
};

// The summary: the video, its declared frames and rate, frames processed,
// processing rate, the parameters, and per line its name, ends, totals and
// totals per class, and the number of confirmed tracks.
nlohmann::json summaryJson(const RunReport& report, const RunParameters& parameters,
                           const TrafficCounter& counter);

// The summary as the file holds it. Names come from the command line and
// file names, which need not be UTF-8: bytes that are not are written as
// U+FFFD rather than failing the whole summary.
std::string summaryText(const nlohmann::json& summary);

// True when `path` looks writable as the `what` ("CSV file", "JSON file")
// of a run: it is no folder, an existing file may be written, and its
// folder may be written (the run's lock and whole-file writes go there).
// Creates and changes nothing, so a run refused later leaves every file as
// it was. Otherwise false with a line in `error` naming the file.
bool checkOutput(const std::string& path, const std::string& what, std::string& error);

// True when `a` and `b` name the same file: the same device and inode when
// both exist, else the same path once made absolute and tidied.
bool sameFile(const std::string& a, const std::string& b);

// Holds an output for one run: a lock on "<path>.lock" beside it, so that a
// second run writing the same file is refused instead of mixing its rows
// in. The system drops the lock when the process ends, however it ends; a
// lock file left by a killed run is taken over by the next one. Outputs that
// are not regular files (/dev/null, a pipe) are not locked.
class OutputLock {
public:
  OutputLock() = default;
  ~OutputLock();
  OutputLock(const OutputLock&) = delete;
  OutputLock& operator=(const OutputLock&) = delete;

  // False with a line in `error` naming `path` when another run holds it
  // or the lock cannot be made.
  bool lock(const std::string& path, const std::string& what, std::string& error);
  // Removes the lock file and drops the lock.
  void release();

private:
  int fd_ = -1;
  std::string lockPath_;
};

} // namespace counting

#endif // QUILLMOR_COUNTING_COUNT_OUTPUTS_H
