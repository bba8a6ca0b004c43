// Helpers that the suite's tests share and that need no display: a scratch
// folder per test case, whole-file reading and writing, the sample inputs the
// build makes, and decoding a video the way the programs do.
#ifndef QUILLMOR_TESTS_SUPPORT_TEST_SUPPORT_H
#define QUILLMOR_TESTS_SUPPORT_TEST_SUPPORT_H

#include <opencv2/core.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace support {

// A folder for the running test case's files, inside the build tree, made on
// first use: distinct for every test case and every process, so cases never
// collide, in one process or under `ctest -j`. Outside a test case it is the
// process's own folder.
std::string scratchDir();

// Writes `bytes` to the file at `path`, replacing it; fails the test (by a
// fatal exception) when it cannot.
void writeFile(const std::string& path, const std::string& bytes);

// All the bytes of the file at `path`; empty when it cannot be read.
std::string readFile(const std::string& path);

// The path of the sample input `name` that the build makes (sample-data/).
std::string samplePath(const std::string& name);

// Every frame of the video at `path`, decoded as the programs decode it
// (FFmpeg, reading until the first frame that fails). Empty when the video
// cannot be opened.
std::vector<cv::Mat> decodeAllFrames(const std::string& path);

// One crossing, as a traffic video's truth states it or as a row of
// traffic_count's CSV gives it (the truth has no time, track or box; a
// live count's rows end with the frame's UTC time).
struct CountRow {
  long long frame = 0;
  double time = 0;
  int track = 0;
  std::string line, direction;
  cv::Rect box;
  std::string label;  // the class column
  std::optional<double> speedKmh, lengthM;  // empty columns: none
  std::string utc;
};

// The truth of a synthetic traffic video (sample-data/SCENE.truth.json).
struct TrafficTruth {
  int frames = 0;
  int vehicles = 0;
  std::vector<std::string> lineArgs;  // "--line", "X1,Y1,X2,Y2,NAME", ... in order
  std::vector<std::string> lineNames;
  std::map<std::string, std::pair<int, int>> totals;  // per line: in, out
  std::vector<CountRow> crossings;                    // in frame order
  // The totals as traffic_count prints them, one line per line in order,
  // without the tracks line.
  std::string totalsText() const;
};

// The truth of the sample `scene` ("traffic_twoway"); fails the test (by a
// fatal exception) when it cannot be read.
TrafficTruth readTrafficTruth(const std::string& scene);

// The rows of a traffic_count CSV after its header, which must be the
// file's header or a live count's (with "utc" last); each row must have the
// header's fields. Fails the test (not fatally) on anything else.
std::vector<CountRow> readCountRows(const std::string& text);

} // namespace support

#endif // QUILLMOR_TESTS_SUPPORT_TEST_SUPPORT_H
