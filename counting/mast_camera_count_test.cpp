// traffic_count with a calibration on the road seen from a mast (a pinhole
// camera on a mast, vehicles as boxes with height, known speeds and
// lengths), counted by the motion detector with its default settings:
// exact totals, every speed within 3% or 2 km/h of the truth, every length
// within 10%, and the outputs that carry them.
#include "traffic_count_run.h"

#include "study_scenes.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

namespace {

const char* const kScene = "mast_road";

// The scene, written once into the first test's scratch folder.
const std::string& sceneDir() {
  static const std::string dir = [] {
    const std::string d = support::scratchDir();
    for (const sample_data::TrafficScene& scene : sample_data::mastViewScenes())
      if (scene.name == kScene)
        sample_data::writeMastViewScene(scene, d);
    return d;
  }();
  return dir;
}

struct Outputs {
  int status = 0;
  std::string err;
  std::vector<support::CountRow> rows;
  nlohmann::json summary;
};

Outputs count(const std::vector<std::string>& lengthBins = {}) {
  const std::string dir = sceneDir();
  const auto truth = nlohmann::json::parse(support::readFile(dir + "/" + kScene + ".truth.json"));
  counting::TrafficCountOptions o;
  o.detectors = {"motion"};
  o.source = dir + "/" + kScene + ".avi";
  o.noWindow = true;
  o.run.threads = 2;
  for (const auto& line : truth["lines"])
    o.lines.push_back(line.get<std::string>());
  o.calibration = dir + "/" + truth["calibration"].get<std::string>();
  for (const std::string& bin : lengthBins)
    o.lengthBins += (o.lengthBins.empty() ? "" : ",") + bin;
  const std::string out = support::scratchDir();
  o.csv = out + "/c.csv";
  o.json = out + "/s.json";
  std::ostringstream stdOut, stdErr;
  std::atomic<bool> stop{false};
  counting::TrafficCountIo io(stdOut, stdErr, stop);
  Outputs run;
  run.status = counting::runTrafficCount(o, io);
  run.err = stdErr.str();
  run.rows = support::readCountRows(support::readFile(o.csv));
  run.summary = nlohmann::json::parse(support::readFile(o.json));
  return run;
}

TEST(MastCameraCount, SpeedsAndLengthsMatchTheTruth) {
  const Outputs run = count({"5.5", "12.5"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const auto truth =
      nlohmann::json::parse(support::readFile(sceneDir() + "/" + kScene + ".truth.json"));
  const auto& study = truth["study"];
  ASSERT_EQ(run.rows.size(), study.size());
  double worstSpeed = 0, worstSpeedShare = 0, worstLength = 0, worstLengthShare = 0;
  std::map<std::string, std::pair<int, int>> lengthClasses;
  for (std::size_t i = 0; i < run.rows.size(); ++i) {
    const support::CountRow& row = run.rows[i];
    const auto& t = study[i];
    SCOPED_TRACE("crossing " + std::to_string(i) + " at frame " + std::to_string(row.frame));
    EXPECT_NEAR(static_cast<double>(row.frame), t["frame"].get<double>(), 2);
    EXPECT_EQ(row.direction, t["direction"]);
    const double speed = t["speed_kmh"], length = t["length_m"];
    ASSERT_TRUE(row.speedKmh && row.lengthM);
    EXPECT_NEAR(*row.speedKmh, speed, std::max(2.0, 0.03 * speed));
    EXPECT_NEAR(*row.lengthM, length, 0.10 * length);
    worstSpeed = std::max(worstSpeed, std::abs(*row.speedKmh - speed));
    worstSpeedShare = std::max(worstSpeedShare, std::abs(*row.speedKmh - speed) / speed);
    worstLength = std::max(worstLength, std::abs(*row.lengthM - length));
    worstLengthShare = std::max(worstLengthShare, std::abs(*row.lengthM - length) / length);
    const std::string cls = length < 5.5 ? "L1" : length < 12.5 ? "L2" : "L3";
    auto& tally = lengthClasses[cls];
    ++(row.direction == "in" ? tally.first : tally.second);
  }
  std::printf("largest errors: speed %.2f km/h (%.1f%%), length %.2f m (%.1f%%)\n", worstSpeed,
              100 * worstSpeedShare, worstLength, 100 * worstLengthShare);

  // Totals exact, each crossing by a vehicle of its own (no track passed
  // from one vehicle to the next), and the length classes of the true
  // lengths.
  const auto& line = run.summary["lines"][0];
  EXPECT_EQ(line["in"], truth["totals"]["gate"]["in"]);
  EXPECT_EQ(line["out"], truth["totals"]["gate"]["out"]);
  std::set<int> tracks;
  for (const support::CountRow& row : run.rows)
    tracks.insert(row.track);
  EXPECT_EQ(tracks.size(), run.rows.size());
  for (const char* cls : {"L1", "L2", "L3"}) {
    EXPECT_EQ(line["length_classes"][cls]["in"], lengthClasses[cls].first) << cls;
    EXPECT_EQ(line["length_classes"][cls]["out"], lengthClasses[cls].second) << cls;
  }
  const auto& calibration = run.summary["calibration"];
  EXPECT_EQ(calibration["points"], 10);
  EXPECT_LT(calibration["error_max_m"].get<double>(), 0.1);
  EXPECT_EQ(calibration["warning"], false);
  EXPECT_EQ(run.summary["parameters"]["length_bins"], nlohmann::json({5.5, 12.5}));
  EXPECT_EQ(run.summary["parameters"]["max_speed"], 250.0);
}

} // namespace
