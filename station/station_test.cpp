// The station counting a camera (the junction scene as a file) in one
// process: every crossing of the truth in the database and the API, the
// camera's own files, a live picture, and a clean end on the stop flag.
#include "station.h"

#include "process.h"
#include "stream_server.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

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

TEST(Station, RefusesCameraSettingsTrafficCountWouldRefuse) {
  const std::string text =
      "[station]\ndata = \"d\"\n[[camera]]\nname = \"a\"\nsource = \"a.avi\"\nhistory = 0\n"
      "[[camera]]\nname = \"b\"\nsource = \"b.avi\"\nfoo_bar = 3\n"
      "[[camera]]\nname = \"c\"\nsource = \"c.avi\"\nlines = [\"0,1,2,3\", \"320,0,320\"]\n"
      "zones = \"1,2,3,4,5\"\n";
  station::StationConfig config;
  std::vector<std::string> problems = station::parseStationConfig(text, "/s/station.toml", config);
  ASSERT_TRUE(problems.empty()) << problems.front();
  station::cameraOptions(config, problems);
  ASSERT_EQ(problems.size(), 4u);
  EXPECT_EQ(problems[0].rfind("camera 1 (\"a\"): history", 0), 0u) << problems[0];
  EXPECT_EQ(problems[1].rfind("camera 2 (\"b\"): ", 0), 0u) << problems[1];
  EXPECT_NE(problems[1].find("foo_bar"), std::string::npos) << problems[1];
  // Lines and zones are read before anything starts, named by their keys.
  EXPECT_EQ(problems[2].rfind("camera 3 (\"c\"): key \"lines\": ", 0), 0u) << problems[2];
  EXPECT_NE(problems[2].find("320,0,320"), std::string::npos) << problems[2];
  EXPECT_EQ(problems[3].rfind("camera 3 (\"c\"): key \"zones\": ", 0), 0u) << problems[3];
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
  station::StationConfig config;
  std::vector<std::string> problems = station::readStationConfig(path, config);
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
  site.reload();
  const long long retiredAt = frames();
  ASSERT_LT(retiredAt, 360) << "the machine is too slow for this test: west retired at frame " << retiredAt;

  ASSERT_TRUE(support::waitUntil([&] {
    auto r = client.Get("/api/cameras");
    return r && r->status == 200 && nlohmann::json::parse(r->body)[0]["state"] == "ended";
  }, support::Seconds(60))) << log.str();
  std::atomic<bool> stop{true};
  EXPECT_EQ(site.run(stop), 0) << log.str();

  std::map<std::string, std::pair<int, int>> expected;
  for (const auto& c : truth["crossings"])
    if (c["line"] != "west" || c["frame"].get<int>() < 325)
      ++(c["direction"] == "in" ? expected[c["line"]].first : expected[c["line"]].second);
  EXPECT_EQ(databaseTotals(dir + "/data/station.db"), expected);
  const auto summary = nlohmann::json::parse(support::readFile(dir + "/data/junction/summary.json"));
  ASSERT_EQ(summary["lines"].size(), 4u);
  EXPECT_EQ(summary["lines"][3]["name"], "west");
  EXPECT_EQ(summary["lines"][3].value("retired", false), true);
  EXPECT_NE(log.str().find("camera junction: counting on the lines north, east, south, west from the next frame"),
            std::string::npos) << log.str();
  EXPECT_NE(log.str().find("camera junction: lines re-read"), std::string::npos) << log.str();
}

} // namespace
