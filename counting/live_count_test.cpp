// traffic_count on live streams, end to end: the real program counting the
// sample road video served by Debian's ffmpeg over HTTP on 127.0.0.1, cut
// off and served again, stopped by SIGTERM, rolling its CSV on a clock run
// fast, and refusing what it cannot count. Its results are held against
// traffic_count's own count of the same video as a file.
#include "stream_server.h"
#include "test_support.h"
#include "window_harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <dirent.h>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using harness::Seconds;
using testing_live::StreamServer;

const std::string kCascade = std::string(QUILLMOR_SAMPLE_DIR) + "/cars.xml";
const std::string kVideo = std::string(QUILLMOR_SAMPLE_DIR) + "/road.avi";
// A line across the road, which the sample traffic crosses both ways.
const std::string kLine = "320,0,320,360,gate";

std::vector<std::string> split(const std::string& row) {
  std::vector<std::string> fields;
  std::stringstream in(row);
  for (std::string field; std::getline(in, field, ',');)
    fields.push_back(field);
  return fields;
}

// The parts of a CSV row that must not depend on how the frames came:
// frame, line and direction (not time_s, track numbers or utc; the box may
// move by a pixel or two, the stream being compressed again).
std::string crossingKey(const std::string& row) {
  const auto f = split(row);
  return f.size() < 9 ? row : f[0] + "," + f[3] + "," + f[4];
}

// Expects the boxes of two sets of rows (headers included) with the same
// crossings to lie within 3 pixels of each other.
void expectCloseBoxes(const std::vector<std::string>& rows,
                      const std::vector<std::string>& reference) {
  ASSERT_EQ(rows.size(), reference.size());
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto a = split(rows[i]), b = split(reference[i]);
    for (int k = 5; k <= 8; ++k)
      EXPECT_LE(std::abs(std::stoi(a[k]) - std::stoi(b[k])), 3) << rows[i] << " / " << reference[i];
  }
}

std::vector<std::string> crossingKeys(const std::vector<std::string>& rows) {
  std::vector<std::string> keys;
  for (std::size_t i = 1; i < rows.size(); ++i)
    keys.push_back(crossingKey(rows[i]));
  return keys;
}

int countWith(const std::string& text, const std::string& part) {
  int n = 0;
  for (const auto& line : harness::lines(text))
    n += line.find(part) != std::string::npos;
  return n;
}

// traffic_count on the video file: the reference every stream is held to.
struct Reference {
  std::string out;
  std::vector<std::string> rows;
};

const Reference& fileReference() {
  static const Reference reference = [] {
    const std::string csv = support::scratchDir() + "/file.csv";
    const auto outcome = harness::run(
        TRAFFIC_COUNT_PATH, harness::withArgs({kCascade, kVideo, "--line", kLine, "--no-window",
                                               "--threads", "2", "--csv", csv}),
        Seconds(120));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return Reference{outcome.out, harness::lines(support::readFile(csv))};
  }();
  return reference;
}

// Starts traffic_count on `url` with the common options and `extra`.
std::unique_ptr<harness::Program> countStream(const std::string& url,
                                              std::vector<std::string> extra,
                                              std::vector<std::pair<std::string, std::string>> env = {}) {
  harness::LaunchOptions options;
  options.args = {kCascade, url, "--line", kLine, "--no-window", "--threads", "2",
                  "--timeout", "3", "--reconnect-max", "1"};
  options.args.insert(options.args.end(), extra.begin(), extra.end());
  options.env = std::move(env);
  return std::make_unique<harness::Program>(TRAFFIC_COUNT_PATH, options);
}

// Waits until the program has noticed the stream's end `lost` times, then
// ends it with SIGTERM.
harness::Outcome stopAfterLost(harness::Program& program, int lost) {
  EXPECT_TRUE(harness::waitUntil([&] { return countWith(program.err(), ": lost ") >= lost; },
                                 Seconds(60)))
      << program.err();
  ::kill(program.pid(), SIGTERM);
  return program.wait(Seconds(30));
}

TEST(LiveCount, StreamCountsAsTheFileAndSigtermCompletesTheOutputs) {
  const Reference& reference = fileReference();
  ASSERT_GE(reference.rows.size(), 4u) << "the sample traffic crosses the line";
  const std::string dir = support::scratchDir();
  StreamServer server;
  ASSERT_TRUE(server.start(kVideo, testing_live::freePort()));
  auto program = countStream(server.url(), {"--csv", dir + "/live.csv", "--json", dir + "/live.json"});
  ASSERT_TRUE(server.waitDone(60));
  const auto outcome = stopAfterLost(*program, 1);

  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, reference.out);
  const auto rows = harness::lines(support::readFile(dir + "/live.csv"));
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], "frame,time_s,track,line,direction,x,y,width,height,utc");
  EXPECT_EQ(crossingKeys(rows), crossingKeys(reference.rows));
  expectCloseBoxes(rows, reference.rows);
  const std::regex utc(R"(.*,\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (std::size_t i = 1; i < rows.size(); ++i)
    EXPECT_TRUE(std::regex_match(rows[i], utc)) << rows[i];

  const auto json = nlohmann::json::parse(support::readFile(dir + "/live.json"));
  EXPECT_EQ(json["ended"], "stopped");
  EXPECT_EQ(json["frames_processed"], 200);
  EXPECT_EQ(json["video"], server.url());
  EXPECT_EQ(json["live"]["frames_dropped"], 0);
  EXPECT_TRUE(json["live"]["last_frame_utc"].is_string());
  EXPECT_EQ(json["live"]["gaps"]["count"], 0);
  EXPECT_TRUE(json["live"]["gaps"]["current"].is_object()) << "lost at the end of the video";
  // One line for the end of the served video, nothing else.
  EXPECT_EQ(harness::lines(outcome.err).size(), 1u) << outcome.err;
}

TEST(LiveCount, ServerGoneAndBackCountsOnWithoutDoubles) {
  const Reference& reference = fileReference();
  const std::string dir = support::scratchDir();
  const int port = testing_live::freePort();
  // The first server sends frames 0-99 and is gone; a second one answers on
  // the same port two seconds later with frames 100-199.
  StreamServer first, second;
  StreamServer::Options head;
  head.frames = 100;
  ASSERT_TRUE(first.start(kVideo, port, head));
  auto program = countStream(first.url(), {"--csv", dir + "/live.csv", "--json", dir + "/live.json"});
  ASSERT_TRUE(first.waitDone(60));
  ASSERT_TRUE(harness::waitUntil([&] { return countWith(program->err(), ": lost ") == 1; },
                                 Seconds(30)));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  StreamServer::Options tail;
  tail.startSeconds = 100 / 25.0;
  ASSERT_TRUE(second.start(kVideo, port, tail));
  ASSERT_TRUE(second.waitDone(60));
  const auto outcome = stopAfterLost(*program, 2);

  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // One line for the cut, one for the return (with the gap), one for the
  // final end.
  EXPECT_EQ(countWith(outcome.err, ": lost " + first.url()), 2) << outcome.err;
  EXPECT_EQ(countWith(outcome.err, " is back after a gap of "), 1) << outcome.err;
  EXPECT_EQ(harness::lines(outcome.err).size(), 3u) << outcome.err;

  // Every crossing of the file, each once and on the same frame (the frames
  // after the gap go on from 100), except those of vehicles that were on
  // the line when the stream broke off (a crossing is settled a few frames
  // after it is made) or within the few frames a new track needs after it.
  const auto nearTheGap = [](const std::string& key) {
    const int frame = std::stoi(split(key)[0]);
    return frame >= 90 && frame < 110;
  };
  std::vector<std::string> expected = crossingKeys(reference.rows);
  expected.erase(std::remove_if(expected.begin(), expected.end(), nearTheGap), expected.end());
  std::vector<std::string> got = crossingKeys(harness::lines(support::readFile(dir + "/live.csv")));
  got.erase(std::remove_if(got.begin(), got.end(), nearTheGap), got.end());
  EXPECT_EQ(got, expected);
  const auto json = nlohmann::json::parse(support::readFile(dir + "/live.json"));
  EXPECT_EQ(json["frames_processed"], 200);
  ASSERT_EQ(json["live"]["gaps"]["count"], 1);
  const auto& gap = json["live"]["gaps"]["recent"][0];
  EXPECT_GE(gap["seconds"].get<double>(), 2.0);
  EXPECT_LT(gap["seconds"].get<double>(), 10.0);
  EXPECT_LT(gap["start_utc"].get<std::string>(), gap["end_utc"].get<std::string>());
}

TEST(LiveCount, RotatesCompleteFilesOnAFastClock) {
  const Reference& reference = fileReference();
  const std::string dir = support::scratchDir();
  StreamServer server;
  ASSERT_TRUE(server.start(kVideo, testing_live::freePort()));
  // Ten minutes pass every real second: the 8 s video spans 80 minutes
  // from 17:59, so at least two hourly files.
  auto program = countStream(
      server.url(),
      {"--csv", dir + "/counts.csv", "--rotate", "hourly", "--json", dir + "/live.json",
       "--summary-every", "60"},
      {{"QUILLMOR_TEST_CLOCK", "600,2026-12-12T17:59:00Z"}});
  // The summary, rewritten every tenth of a second, is whole whenever read.
  int reads = 0;
  while (program->running() && !server.waitDone(0.05)) {
    const std::string text = support::readFile(dir + "/live.json");
    if (text.empty())
      continue;
    ++reads;
    EXPECT_TRUE(nlohmann::json::accept(text)) << text;
  }
  EXPECT_GT(reads, 10);
  const auto outcome = stopAfterLost(*program, 1);
  EXPECT_EQ(outcome.status, 0) << outcome.err;

  std::vector<std::string> files;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::regex_match(e->d_name, std::regex(R"(counts\.2026-12-12T\d\d\.csv)")))
        files.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 2u);
  EXPECT_EQ(files.front(), "counts.2026-12-12T17.csv");
  std::vector<std::string> keys;
  for (const std::string& name : files) {
    const auto rows = harness::lines(support::readFile(dir + "/" + name));
    ASSERT_FALSE(rows.empty()) << name;
    EXPECT_EQ(rows[0], "frame,time_s,track,line,direction,x,y,width,height,utc") << name;
    const std::string hour = name.substr(7, 13);  // 2026-12-12T18
    for (std::size_t i = 1; i < rows.size(); ++i) {
      EXPECT_EQ(split(rows[i]).back().substr(0, 13), hour) << name << ": " << rows[i];
      keys.push_back(crossingKey(rows[i]));
    }
  }
  EXPECT_EQ(keys, crossingKeys(reference.rows));
  const auto json = nlohmann::json::parse(support::readFile(dir + "/live.json"));
  const auto& period = json["live"]["period"];
  EXPECT_EQ(period["rotation"], "hourly");
  const std::string last = files.back().substr(7, 13);
  EXPECT_EQ(period["start_utc"], last + ":00:00.000Z");
  // The period's totals are those of its file's rows.
  const auto lastRows = harness::lines(support::readFile(dir + "/" + files.back()));
  EXPECT_EQ(period["lines"][0]["in"].get<int>() + period["lines"][0]["out"].get<int>(),
            static_cast<int>(lastRows.size()) - 1);
}

TEST(LiveCount, RefusesWhatItCannotCountInOneLine) {
  const int port = testing_live::freePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/none.ts";
  const std::string dir = support::scratchDir();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string message;
  } cases[] = {
      {{kCascade, url, "--no-retry"}, {}, "cannot open " + url},
      {{kCascade, kVideo, "--rotate", "hourly", "--csv", dir + "/c.csv"}, {}, "--rotate is for live sources"},
      {{kCascade, url, "--rotate", "daily"}, {}, "--rotate needs --csv"},
      {{kCascade, url, "--rotate", "weekly", "--csv", dir + "/c.csv"}, {}, "--rotate"},
      {{kCascade, url, "--timeout", "0"}, {}, "--timeout"},
      {{kCascade, url, "--csv", dir + "/none/c.csv", "--rotate", "hourly"}, {}, dir + "/none/c."},
      {{kCascade, url}, {{"QUILLMOR_TEST_CLOCK", "fast"}}, "QUILLMOR_TEST_CLOCK"},
  };
  for (const Case& c : cases) {
    harness::LaunchOptions options;
    options.args = c.args;
    options.args.push_back("--no-window");
    options.env = c.env;
    const auto outcome = harness::run(TRAFFIC_COUNT_PATH, options, Seconds(20));
    EXPECT_EQ(outcome.status, 1) << c.message << "\n" << outcome.err;
    EXPECT_EQ(harness::lines(outcome.err).size(), 1u) << outcome.err;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
}

} // namespace
