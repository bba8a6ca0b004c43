// traffic_count on live streams, end to end: the real program counting the
// synthetic two-way traffic video served by Debian's ffmpeg over HTTP on
// 127.0.0.1, cut off and served again, stopped by SIGTERM, rolling its CSV
// on a clock run fast, and refusing what it cannot count. Its counts are held
// against the video's truth file.
#include "stream_server.h"
#include "test_support.h"
#include "window_harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using harness::Seconds;
using testing_live::StreamServer;

const std::string kCascade = support::samplePath("cars.xml");
const std::string kVideo = support::samplePath("traffic_twoway.avi");
const std::string kHeader = "frame,time_s,track,line,direction,x,y,width,height,class,speed_kmh,length_m,utc";
constexpr double kFps = 25;

// The streams are served at half their frame rate, so that the count keeps
// up (and drops nothing) even on a machine busy with other work.
StreamServer::Options served() {
  StreamServer::Options options;
  options.rate = 0.5;
  return options;
}

int countWith(const std::string& text, const std::string& part) {
  int n = 0;
  for (const auto& line : harness::lines(text))
    n += line.find(part) != std::string::npos;
  return n;
}

const support::TrafficTruth& truth() {
  static const support::TrafficTruth t = support::readTrafficTruth("traffic_twoway");
  return t;
}

// The crossings of a CSV file's rows.
std::vector<support::CountRow> crossingsIn(const std::string& path) {
  return support::readCountRows(support::readFile(path));
}

// Expects `found` to be the true crossings except those whose frame
// `skip` says may be missed, one to one, each on its true frame or next to
// it.
void expectTrueCrossings(const std::vector<support::CountRow>& found,
                         const std::function<bool(long long)>& skip = [](long long) { return false; }) {
  std::vector<support::CountRow> expected;
  for (const support::CountRow& c : truth().crossings)
    if (!skip(c.frame))
      expected.push_back(c);
  std::vector<support::CountRow> got;
  for (const support::CountRow& c : found)
    if (!skip(c.frame))
      got.push_back(c);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].line, expected[i].line) << "crossing " << i;
    EXPECT_EQ(got[i].direction, expected[i].direction) << "crossing " << i;
    EXPECT_LE(std::abs(got[i].frame - expected[i].frame), 1)
        << "crossing " << i << " at " << got[i].frame << ", truth " << expected[i].frame;
  }
}

// Starts traffic_count on `url` with the truth's lines, the common options
// and `extra`.
std::unique_ptr<harness::Program> countStream(
    const std::string& url, std::vector<std::string> extra,
    std::vector<std::pair<std::string, std::string>> env = {}) {
  harness::LaunchOptions options;
  options.args = {kCascade, url, "--no-window", "--threads", "2", "--timeout", "3",
                  "--reconnect-max", "1"};
  options.args.insert(options.args.end(), truth().lineArgs.begin(), truth().lineArgs.end());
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

std::string withoutTracksLine(const std::string& out) {
  return out.substr(0, out.find("tracks: "));
}

TEST(LiveCount, StreamCountsTheTruthAndSigtermCompletesTheOutputs) {
  const std::string dir = support::scratchDir();
  StreamServer server;
  ASSERT_TRUE(server.start(kVideo, testing_live::freePort(), served()));
  auto program = countStream(server.url(), {"--csv", dir + "/live.csv", "--json", dir + "/live.json"});
  ASSERT_TRUE(server.waitDone(60));
  const auto outcome = stopAfterLost(*program, 1);

  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(withoutTracksLine(outcome.out), truth().totalsText());
  EXPECT_EQ(harness::lines(support::readFile(dir + "/live.csv")).at(0), kHeader);
  const auto rows = crossingsIn(dir + "/live.csv");
  expectTrueCrossings(rows);
  const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (const auto& row : rows)
    EXPECT_TRUE(std::regex_match(row.utc, utc)) << row.utc;

  const auto json = nlohmann::json::parse(support::readFile(dir + "/live.json"));
  EXPECT_EQ(json["ended"], "stopped");
  EXPECT_EQ(json["frames_processed"], 260);
  EXPECT_EQ(json["video"], server.url());
  EXPECT_EQ(json["live"]["frames_dropped"], 0);
  EXPECT_TRUE(json["live"]["last_frame_utc"].is_string());
  EXPECT_EQ(json["live"]["gaps"]["count"], 0);
  EXPECT_TRUE(json["live"]["gaps"]["current"].is_object()) << "lost at the end of the video";
  // One line for the end of the served video and one for the view's state
  // it leaves (no signal), nothing else.
  EXPECT_EQ(harness::lines(outcome.err).size(), 2u) << outcome.err;
  EXPECT_EQ(countWith(outcome.err, ": view no signal from "), 1) << outcome.err;
}

TEST(LiveCount, ServerGoneAndBackCountsOnWithoutDoubles) {
  const std::string dir = support::scratchDir();
  const int port = testing_live::freePort();
  // The first server sends frames 0-174 and is gone; a second one answers
  // on the same port two seconds later with frames 175 to the end.
  const int cut = 175;
  StreamServer first, second;
  StreamServer::Options head = served();
  head.frames = cut;
  ASSERT_TRUE(first.start(kVideo, port, head));
  auto program = countStream(first.url(), {"--csv", dir + "/live.csv", "--json", dir + "/live.json"});
  ASSERT_TRUE(first.waitDone(60));
  ASSERT_TRUE(harness::waitUntil([&] { return countWith(program->err(), ": lost ") == 1; },
                                 Seconds(30)));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  StreamServer::Options tail = served();
  tail.startSeconds = cut / kFps;
  ASSERT_TRUE(second.start(kVideo, port, tail));
  ASSERT_TRUE(second.waitDone(60));
  const auto outcome = stopAfterLost(*program, 2);

  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // One line for the cut, one for the return (with the gap), one for the
  // final end; and the view's state each time: no signal, ok, no signal.
  EXPECT_EQ(countWith(outcome.err, ": lost " + first.url()), 2) << outcome.err;
  EXPECT_EQ(countWith(outcome.err, " is back after a gap of "), 1) << outcome.err;
  EXPECT_EQ(countWith(outcome.err, ": view no signal from "), 2) << outcome.err;
  EXPECT_EQ(countWith(outcome.err, ": view ok from "), 1) << outcome.err;
  EXPECT_EQ(harness::lines(outcome.err).size(), 6u) << outcome.err;

  // Every true crossing, each once and on its frame (the frames after the
  // gap go on from the cut), except any of a vehicle on a line when the
  // stream broke off (a crossing is settled a few frames after it is made)
  // or within the few frames a new track needs after it; the cut is placed
  // where the truth has none.
  const auto nearTheGap = [&](long long frame) { return frame >= cut - 10 && frame < cut + 10; };
  for (const auto& c : truth().crossings)
    ASSERT_FALSE(nearTheGap(c.frame)) << "the cut must fall between crossings";
  expectTrueCrossings(crossingsIn(dir + "/live.csv"), nearTheGap);
  EXPECT_EQ(withoutTracksLine(outcome.out), truth().totalsText());
  const auto json = nlohmann::json::parse(support::readFile(dir + "/live.json"));
  EXPECT_EQ(json["frames_processed"], 260);
  ASSERT_EQ(json["live"]["gaps"]["count"], 1);
  const auto& gap = json["live"]["gaps"]["recent"][0];
  EXPECT_GE(gap["seconds"].get<double>(), 2.0);
  EXPECT_LT(gap["seconds"].get<double>(), 10.0);
  EXPECT_LT(gap["start_utc"].get<std::string>(), gap["end_utc"].get<std::string>());
}

TEST(LiveCount, RotatesCompleteFilesOnAFastClock) {
  const std::string dir = support::scratchDir();
  StreamServer server;
  ASSERT_TRUE(server.start(kVideo, testing_live::freePort(), served()));
  // Ten minutes pass every real second: the video, served in 21 s, spans
  // 210 minutes from 17:30, so several hourly files, the first made when
  // counting starts, once the stream has answered (within 3 s: by 18:00).
  // One more line, where nothing passes, has a name that is not UTF-8 (a
  // file name in Latin-1): the summaries are written all the same.
  auto program = countStream(
      server.url(),
      {"--csv", dir + "/counts.csv", "--rotate", "hourly", "--json", dir + "/live.json",
       "--summary-every", "60", "--line", "0,0,2,2,caf\xe9", "--intervals", dir + "/intervals.csv"},
      {{"QUILLMOR_TEST_CLOCK", "600,2026-12-12T17:30:00Z"}});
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
  ASSERT_GE(files.size(), 3u);
  EXPECT_EQ(files.front(), "counts.2026-12-12T17.csv");
  std::vector<support::CountRow> rows;
  for (const std::string& name : files) {
    EXPECT_EQ(harness::lines(support::readFile(dir + "/" + name)).at(0), kHeader) << name;
    const std::string hour = name.substr(7, 13);  // 2026-12-12T18
    for (const auto& row : crossingsIn(dir + "/" + name)) {
      EXPECT_EQ(row.utc.substr(0, 13), hour) << name << ": frame " << row.frame;
      rows.push_back(row);
    }
  }
  expectTrueCrossings(rows);
  const auto json = nlohmann::json::parse(support::readFile(dir + "/live.json"));
  EXPECT_EQ(json["lines"].back()["name"], "caf\xef\xbf\xbd");
  const auto& period = json["live"]["period"];
  EXPECT_EQ(period["rotation"], "hourly");
  EXPECT_EQ(period["start_utc"], files.back().substr(7, 13) + ":00:00.000Z");
  // The period's totals are those of its file's rows.
  const auto lastRows = harness::lines(support::readFile(dir + "/" + files.back()));
  int periodCrossings = 0;
  for (const auto& line : period["lines"]) {
    periodCrossings += line["in"].get<int>() + line["out"].get<int>();
    // All of them of the cascade's one class.
    int ofClasses = 0;
    for (const auto& [label, totals] : line["classes"].items()) {
      EXPECT_EQ(label, "cars");
      ofClasses += totals["in"].get<int>() + totals["out"].get<int>();
    }
    EXPECT_EQ(ofClasses, line["in"].get<int>() + line["out"].get<int>());
  }
  EXPECT_EQ(periodCrossings, static_cast<int>(lastRows.size()) - 1);

  // The interval table per hour beside them: together, every crossing once.
  int tabled = 0;
  for (const std::string& name : files) {
    const std::string table = dir + "/intervals." + name.substr(7);
    const auto tableRows = harness::lines(support::readFile(table));
    ASSERT_FALSE(tableRows.empty()) << table;
    EXPECT_EQ(tableRows[0], "start_s,end_s,line,direction,class,count,mean_kmh,p85_kmh,quality,state");
    for (std::size_t i = 1; i < tableRows.size(); ++i) {
      std::vector<std::string> f;
      std::stringstream in(tableRows[i]);
      for (std::string field; std::getline(in, field, ',');)
        f.push_back(field);
      if (f.size() > 5 && f[4] == "all" && (f[3] == "in" || f[3] == "out"))
        tabled += std::stoi(f[5]);
    }
  }
  EXPECT_EQ(tabled, static_cast<int>(rows.size()));
}

TEST(LiveCount, RefusesWhatItCannotCountInOneLine) {
  const int port = testing_live::freePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/none.ts";
  // The outputs are named in a folder of their own (the programs' own
  // output is kept beside it), which the refused runs must leave empty.
  const std::string dir = support::scratchDir() + "/files";
  std::filesystem::create_directory(dir);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string message;
  } cases[] = {
      {{kCascade, url, "--no-retry", "--csv", dir + "/c.csv", "--json", dir + "/s.json"}, {}, "cannot open " + url},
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
    // Outputs are made only when counting starts.
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << c.message;
  }
}

} // namespace
