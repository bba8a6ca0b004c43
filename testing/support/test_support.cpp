/*
 * Backs the suite's shared helpers: it makes one scratch folder per test case and process under
 * QUILLMOR_SCRATCH_ROOT, reads and writes whole files, and parses two sources into CountRow
 * values: a scene's truth JSON and traffic_count's CSV. readTrafficTruth builds on samplePath and
 * readFile, so a missing truth file reaches the parser as empty text and ends in the same
 * exception as a malformed one. Thrown errors end the test, while CSV problems only record gtest
 * failures, so the test can still check the rows that did parse.
 */
#include "test_support.h"

#include "video_io.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace support {
namespace {

void makeDir(const std::string& path) {
  // An existing folder counts as success, so the root made by an earlier test, or a repeat call,
  // does not throw; any other mkdir error throws.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot make " + path + ": " + std::strerror(errno));
}

} // namespace

std::string scratchDir() {
  std::string name = "process";
  // current_test_info is null outside a running test, which leaves the name "process".
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
    name = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterised gtest names hold '/', and replacing it keeps the folder one level deep instead
  // of nesting paths.
  for (char& c : name)
    if (c == '/')
      c = '_';
  // Remembers each name's folder for the life of the process, so a test case makes its folder only
  // once and later calls return the same path.
  static std::map<std::string, std::string> made;
  std::string& dir = made[name];
  if (dir.empty()) {
    makeDir(QUILLMOR_SCRATCH_ROOT);
    // The pid suffix keeps parallel test processes apart; for example, test "Io.Reads" in process
    // 4242 gets ROOT/Io.Reads.4242.
    dir = std::string(QUILLMOR_SCRATCH_ROOT) + "/" + name + "." + std::to_string(::getpid());
    makeDir(dir);
  }
  return dir;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // The stream is checked after writing, so a path that cannot be opened and a write that fails
  // both throw.
  if (!out)
    throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  // Copies the whole buffer at once; when the file could not be opened, nothing is copied and the
  // result is empty.
  bytes << in.rdbuf();
  return bytes.str();
}

std::string TrafficTruth::totalsText() const {
  std::string text;
  // Follows lineNames so the lines come out in their given order rather than the map's
  // alphabetical order, for example "middle: 3 in, 2 out".
  for (const std::string& name : lineNames) {
    const auto& t = totals.at(name);
    text += name + ": " + std::to_string(t.first) + " in, " + std::to_string(t.second) + " out\n";
  }
  return text;
}

TrafficTruth readTrafficTruth(const std::string& scene) {
  const std::string path = samplePath(scene + ".truth.json");
  // With exceptions turned off, malformed text gives a discarded value, which the next line turns
  // into a runtime_error.
  const auto json = nlohmann::json::parse(readFile(path), nullptr, false);
  if (json.is_discarded())
    throw std::runtime_error("cannot read the truth " + path);
  TrafficTruth truth;
  truth.frames = json["frames"].get<int>();
  truth.vehicles = json["vehicles"].get<int>();
  for (const auto& line : json["lines"]) {
    const std::string text = line.get<std::string>();
    truth.lineArgs.push_back("--line");
    truth.lineArgs.push_back(text);
    // The name is the text after the last comma, so "480,126,480,238,east" gives "east"; text with
    // no comma is taken whole.
    const std::string name = text.substr(text.rfind(',') + 1);
    truth.lineNames.push_back(name);
    truth.totals[name] = {json["totals"][name]["in"].get<int>(),
                          json["totals"][name]["out"].get<int>()};
  }
  for (const auto& c : json["crossings"]) {
    CountRow row;
    row.frame = c["frame"].get<long long>();
    row.line = c["line"].get<std::string>();
    row.direction = c["direction"].get<std::string>();
    truth.crossings.push_back(row);
  }
  return truth;
}

std::vector<CountRow> readCountRows(const std::string& text) {
  const std::string header = "frame,time_s,track,line,direction,x,y,width,height,class,speed_kmh,length_m";
  std::vector<CountRow> rows;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line)) {
    ADD_FAILURE() << "no CSV header";
    return rows;
  }
  // A live count adds a utc column, so its rows have 13 fields instead of 12.
  const bool live = line == header + ",utc";
  EXPECT_TRUE(line == header || live) << line;
  const std::size_t fields = live ? 13 : 12;
  while (std::getline(in, line)) {
    // Split at every comma, an empty last field (no class) included.
    std::vector<std::string> f(1);
    // Starting with one field means "a,,b" splits into three parts and a trailing comma leaves an
    // empty last field.
    for (char c : line)
      if (c == ',')
        f.emplace_back();
      else
        f.back() += c;
    EXPECT_EQ(f.size(), fields) << line;
    // Rows with the wrong count are reported and skipped, so the indexing below never reads past
    // the vector.
    if (f.size() != fields)
      continue;
    CountRow r;
    r.frame = std::stoll(f[0]);
    r.time = std::stod(f[1]);
    r.track = std::stoi(f[2]);
    r.line = f[3];
    r.direction = f[4];
    r.box = cv::Rect(std::stoi(f[5]), std::stoi(f[6]), std::stoi(f[7]), std::stoi(f[8]));
    r.label = f[9];
    // An empty speed or length column leaves the optional unset instead of passing an empty string
    // to stod.
    if (!f[10].empty())
      r.speedKmh = std::stod(f[10]);
    if (!f[11].empty())
      r.lengthM = std::stod(f[11]);
    if (live)
      r.utc = f[12];
    rows.push_back(r);
  }
  return rows;
}

std::string samplePath(const std::string& name) {
  return std::string(QUILLMOR_SAMPLE_DIR) + "/" + name;
}

std::vector<cv::Mat> decodeAllFrames(const std::string& path) {
  std::vector<cv::Mat> frames;
  cv::VideoCapture capture;
  if (!video::openFile(capture, path))
    return frames;
  cv::Mat frame;
  while (video::readFrame(capture, frame))
    frames.push_back(frame.clone());
  return frames;
}

} // namespace support
