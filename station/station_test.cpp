// The station counting a camera (the junction scene as a file) in one
// process: every crossing of the truth in the database and the API, the
// camera's own files, a live picture, and a clean end on the stop flag.
#include "station.h"

#include "live_clock.h"
#include "pg_schema.h"
#include "postgres_server.h"
#include "process.h"
#include "stream_server.h"
#include "test_support.h"
#include "utc.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(Station, CountsACameraIntoTheDatabaseAndServesIt) {
  const std::string dir = support::scratchDir();
  const auto truth = nlohmann::json::parse(support::readFile(support::samplePath("junction_turns.truth.json")));
  std::string lines;
  for (const auto& line : truth["lines"])
    lines += (lines.empty() ? "\"" : ", \"") + line.get<std::string>() + "\"";
  const std::string text = "[station]\ndata = \"" + dir + "/data\"\n\n[[camera]]\nname = \"junction\"\n"
                           "source = \"" + support::samplePath("junction_turns.avi") + "\"\n"
                           "detector = \"motion\"\nlines = [" + lines + "]\n";
  station::StationConfig config;
  std::vector<std::string> problems = station::parseStationConfig(text, dir + "/station.toml", config);
  ASSERT_TRUE(problems.empty()) << problems.front();
  auto cameras = station::cameraOptions(config, problems);
  ASSERT_TRUE(problems.empty()) << problems.front();

  std::ostringstream log;
  station::Station site(config, std::move(cameras), log);
  std::string error;
  station::WebSettings web;
  web.port = 0;
  ASSERT_TRUE(site.start(error, web)) << error;
  httplib::Client client("127.0.0.1", site.port());
  // The video comes to its end: the camera has ended.
  ASSERT_TRUE(support::waitUntil([&] {
    auto r = client.Get("/api/cameras");
    return r && r->status == 200 && nlohmann::json::parse(r->body)[0]["state"] == "ended";
  }, support::Seconds(60))) << log.str();

  std::atomic<bool> stop{true};
  // Everything committed once the station has stopped.
  const auto counts = client.Get("/api/counts?camera=junction&from=0&interval=86400");
  ASSERT_TRUE(counts);
  EXPECT_EQ(site.run(stop), 0) << log.str();
  EXPECT_EQ(log.str(), "");

  auto reader = station::CrossingReader::open(dir + "/data/station.db", error);
  ASSERT_TRUE(reader) << error;
  std::vector<station::CountBin> bins;
  ASSERT_TRUE(reader->counts("junction", 0, INT64_MAX / 2, 86400, bins, error)) << error;
  std::map<std::string, std::pair<int, int>> totals;
  for (const auto& b : bins)
    (b.direction == "in" ? totals[b.line].first : totals[b.line].second) += static_cast<int>(b.count);
  for (const auto& [line, t] : truth["totals"].items()) {
    EXPECT_EQ(totals[line].first, t["in"].get<int>()) << line;
    EXPECT_EQ(totals[line].second, t["out"].get<int>()) << line;
  }
  EXPECT_EQ(reader->integrity(), "ok");
  // The camera's own files, as traffic_count writes them.
  EXPECT_TRUE(std::filesystem::exists(dir + "/data/junction/crossings.csv"));
  const auto summary = nlohmann::json::parse(support::readFile(dir + "/data/junction/summary.json"));
  EXPECT_EQ(summary["ended"], "end");
}

TEST(Station, RefusesCameraSettingsTrafficCountWouldRefuseEachUnderItsKey) {
  const std::string video = support::samplePath("traffic_stop.avi");
  const std::string text =
      "[station]\ndata = \"d\"\n[[camera]]\nname = \"a\"\nsource = \"" + video +
      "\"\nhistory = 0\nconfirm = 0\n[[camera]]\nname = \"b\"\nsource = \"" + video +
      "\"\nlines = [\"0,1,2,3\", \"320,0,320\"]\nzones = \"1,2,3,4,5\"\n"
      "[[camera]]\nname = \"d\"\nsource = \"rtsp://10.0.0.5/live\"\nstart = \"2026-12-12T08:00:00Z\"\n";
  station::StationConfig config;
  std::vector<std::string> problems = station::parseStationConfig(text, "/s/station.toml", config);
  ASSERT_TRUE(problems.empty()) << problems.front();
  EXPECT_TRUE(station::cameraOptions(config, problems).empty());
  // Every key at fault, not only the first the parser meets.
  const std::vector<std::string> expected{
      "camera 1 (\"a\"): key \"confirm\": Value 0 not in range 1 to 1000",
      "camera 1 (\"a\"): key \"history\": Value 0 not in range 1 to 1000000",
      "camera 2 (\"b\"): key \"lines\": \"320,0,320\": expected X1,Y1,X2,Y2",
      "camera 2 (\"b\"): key \"zones\": \"1,2,3,4,5\": an odd number of coordinates",
      // A live source is timed by its frames' arrival, never by a start.
      "camera 3 (\"d\"): key \"start\": only a video file has a start; the frames of "
      "\"rtsp://10.0.0.5/live\" are timed as they arrive"};
  ASSERT_EQ(problems.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(problems[i].rfind(expected[i], 0), 0u) << problems[i];
}

// Every camera's lines follow a small bump of its view unless its table
// says follow_view = false; a value that is not true or false is refused.
TEST(Station, CamerasFollowTheirViewUnlessTurnedOff) {
  const std::string video = support::samplePath("traffic_stop.avi");
  std::string text = "[station]\ndata = \"d\"\n";
  for (const char* follow : {"", "follow_view = false\n", "follow_view = true\n"})
    text += "[[camera]]\nname = \"c" + std::to_string(text.size()) + "\"\nsource = \"" + video + "\"\n" + follow;
  station::StationConfig config;
  std::vector<std::string> problems = station::parseStationConfig(text, "/s/station.toml", config);
  ASSERT_TRUE(problems.empty()) << problems.front();
  const auto cameras = station::cameraOptions(config, problems);
  ASSERT_TRUE(problems.empty()) << problems.front();
  ASSERT_EQ(cameras.size(), 3u);
  EXPECT_TRUE(cameras[0].followView);
  EXPECT_FALSE(cameras[1].followView);
  EXPECT_TRUE(cameras[2].followView);
  EXPECT_EQ(cameras[0].followMax_px, 40);

  problems = station::parseStationConfig("[station]\ndata = \"d\"\n[[camera]]\nname = \"a\"\nsource = \"" +
                                             video + "\"\nfollow_view = \"no\"\n",
                                         "/s/station.toml", config);
  EXPECT_EQ(problems, std::vector<std::string>{"camera 1 (\"a\"): key \"follow_view\": must be true or false"});
}

// A station on the configuration file at `path`, serving on a free port;
// null with the first problem in `error`.
std::unique_ptr<station::Station> startStation(const std::string& path, std::ostream& log,
                                               std::string& error) {
  station::StationConfig config;
  std::vector<std::string> problems = station::readStationConfig(path, config);
  auto cameras = station::cameraOptions(config, problems);
  if (!problems.empty()) {
    error = problems.front();
    return nullptr;
  }
  auto site = std::make_unique<station::Station>(config, std::move(cameras), log);
  station::WebSettings web;
  web.port = 0;
  return site->start(error, web) ? std::move(site) : nullptr;
}

// Each crossing of `camera` in the database by frame, track, line and
// direction, with its time in milliseconds since 1970.
std::map<std::string, std::int64_t> databaseTimes(const std::string& file, const std::string& camera) {
  std::string error;
  auto reader = station::CrossingReader::open(file, error);
  EXPECT_TRUE(reader) << error;
  std::map<std::string, std::int64_t> times;
  if (!reader)
    return times;
  EXPECT_TRUE(reader->crossings(camera, 0, INT64_MAX / 2, 0, [&](const station::CrossingRecord& r) {
    times[std::to_string(r.frame) + " " + std::to_string(r.track) + " " + r.line + " " +
          (r.in ? "in" : "out")] = r.utcMs;
  }, error)) << error;
  return times;
}

std::string rowKey(const support::CountRow& row) {
  return std::to_string(row.frame) + " " + std::to_string(row.track) + " " + row.line + " " + row.direction;
}

TEST(Station, CrossingsOfAVideoFileAreTimedOnItsTimelineFromItsStart) {
  // The road seen from the mast, calibrated (so each crossing is handed
  // over only once its speed is measured, the last ones as the video ends),
  // counted far faster than it was filmed: by two cameras, one told when
  // its first frame was taken, one timed from the run's start.
  const std::string dir = support::scratchDir();
  const auto truth = nlohmann::json::parse(support::readFile(support::samplePath("mast_road.truth.json")));
  std::string camera = "source = \"" + support::samplePath("mast_road.avi") + "\"\ndetector = \"motion\"\n"
                       "calibration = \"" + support::samplePath("mast_road.calibration.txt") + "\"\n" +
                       "lines = [\"" + truth["lines"][0].get<std::string>() + "\"]\n";
  support::writeFile(dir + "/station.toml", "[station]\ndata = \"data\"\n[[camera]]\nname = \"started\"\n" +
                                               camera + "start = \"2026-12-12T09:00:00.250+01:00\"\n"
                                               "[[camera]]\nname = \"unstarted\"\n" + camera);
  const auto msNow = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
  };
  std::ostringstream log;
  std::string error;
  const std::int64_t before = msNow();
  const auto site = startStation(dir + "/station.toml", log, error);
  ASSERT_TRUE(site) << error;
  ASSERT_TRUE(support::waitUntil([&] {
    const auto all = site->cameras();
    return all[0].state == "ended" && all[1].state == "ended";
  }, support::Seconds(120))) << log.str();
  const std::int64_t after = msNow();
  std::atomic<bool> stop{true};
  ASSERT_EQ(site->run(stop), 0) << log.str();

  for (const std::string name : {"started", "unstarted"}) {
    const auto rows = support::readCountRows(support::readFile(dir + "/data/" + name + "/crossings.csv"));
    const auto times = databaseTimes(dir + "/data/station.db", name);
    ASSERT_EQ(rows.size(), truth["crossings"].size()) << name;
    ASSERT_EQ(times.size(), rows.size()) << name;
    const std::int64_t start = times.at(rowKey(rows[0])) - std::llround(rows[0].time * 1000);
    if (name == "started")
      EXPECT_EQ(start, 1797062400250) << "2026-12-12T08:00:00.250Z";
    else
      EXPECT_TRUE(start >= before && start <= after) << start << " not in " << before << ".." << after;
    // Every crossing at its frame's time on the video's timeline, however
    // late it was handed over.
    for (const auto& row : rows)
      EXPECT_EQ(times.at(rowKey(row)), start + std::llround(row.time * 1000)) << name << " " << rowKey(row);
  }
}

// A camera's view health from its run to the page, the metrics and the
// API: the dusk scene, counted from a known start, ends ok again since the
// dark state's end on the video's timeline, as its summary says; its one
// 15-minute bin has the quality the run's history gives, in the database
// and with its counts.
TEST(Station, TheViewsHealthOfACameraIsShownOnItsTimeline) {
  const std::string dir = support::scratchDir();
  const auto truth = nlohmann::json::parse(support::readFile(support::samplePath("health_dusk.truth.json")));
  support::writeFile(dir + "/station.toml",
                     "[station]\ndata = \"data\"\n[[camera]]\nname = \"dusk\"\nsource = \"" +
                         support::samplePath("health_dusk.avi") + "\"\ndetector = \"motion\"\n"
                         "start = \"2026-12-13T08:00:00Z\"\nlines = [\"" +
                         truth["lines"][0].get<std::string>() + "\"]\n");
  std::ostringstream log;
  std::string error;
  const auto site = startStation(dir + "/station.toml", log, error);
  ASSERT_TRUE(site) << error;
  httplib::Client client("127.0.0.1", site->port());
  ASSERT_TRUE(support::waitUntil([&] { return site->cameras()[0].state == "ended"; },
                                 support::Seconds(120))) << log.str();
  const auto cameras = client.Get("/api/cameras");
  const auto metrics = client.Get("/metrics");
  // The bin is written as the run ends, and committed soon after.
  nlohmann::json answer;
  EXPECT_TRUE(support::waitUntil([&] {
    const auto r = client.Get("/api/counts?camera=dusk&from=2026-12-13T08:00:00Z&to=2026-12-13T09:00:00Z");
    answer = r && r->status == 200 ? nlohmann::json::parse(r->body) : nlohmann::json();
    return answer.is_object() && !answer["quality"].empty();
  }));
  std::atomic<bool> stop{true};
  ASSERT_EQ(site->run(stop), 0) << log.str();
  ASSERT_TRUE(cameras && metrics);

  const auto summary = nlohmann::json::parse(support::readFile(dir + "/data/dusk/summary.json"));
  const auto& history = summary["health"]["history"];
  ASSERT_EQ(history.size(), 3u) << summary["health"].dump();
  ASSERT_EQ(history[1]["state"], "dark");
  const nlohmann::json health = nlohmann::json::parse(cameras->body)[0]["health"];
  EXPECT_EQ(health["state"], "ok") << health.dump();
  // 2026-12-13T08:00:00Z is 1797148800 s.
  EXPECT_EQ(health["since_utc"],
            runtime::utcText(1797148800000 + std::llround(history[2]["start_s"].get<double>() * 1000)));
  EXPECT_GT(health["measured"]["brightness"].get<double>(), summary["parameters"]["health"]["dark_below"]);
  EXPECT_NE(metrics->body.find("quillmor_camera_health{camera=\"dusk\",state=\"ok\"} 1\n"), std::string::npos)
      << metrics->body;
  EXPECT_NE(metrics->body.find("quillmor_camera_health{camera=\"dusk\",state=\"dark\"} 0\n"), std::string::npos);

  const double seen = history[2]["end_s"].get<double>() - history[0]["start_s"].get<double>();
  const double ok = seen - (history[1]["end_s"].get<double>() - history[1]["start_s"].get<double>());
  ASSERT_EQ(answer["quality"].size(), 1u) << answer.dump();
  EXPECT_EQ(answer["quality"][0]["start"], "2026-12-13T08:00:00.000Z");
  EXPECT_EQ(answer["quality"][0]["state"], "dark");
  EXPECT_NEAR(answer["quality"][0]["quality"].get<double>(), ok / seen, 0.002);
  for (const auto& bin : answer["bins"]) {
    EXPECT_EQ(bin["state"], "dark");
    EXPECT_EQ(bin["quality"], answer["quality"][0]["quality"]);
  }
}

// The line editor holds lines to the rule of the command line and the file.
TEST(Station, TheEditorRefusesLinesTheCommandLineWouldRefuse) {
  const std::string text = "[station]\ndata = \"d\"\n[[camera]]\nname = \"cam\"\nsource = \"" +
                           support::samplePath("traffic_stop.avi") + "\"\n";
  station::StationConfig config;
  std::vector<std::string> problems = station::parseStationConfig(text, "/s/station.toml", config);
  auto cameras = station::cameraOptions(config, problems);
  ASSERT_TRUE(problems.empty()) << problems.front();
  std::ostringstream log;
  station::Station site(config, std::move(cameras), log);
  const struct {
    std::vector<counting::CountingLine> lines;
    std::string says;
  } cases[] = {
      {{{"a", {0, 0}, {9, 9}}, {"a", {9, 0}, {0, 9}}}, "another line is named \"a\""},
      {{{"far", {1e300, 0}, {-1e300, 180}}}, "is more than 100000 pixels"},
      {{{"bell\a", {0, 0}, {9, 9}}}, "the name holds a control character"},
  };
  bool fileRefused = false;
  for (const auto& c : cases) {
    const std::string said = site.setLines("cam", c.lines, fileRefused);
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
  }
  EXPECT_EQ(site.setLines("cam", {{"gate", {0, 180}, {640, 180}}}, fileRefused), "");
}

// Crossings in the database per line and direction.
std::map<std::string, std::pair<int, int>> databaseTotals(const std::string& file) {
  std::string error;
  auto reader = station::CrossingReader::open(file, error);
  EXPECT_TRUE(reader) << error;
  std::map<std::string, std::pair<int, int>> totals;
  if (!reader)
    return totals;
  EXPECT_TRUE(reader->crossings("junction", 0, INT64_MAX / 2, 0, [&](const station::CrossingRecord& r) {
    ++(r.in ? totals[r.line].first : totals[r.line].second);
  }, error)) << error;
  return totals;
}

TEST(Station, LinesChangedOnTheRunningCameraCountFromTheNextFrameAndStayInTheFile) {
  // The junction served as a live stream at its own pace. The camera starts
  // with the north line alone; before the first vehicle reaches a line the
  // page's editor gives it all four; later a re-read configuration without
  // the west line retires that one between two of its crossings.
  const std::string dir = support::scratchDir();
  const auto truth = nlohmann::json::parse(support::readFile(support::samplePath("junction_turns.truth.json")));
  const std::vector<std::string> all = truth["lines"].get<std::vector<std::string>>();
  testing_live::StreamServer stream;
  ASSERT_TRUE(stream.start(support::samplePath("junction_turns.avi"), testing_live::freePort()));
  const std::string token = "line-editor-token";
  const std::string path = dir + "/station.toml";
  const std::string head = "# The test site.\n[station]\ndata = \"data\"\ntoken = \"" + token +
                           "\"\n\n[[camera]]  # the junction\nname = \"junction\"\nsource = \"" +
                           stream.url() + "\"\ndetector = \"motion\"\nno_retry = true\n";
  {
    std::ofstream(path) << head << "lines = [\"" << all[0] << "\"]  # north only\n";
  }
  std::ostringstream log;
  std::string error;
  const auto site = startStation(path, log, error);
  ASSERT_TRUE(site) << error;
  httplib::Client client("127.0.0.1", site->port());
  client.set_bearer_token_auth(token);
  const auto frames = [&]() -> long long {
    auto r = client.Get("/api/cameras");
    if (!r || r->status != 200)
      return -1;
    const auto cameraJson = nlohmann::json::parse(r->body)[0];
    return cameraJson["state"] == "counting" ? cameraJson["frames"].get<long long>() : -1;
  };
  ASSERT_TRUE(support::waitUntil([&] { return frames() > 0; }, support::Seconds(30))) << log.str();

  nlohmann::json body = {{"lines", all}};
  auto saved = client.Post("/api/cameras/junction/lines", {{"X-Quillmor-Token", token}}, body.dump(),
                           "application/json");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  const long long changedAt = frames();
  ASSERT_LT(changedAt, 90) << "the machine is too slow for this test: the lines changed after frame "
                           << changedAt << ", when the first vehicle is near a line";
  // The file has the four lines and everything else as it was.
  EXPECT_EQ(support::readFile(path), head + "lines = [\"" + all[0] + "\", \"" + all[1] + "\", \"" +
                                         all[2] + "\", \"" + all[3] + "\"]  # north only\n");

  // Between the west line's crossings at frames 307 and 368.
  ASSERT_TRUE(support::waitUntil([&] { return frames() >= 325; }, support::Seconds(40))) << log.str();
  {
    std::ofstream(path) << head << "lines = [\"" << all[0] << "\", \"" << all[1] << "\", \"" << all[2]
                        << "\"]\n";
  }
  site->reload();
  const long long retiredAt = frames();
  ASSERT_LT(retiredAt, 360) << "the machine is too slow for this test: west retired at frame " << retiredAt;

  ASSERT_TRUE(support::waitUntil([&] {
    auto r = client.Get("/api/cameras");
    return r && r->status == 200 && nlohmann::json::parse(r->body)[0]["state"] == "ended";
  }, support::Seconds(60))) << log.str();
  std::atomic<bool> stop{true};
  EXPECT_EQ(site->run(stop), 0) << log.str();

  std::map<std::string, std::pair<int, int>> expected;
  for (const auto& c : truth["crossings"])
    if (c["line"] != "west" || c["frame"].get<int>() < 325)
      ++(c["direction"] == "in" ? expected[c["line"]].first : expected[c["line"]].second);
  EXPECT_EQ(databaseTotals(dir + "/data/station.db"), expected);
  // Each crossing at its frame's arrival, as the camera's CSV has it.
  std::vector<support::CountRow> rows;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/data/junction"))
    if (entry.path().filename().string().rfind("crossings.", 0) == 0)
      for (const auto& row : support::readCountRows(support::readFile(entry.path().string())))
        rows.push_back(row);
  const auto times = databaseTimes(dir + "/data/station.db", "junction");
  ASSERT_EQ(times.size(), rows.size());
  for (const auto& row : rows) {
    const auto arrival = live::parseUtc(row.utc);
    ASSERT_TRUE(arrival) << row.utc;
    EXPECT_EQ(times.at(rowKey(row)),
              std::chrono::duration_cast<std::chrono::milliseconds>(arrival->time_since_epoch()).count())
        << rowKey(row);
  }
  const auto summary = nlohmann::json::parse(support::readFile(dir + "/data/junction/summary.json"));
  ASSERT_EQ(summary["lines"].size(), 4u);
  EXPECT_EQ(summary["lines"][3]["name"], "west");
  EXPECT_EQ(summary["lines"][3].value("retired", false), true);
  EXPECT_NE(log.str().find("camera junction: counting on the lines north, east, south, west from the next frame"),
            std::string::npos) << log.str();
  EXPECT_NE(log.str().find("camera junction: lines re-read"), std::string::npos) << log.str();
}

// The station goes by the clock it is given: a camera's state and a video
// file's default start (its crossings' times) by that clock, not the
// machine's.
TEST(Station, GoesByTheClockItIsGiven) {
  const std::string dir = support::scratchDir();
  support::writeFile(dir + "/station.toml", "[station]\ndata = \"data\"\n[[camera]]\nname = \"file\"\n"
                     "source = \"" + support::samplePath("junction_turns.avi") +
                     "\"\ndetector = \"motion\"\n");
  station::StationConfig config;
  std::vector<std::string> problems = station::readStationConfig(dir + "/station.toml", config);
  auto cameras = station::cameraOptions(config, problems);
  ASSERT_TRUE(problems.empty()) << problems.front();
  const auto start = live::parseUtc("2026-12-12T17:59:00Z");
  ASSERT_TRUE(start);
  std::ostringstream log;
  station::Station site(config, std::move(cameras), log, live::Clock(1, *start));
  std::string error;
  station::WebSettings web;
  web.port = 0;
  ASSERT_TRUE(site.start(error, web)) << error;
  httplib::Client client("127.0.0.1", site.port());
  nlohmann::json shown;
  ASSERT_TRUE(support::waitUntil([&] {
    const auto r = client.Get("/api/cameras");
    shown = r && r->status == 200 ? nlohmann::json::parse(r->body)[0] : nlohmann::json::object();
    return shown.value("state", "") == "ended";
  }, support::Seconds(60))) << log.str();
  EXPECT_EQ(shown["since_utc"].get<std::string>().rfind("2026-12-12T17:5", 0), 0u) << shown.dump();
  std::atomic<bool> stop{true};
  EXPECT_EQ(site.run(stop), 0) << log.str();
  const auto times = databaseTimes(dir + "/data/station.db", "file");
  ASSERT_FALSE(times.empty());
  const std::int64_t from = std::chrono::duration_cast<std::chrono::milliseconds>(start->time_since_epoch()).count();
  for (const auto& [key, ms] : times) {
    EXPECT_GE(ms, from) << key;
    EXPECT_LT(ms, from + 3600000) << key;
  }
}

// A stream that goes away shows as "reconnecting" at once: the camera's run
// tells the station, so the page need not wait for a summary file (this
// camera's would be rewritten only once an hour).
TEST(Station, ACameraWhoseStreamIsLostShowsReconnectingAtOnce) {
  const std::string dir = support::scratchDir();
  testing_live::StreamServer stream;
  ASSERT_TRUE(stream.start(support::samplePath("junction_turns.avi"), testing_live::freePort()));
  support::writeFile(dir + "/station.toml", "[station]\ndata = \"data\"\n[[camera]]\nname = \"street\"\n"
                     "source = \"" + stream.url() + "\"\ndetector = \"motion\"\nsummary_every = 3600\n");
  std::ostringstream log;
  std::string error;
  const auto site = startStation(dir + "/station.toml", log, error);
  ASSERT_TRUE(site) << error;
  httplib::Client client("127.0.0.1", site->port());
  nlohmann::json shown;
  const auto shows = [&](const std::string& state) {
    const auto r = client.Get("/api/cameras");
    shown = r && r->status == 200 ? nlohmann::json::parse(r->body)[0] : nlohmann::json::object();
    return shown.value("state", "") == state;
  };
  ASSERT_TRUE(support::waitUntil([&] { return shows("counting") && shown["frames"] > 50; },
                                 support::Seconds(30))) << log.str();
  const std::string countingSince = shown["since_utc"];
  stream.kill();
  ASSERT_TRUE(support::waitUntil([&] { return shows("reconnecting"); }, support::Seconds(20)))
      << shown.dump() << log.str();
  // Since the last frame, which came after the camera began counting.
  EXPECT_GT(shown["since_utc"].get<std::string>(), countingSince);
  std::atomic<bool> stop{true};
  EXPECT_EQ(site->run(stop), 0) << log.str();
}

// A station on the configuration at `path` whose one camera never
// delivers (so it stays ready for new lines); posts `lines` for it and
// answers the status and the body, or a line saying what failed first.
std::pair<int, std::string> postLines(const std::string& path, const std::string& token,
                                      const std::vector<std::string>& lines) {
  std::ostringstream log;
  std::string error;
  const auto site = startStation(path, log, error);
  if (!site)
    return {0, error};
  httplib::Client client("127.0.0.1", site->port());
  client.set_bearer_token_auth(token);
  auto r = client.Post("/api/cameras/door/lines", {{"X-Quillmor-Token", token}},
                       nlohmann::json({{"lines", lines}}).dump(), "application/json");
  std::atomic<bool> stop{true};
  site->run(stop);
  return r ? std::make_pair(r->status, r->body) : std::make_pair(0, std::string("no answer"));
}

TEST(Station, SavedLinesKeepTheConfigurationsModeLinkAndOwnerOrAreRefused) {
  // A configuration that holds the token, 0600, reached through a link.
  const std::string dir = support::scratchDir();
  const std::string token = "keep-it-secret";
  const std::string settings = "[station]\ndata = \"data\"\ntoken = \"" + token + "\"\n[[camera]]\n"
                               "name = \"door\"\nsource = \"http://127.0.0.1:9/never\"\nlines = [\"0,1,2,3,old\"]\n";
  std::filesystem::create_directories(dir + "/conf");
  support::writeFile(dir + "/conf/site.toml", settings);
  ASSERT_EQ(::chmod((dir + "/conf/site.toml").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("conf/site.toml", (dir + "/station.toml").c_str()), 0);
  const auto saved = postLines(dir + "/station.toml", token, {"0,10,20,30,new"});
  ASSERT_EQ(saved.first, 200) << saved.second;
  struct stat st {};
  ASSERT_EQ(::lstat((dir + "/station.toml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat((dir + "/conf/site.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(support::readFile(dir + "/conf/site.toml").find("\"0,10,20,30,new\""), std::string::npos);

  // A station running as its own user (nobody here) on root's file: the
  // file cannot be given back to root, so nothing is saved and the editor
  // hears why.
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run a station as another user";
  std::string shared = ::testing::TempDir() + "station-owner-XXXXXX";
  ASSERT_NE(::mkdtemp(shared.data()), nullptr);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  const std::string rootsFile = shared + "/station.toml";
  support::writeFile(rootsFile, settings);
  ASSERT_EQ(::chmod(rootsFile.c_str(), 0644), 0);
  const std::string said = support::asUser(65534, [&] {
    const auto answer = postLines(rootsFile, token, {"0,10,20,30,new"});
    return std::to_string(answer.first) + " " + answer.second;
  });
  ASSERT_EQ(said.rfind("409 ", 0), 0u) << said;
  const auto refusal = nlohmann::json::parse(said.substr(4), nullptr, false);
  ASSERT_TRUE(refusal.is_object()) << said;
  EXPECT_EQ(refusal.value("error", "").rfind("the lines were not saved: cannot write \"" + rootsFile +
                                             "\": it belongs to user 0 and group 0", 0), 0u) << said;
  EXPECT_EQ(support::readFile(rootsFile), settings);
  ASSERT_EQ(::stat(rootsFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::error_code ignored;
  std::filesystem::remove_all(shared, ignored);
}

// A station in a network: a camera (the junction as a live stream) counted
// into the station's database and from there into a real PostgreSQL
// server, every row once and the 15-minute counts equal to the station's
// own totals; the camera reported with its position and state, its lines
// at the start and after a reload each a version, its view's health; the
// sender's figures in /metrics.
TEST(Station, SendsItsCrossingsToPostgresqlAndReportsItsCameras) {
  support::PostgresServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  {
    pqxx::connection db(server.conninfo());
    ASSERT_EQ(network::initSchema(db), "");
  }
  const std::string dir = support::scratchDir();
  const auto truth = nlohmann::json::parse(support::readFile(support::samplePath("junction_turns.truth.json")));
  const std::vector<std::string> all = truth["lines"].get<std::vector<std::string>>();
  testing_live::StreamServer stream;
  ASSERT_TRUE(stream.start(support::samplePath("junction_turns.avi"), testing_live::freePort()));
  const std::string path = dir + "/station.toml";
  const auto configure = [&](std::size_t lines, const std::string& network) {
    std::string list;
    for (std::size_t i = 0; i < lines; ++i)
      list += (i ? ", \"" : "\"") + all[i] + "\"";
    support::writeFile(path, "[station]\ndata = \"data\"\n[[camera]]\nname = \"junction\"\nsource = \"" +
                                 stream.url() + "\"\ndetector = \"motion\"\nno_retry = true\n"
                                 "latitude = 48.1\nlongitude = 11.5\nlines = [" + list + "]\n"
                                 "[network]\nstation = \"munich-3\"\npostgres = \"" +
                                 server.conninfo() + "\"\n" + network);
  };
  configure(all.size(), "");
  std::ostringstream log;
  std::string error;
  const auto site = startStation(path, log, error);
  ASSERT_TRUE(site) << error;
  pqxx::connection db(server.adminConninfo());
  const auto central = [&](const std::string& sql) {
    pqxx::read_transaction t(db);
    const pqxx::row row = t.exec1(sql);
    return row[0].is_null() ? std::string("NULL") : row[0].as<std::string>();
  };
  ASSERT_TRUE(support::waitUntil([&] { return central("SELECT count(*) FROM line_versions") == "1"; },
                                 support::Seconds(30)))
      << log.str();
  configure(all.size() - 1, "");
  site->reload();
  ASSERT_TRUE(support::waitUntil([&] { return central("SELECT count(*) FROM line_versions") == "2"; }))
      << log.str();
  // A change of the network waits for the next start, and is said to.
  const std::string otherChanges =
      "configuration re-read: changes other than lines apply when the station starts again";
  EXPECT_EQ(log.str().find(otherChanges), std::string::npos) << log.str();
  configure(all.size() - 1, "latitude = 48.2\n");
  site->reload();
  EXPECT_NE(log.str().find(otherChanges), std::string::npos) << log.str();
  ASSERT_TRUE(support::waitUntil([&] { return site->cameras()[0].state == "ended"; },
                                 support::Seconds(60)))
      << log.str();
  const long long counted = site->cameras()[0].crossings;
  ASSERT_GT(counted, 0);
  // Everything sent, as the metrics say, and the camera's end reported.
  httplib::Client client("127.0.0.1", site->port());
  std::string metrics;
  ASSERT_TRUE(support::waitUntil([&] {
    const auto r = client.Get("/metrics");
    metrics = r ? r->body : "";
    return metrics.find("quillmor_network_confirmed_seq{station=\"munich-3\"} " +
                        std::to_string(counted) + "\n") != std::string::npos;
  })) << metrics;
  EXPECT_NE(metrics.find("quillmor_network_unsent_rows{station=\"munich-3\"} 0\n"), std::string::npos);
  EXPECT_NE(metrics.find("quillmor_network_up{station=\"munich-3\"} 1\n"), std::string::npos);
  EXPECT_NE(metrics.find("quillmor_crossings_total{camera=\"junction\"} " + std::to_string(counted)),
            std::string::npos);  // the cameras' figures as before
  ASSERT_TRUE(support::waitUntil([&] {
    return central("SELECT state FROM cameras WHERE station = 'munich-3'") == "ended";
  })) << log.str();
  // The view's health as its column and in the status, as the page has it
  // (ok while the stream played; no signal when it ended before the run).
  EXPECT_EQ(central("SELECT health IN ('ok', 'no signal') AND health = status->'health'->>'state' "
                    "FROM cameras WHERE station = 'munich-3'"),
            "t");
  std::atomic<bool> stop{true};
  EXPECT_EQ(site->run(stop), 0) << log.str();

  EXPECT_EQ(central("SELECT count(DISTINCT seq) || '/' || count(*) || '/' || max(seq) FROM crossings "
                    "WHERE station = 'munich-3' AND camera = 'junction'"),
            std::to_string(counted) + "/" + std::to_string(counted) + "/" + std::to_string(counted));
  // The 15-minute counts per line and direction: the station's own totals.
  std::map<std::string, std::pair<int, int>> sums;
  pqxx::read_transaction t(db);
  for (const pqxx::row& r : t.exec("SELECT line, direction, sum(count) FROM counts_15min WHERE "
                                   "station = 'munich-3' GROUP BY 1, 2"))
    (r[1].as<std::string>() == "in" ? sums[r[0].as<std::string>()].first
                                    : sums[r[0].as<std::string>()].second) = r[2].as<int>();
  EXPECT_EQ(sums, databaseTotals(dir + "/data/station.db"));
  EXPECT_EQ(t.exec1("SELECT latitude || ',' || longitude || ',' || (status->>'crossings') FROM cameras "
                    "WHERE station = 'munich-3' AND camera = 'junction'")[0]
                .as<std::string>(),
            "48.1,11.5," + std::to_string(counted));
  // Each version with the lines it had, the later one without the last line.
  std::vector<std::size_t> versions;
  for (const pqxx::row& r : t.exec("SELECT jsonb_array_length(lines) FROM line_versions WHERE station = "
                                   "'munich-3' AND camera = 'junction' ORDER BY effective"))
    versions.push_back(r[0].as<std::size_t>());
  EXPECT_EQ(versions, (std::vector<std::size_t>{all.size(), all.size() - 1}));
}

} // namespace
