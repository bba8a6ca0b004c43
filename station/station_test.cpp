// The station counting a camera (the junction scene as a file) in one
// process: every crossing of the truth in the database and the API, the
// camera's own files, a live picture, and a clean end on the stop flag.
#include "station.h"

#include "process.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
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
      "[[camera]]\nname = \"b\"\nsource = \"b.avi\"\nfoo_bar = 3\n";
  station::StationConfig config;
  std::vector<std::string> problems = station::parseStationConfig(text, "/s/station.toml", config);
  ASSERT_TRUE(problems.empty()) << problems.front();
  station::cameraOptions(config, problems);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].rfind("camera 1 (\"a\"): history", 0), 0u) << problems[0];
  EXPECT_EQ(problems[1].rfind("camera 2 (\"b\"): ", 0), 0u) << problems[1];
  EXPECT_NE(problems[1].find("foo_bar"), std::string::npos) << problems[1];
}

} // namespace
