#include "count_outputs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace counting {
namespace {

std::string systemError() { return std::strerror(errno); }

std::string csvField(const std::string& text) {
  if (text.find_first_of("\",\r\n") == std::string::npos)
    return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"')
      quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

} // namespace

const char* const kCsvHeader = "frame,time_s,track,line,direction,x,y,width,height";

std::string csvRow(const Crossing& c, const CountingLine& line) {
  char time[64];
  std::snprintf(time, sizeof time, "%.3f", c.time_s);
  return std::to_string(c.frame) + "," + time + "," + std::to_string(c.track) + "," +
         csvField(line.name) + "," + (c.in ? "in" : "out") + "," + std::to_string(c.box.x) + "," +
         std::to_string(c.box.y) + "," + std::to_string(c.box.width) + "," +
         std::to_string(c.box.height);
}

CsvWriter::~CsvWriter() {
  if (file_)
    std::fclose(file_);
}

bool CsvWriter::open(const std::string& path, std::string& error) {
  path_ = path;
  file_ = std::fopen(path.c_str(), "w");
  if (!file_) {
    error = "cannot write the CSV file \"" + path + "\": " + systemError();
    return false;
  }
  if (std::fprintf(file_, "%s\n", kCsvHeader) < 0 || std::fflush(file_) != 0) {
    error = "cannot write the CSV file \"" + path + "\": " + systemError();
    return false;
  }
  return true;
}

void CsvWriter::crossing(const Crossing& crossing, const TrafficCounter& counter) {
  if (!file_ || !failure_.empty())
    return;
  const std::string row = csvRow(crossing, counter.lines()[crossing.line]);
  if (std::fprintf(file_, "%s\n", row.c_str()) < 0 || std::fflush(file_) != 0)
    failure_ = "writing the CSV file \"" + path_ + "\" failed: " + systemError();
}

nlohmann::json summaryJson(const RunReport& report, const RunParameters& p,
                           const TrafficCounter& counter) {
  nlohmann::json lines = nlohmann::json::array();
  for (std::size_t i = 0; i < counter.lines().size(); ++i) {
    const CountingLine& line = counter.lines()[i];
    lines.push_back({{"name", line.name},
                     {"from", {line.a.x, line.a.y}},
                     {"to", {line.b.x, line.b.y}},
                     {"in", counter.totals()[i].in},
                     {"out", counter.totals()[i].out}});
  }
  return {
      {"video", report.source.name},
      {"width", report.source.size.width},
      {"height", report.source.size.height},
      {"frames", report.source.frameCount},
      {"fps", report.source.fps},
      {"frames_processed", report.framesProcessed},
      {"processing_fps", report.processingFps},
      {"ended", report.ended},
      {"parameters",
       {{"scale", p.scalePercent},
        {"scale_factor", p.scaleFactor},
        {"min_neighbors", p.minNeighbors},
        {"min_size", p.minSize},
        {"confirm", p.confirm},
        {"max_missed", p.maxMissed},
        {"threads", p.threads}}},
      {"lines", lines},
      {"tracks", counter.confirmedTracks()},
  };
}

bool checkWritable(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot write the JSON file \"" + path + "\": " + systemError();
    return false;
  }
  ::close(fd);
  return true;
}

} // namespace counting
