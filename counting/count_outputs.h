// What a counting run leaves behind: one CSV row per crossing, written the
// moment it is counted, and a JSON summary at the end.
#ifndef QUILLMOR_COUNTING_COUNT_OUTPUTS_H
#define QUILLMOR_COUNTING_COUNT_OUTPUTS_H

#include "frame_source.h"
#include "traffic_counter.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

namespace counting {

// Receives each crossing as it is counted, in the order counted.
class CountSink {
public:
  virtual ~CountSink() = default;
  virtual void crossing(const Crossing& crossing, const TrafficCounter& counter) = 0;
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
};

// How a run went, for the summary.
struct RunReport {
  SourceInfo source;
  int framesProcessed = 0;
  double processingFps = 0;
  std::string ended;  // "end", "stopped" or "broken"
};

// The summary: the video, its declared frames and rate, frames processed,
// processing rate, the parameters, and per line its name, ends and totals,
// and the number of confirmed tracks.
nlohmann::json summaryJson(const RunReport& report, const RunParameters& parameters,
                           const TrafficCounter& counter);

// True when `path` can be written: it is created when missing (and left
// empty), an existing file is left as it is. Otherwise false with a line in
// `error` naming the file.
bool checkWritable(const std::string& path, std::string& error);

} // namespace counting

#endif // QUILLMOR_COUNTING_COUNT_OUTPUTS_H
