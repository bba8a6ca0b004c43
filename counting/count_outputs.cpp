/*
 * Builds and guards a counting run's outputs: csvRow formats one crossing, and CsvWriter appends
 * each row with a flush after it. summaryJson gathers the report, the parameters and the counter's
 * totals into the summary, which summaryText serialises. checkOutput and sameFile inspect paths
 * with stat and access and create nothing. OutputLock takes an exclusive flock on a "<path>.lock"
 * file and removes that file on release.
 */
#include "count_outputs.h"

#include "csv_field.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace counting {
namespace {

// Reads errno when called, so it has to run straight after the failing system call, before another
// call can change errno.
std::string systemError() { return std::strerror(errno); }

} // namespace

const char* const kCsvHeader =
    "frame,time_s,track,line,direction,x,y,width,height,class,speed_kmh,length_m";

// Time gets three decimals (12.3456 gives 12.346), speed and length one; an unset speed or length
// leaves its field empty. Only the line name and the class label go through csvField; the other
// fields are numbers or fixed words.
std::string csvRow(const Crossing& c, const CountingLine& line) {
  char time[64], speed[64] = "", length[64] = "";
  std::snprintf(time, sizeof time, "%.3f", c.time_s);
  if (c.speedKmh)
    std::snprintf(speed, sizeof speed, "%.1f", *c.speedKmh);
  if (c.lengthM)
    std::snprintf(length, sizeof length, "%.1f", *c.lengthM);
  return std::to_string(c.frame) + "," + time + "," + std::to_string(c.track) + "," +
         runtime::csvField(line.name) + "," + (c.in ? "in" : "out") + "," + std::to_string(c.box.x) + "," +
         std::to_string(c.box.y) + "," + std::to_string(c.box.width) + "," +
         std::to_string(c.box.height) + "," + runtime::csvField(c.label) + "," + speed + "," + length;
}

CsvWriter::~CsvWriter() {
  if (file_)
    std::fclose(file_);
}

// path_ is kept for the messages of later failures, and mode "w" empties an existing file. The
// header is flushed at once, so a file that cannot take writes fails here rather than at the first
// crossing.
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
  // After the first failed write nothing more is written, so failure_ keeps that first error.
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
    nlohmann::json classes = nlohmann::json::object();
    for (const auto& [label, totals] : counter.classTotals()[i]) {
      classes[label] = {{"in", totals.in}, {"out", totals.out}};
      // How sure the split is: the mean share of each crossing track's
      // votes that went to this class, and the crossings whose votes split.
      if (counter.classifies() && totals.in + totals.out > 0) {
        // The guard above keeps a class with no crossings from dividing by zero; for example, a
        // shareSum of 7.5 over 10 crossings gives 0.75.
        classes[label]["class_share"] = std::round(1000 * totals.shareSum / (totals.in + totals.out)) / 1000;
        classes[label]["disputed"] = totals.disputed;
      }
    }
    lines.push_back({{"name", line.name},
                     {"from", {line.a.x, line.a.y}},
                     {"to", {line.b.x, line.b.y}},
                     {"in", counter.totals()[i].in},
                     {"out", counter.totals()[i].out},
                     {"classes", classes}});
    if (counter.retired(i))
      lines.back()["retired"] = true;
  }
  nlohmann::json summary = {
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
        {"threads", p.threads},
        {"detectors", p.detectors}}},
      {"lines", lines},
      {"tracks", counter.confirmedTracks()},
  };
  nlohmann::json& parameters = summary["parameters"];
  if (p.motion) {
    // The blob areas as the detector takes them: 0 stands for its share of
    // the frame.
    const double area = static_cast<double>(report.source.size.area());
    // For a 1920x1080 frame (area 2073600), the defaults give a min_area of 1036.8 and a max_area
    // of 518400.
    parameters["motion"] = {
        {"history", p.motion->history},
        {"var_threshold", p.motion->varThreshold},
        {"warmup", p.motion->warmup},
        {"min_area", p.motion->minArea > 0 ? p.motion->minArea : 0.0005 * area},
        {"max_area", p.motion->maxArea > 0 ? p.motion->maxArea : 0.25 * area},
        {"shadows", p.motion->shadows},
        {"night", p.motion->night}};
  }
  if (p.dnn)
    parameters["dnn"] = {{"size", p.dnn->size},
                         {"confidence", p.dnn->confidence},
                         {"nms", p.dnn->nms},
                         {"keep", p.dnn->keep}};
  return summary;
}

std::string summaryText(const nlohmann::json& summary) {
  // Indents by two spaces, keeps non-ASCII as it is (ensure_ascii false), and replaces invalid
  // UTF-8 instead of throwing.
  return summary.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool checkOutput(const std::string& path, const std::string& what, std::string& error) {
  const auto refuse = [&](const std::string& why) {
    error = "cannot write the " + what + " \"" + path + "\": " + why;
    return false;
  };
  if (path.empty())
    return refuse("the name is empty");
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  // A missing file is accepted because it will be created; any other stat error refuses.
  if (!exists && errno != ENOENT)
    return refuse(systemError());
  if (exists && S_ISDIR(st.st_mode))
    return refuse("it is a folder");
  if (exists && ::access(path.c_str(), W_OK) != 0)
    return refuse(systemError());
  if (exists && !S_ISREG(st.st_mode))
    return true;  // a device or a pipe is written in place
  const std::size_t slash = path.find_last_of('/');
  // The folder the file would be made in: "out.csv" gives ".", "/out.csv" gives "/", and "a/b.csv"
  // gives "a".
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat fs {};
  if (::stat(folder.c_str(), &fs) != 0)
    return refuse(systemError());
  if (!S_ISDIR(fs.st_mode))
    return refuse(folder + " is not a folder");
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return refuse(systemError());
  return true;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  // When both exist, the device and inode decide, so different spellings of one file compare
  // equal.
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  std::error_code ea, eb;
  const std::filesystem::path pa = std::filesystem::weakly_canonical(std::filesystem::absolute(a), ea);
  const std::filesystem::path pb = std::filesystem::weakly_canonical(std::filesystem::absolute(b), eb);
  // When canonicalising fails, a purely lexical comparison of the absolute paths decides, so
  // "./out.csv" and "out.csv" still match.
  if (ea || eb)
    return std::filesystem::absolute(a).lexically_normal() ==
           std::filesystem::absolute(b).lexically_normal();
  return pa == pb;
}

OutputLock::~OutputLock() { release(); }

bool OutputLock::lock(const std::string& path, const std::string& what, std::string& error) {
  // Drops any lock held from an earlier call, so one object holds at most one lock.
  release();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return true;
  const std::string lockPath = path + ".lock";
  // The lock file may be removed by the run that held it just as this one
  // opens it: a lock then taken on the removed file guards nothing, so the
  // file locked must still be the one under the name.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      error = "cannot lock the " + what + " \"" + path + "\": " + lockPath + ": " + systemError();
      return false;
    }
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const bool held = errno == EWOULDBLOCK;
      error = held ? "the " + what + " \"" + path + "\" is being written by another run"
                   : "cannot lock the " + what + " \"" + path + "\": " + systemError();
      ::close(fd);
      return false;
    }
    struct stat locked {}, named {};
    // The locked descriptor must be the file the name now points to; otherwise it is closed and
    // the open is tried again, up to 100 times.
    if (::fstat(fd, &locked) == 0 && ::stat(lockPath.c_str(), &named) == 0 &&
        locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
      fd_ = fd;
      lockPath_ = lockPath;
      return true;
    }
    ::close(fd);
  }
  error = "cannot lock the " + what + " \"" + path + "\": " + lockPath + " keeps changing";
  return false;
}

// Unlinking before closing removes the name while this lock is still held, so a run that opened
// the old file and then gets its lock sees the inode mismatch and retries on a fresh file.
void OutputLock::release() {
  if (fd_ < 0)
    return;
  ::unlink(lockPath_.c_str());
  ::close(fd_);
  fd_ = -1;
  lockPath_.clear();
}

} // namespace counting
