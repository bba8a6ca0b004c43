// The traffic study on the synthetic junction, counted as traffic_count
// counts it with the motion detector and its documented defaults: the
// movement matrix, the line totals, the stop-line zone and the interval
// table all as the scene's truth has them.
#include "traffic_count_run.h"

#include "junction_scenes.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>

namespace {

using sample_data::JunctionScene;

constexpr double kFps = 25;
constexpr double kInterval = 5;  // seconds: several intervals in the scene

// The study of `scene` as traffic_count makes it, and its truth, counted
// once per test program.
struct Counted {
  // Holds the parsed JSON summary and truth, and the raw text of the interval, movement and
  // crossing CSV files, for the tests to compare.
  nlohmann::json summary, truth;
  std::string intervals, movements, csv;
};

// Runs the count at most once per scene name. The static map keeps each result, and a still-null
// summary marks a scene not yet counted, because operator[] inserts an empty entry on first
// lookup.
const Counted& counted(const JunctionScene& scene) {
  static std::map<std::string, Counted> done;
  Counted& c = done[scene.scene.name];
  if (!c.summary.is_null())
    return c;
  const std::string dir = support::scratchDir();
  // The scene's video and truth file go into the scratch directory first. The source and every
  // output are named from the same base path.
  sample_data::writeJunctionScene(scene, dir);
  const std::string base = dir + "/" + scene.scene.name;
  counting::TrafficCountOptions o;
  o.detectors = {"motion"};
  o.source = base + ".avi";
  o.lines = scene.scene.lines;
  o.zones = scene.zones;
  o.interval = kInterval;
  o.noWindow = true;
  o.run.threads = 2;
  o.csv = base + ".csv";
  o.json = base + ".json";
  o.movements = base + ".movements.csv";
  o.intervals = base + ".intervals.csv";
  std::ostringstream out, err;
  std::atomic<bool> stop{false};
  counting::TrafficCountIo io(out, err, stop);
  // EXPECT rather than ASSERT lets the function go on to read the outputs after a nonzero status,
  // with the error text attached to the failure.
  EXPECT_EQ(counting::runTrafficCount(o, io), 0) << err.str();
  c.summary = nlohmann::json::parse(support::readFile(o.json));
  c.truth = nlohmann::json::parse(support::readFile(base + ".truth.json"));
  c.intervals = support::readFile(o.intervals);
  c.movements = support::readFile(o.movements);
  c.csv = support::readFile(o.csv);
  return c;
}

// Splits with getline. A trailing separator adds no empty last part, but empty parts between
// separators stay, so "a,,b" gives three parts.
std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, by);)
    parts.push_back(part);
  return parts;
}

TEST(JunctionStudy, MovementMatrixAndLineTotalsAreExact) {
  for (const JunctionScene& scene : sample_data::junctionScenes()) {
    const Counted& c = counted(scene);
    const std::string& name = scene.scene.name;
    // Both sides are keyed by origin and destination, so the order in which movements are listed
    // does not matter.
    std::map<std::pair<std::string, std::string>, int> expected, got;
    for (const auto& m : c.truth["movements"])
      expected[{m["origin"], m["destination"]}] = m["count"];
    for (const auto& m : c.summary["movements"])
      got[{m["origin"], m["destination"]}] = m["count"];
    EXPECT_EQ(got, expected) << name;
    // Every kind of movement is there: straight, both turns and a U-turn.
    EXPECT_GE(expected.size(), 8u) << name;
    for (const auto& line : c.summary["lines"]) {
      EXPECT_EQ(line["in"], c.truth["totals"][line["name"].get<std::string>()]["in"]) << name;
      EXPECT_EQ(line["out"], c.truth["totals"][line["name"].get<std::string>()]["out"]) << name;
    }
    // A track split in two, or two vehicles merged into one track, would change this count against
    // the truth's vehicles.
    EXPECT_EQ(c.summary["tracks"], c.truth["vehicles"]) << name;
    EXPECT_EQ(c.summary["plausibility"]["tracks_without_line"], 0) << name;
    EXPECT_EQ(c.summary["plausibility"]["one_line_tracks"], 0) << name;
    EXPECT_EQ(c.summary["plausibility"]["never_left_zone"], 0) << name;
    // The movement table: one row per vehicle, its crossings as the truth's.
    std::multiset<std::string> rows, truthRows;
    const auto table = split(c.movements, '\n');
    ASSERT_FALSE(table.empty());
    EXPECT_EQ(table[0], "track,origin,destination,crossings,first_frame,last_frame,class");
    // Row 0 is the header. Each later row adds origin>destination and its crossing count (fields 1
    // to 3) to a multiset, so repeats are counted and order is ignored.
    for (std::size_t i = 1; i < table.size(); ++i) {
      const auto f = split(table[i], ',');
      ASSERT_GE(f.size(), 4u) << table[i];
      rows.insert(f[1] + ">" + f[2] + " " + f[3]);
    }
    // A truth vehicle's origin and destination are its first and last crossed lines. Crossings of
    // a then b give "a>b 2".
    for (const auto& v : sample_data::junctionTruth(scene).vehicles)
      truthRows.insert(v.crossings.front().line + ">" + v.crossings.back().line + " " +
                       std::to_string(v.crossings.size()));
    EXPECT_EQ(rows, truthRows) << name;
    // Each crossing of the CSV within a frame of the truth's.
    const auto csvRows = split(c.csv, '\n');
    ASSERT_EQ(csvRows.size() - 1, c.truth["crossings"].size()) << name;
    std::multiset<std::pair<std::string, long long>> truthFrames;
    for (const auto& t : c.truth["crossings"])
      truthFrames.insert({t["line"].get<std::string>() + " " + t["direction"].get<std::string>(),
                          t["frame"].get<long long>()});
    // Field 0 is the frame, and fields 3 and 4 are line and direction. A crossing at frame 120
    // passes if the truth has the same line and direction at 119, 120 or 121.
    for (std::size_t i = 1; i < csvRows.size(); ++i) {
      const auto f = split(csvRows[i], ',');
      const std::string key = f[3] + " " + f[4];
      const long long frame = std::stoll(f[0]);
      bool near = false;
      for (long long d : {0LL, -1LL, 1LL})
        near = near || truthFrames.count({key, frame + d}) > 0;
      EXPECT_TRUE(near) << name << ": " << csvRows[i];
    }
  }
}

TEST(JunctionStudy, StopLineZoneCountsAndDwellAsTheTruth) {
  for (const JunctionScene& scene : sample_data::junctionScenes()) {
    const Counted& c = counted(scene);
    const std::string& name = scene.scene.name;
    // Zones are compared by index, so the summary must list them in the truth's order.
    ASSERT_EQ(c.summary["zones"].size(), c.truth["zones"].size()) << name;
    for (std::size_t z = 0; z < c.truth["zones"].size(); ++z) {
      const auto& truth = c.truth["zones"][z];
      const auto& got = c.summary["zones"][z];
      EXPECT_EQ(got["name"], truth["name"]);
      for (const char* key : {"entries", "exits", "max_inside", "still_inside"})
        EXPECT_EQ(got[key], truth[key]) << name << " " << key;
      // Vehicles wait there for known times, two at once beside another.
      EXPECT_EQ(truth["max_inside"], 2);
      // Dwell is summed and maximised in seconds, as frames over kFps. For example, 75 dwell
      // frames at 25 fps give 3 s.
      double sum = 0, longest = 0;
      for (const auto& v : truth["visits"]) {
        sum += v["dwell_frames"].get<double>() / kFps;
        longest = std::max(longest, v["dwell_frames"].get<double>() / kFps);
      }
      EXPECT_GE(longest, 3.0);
      // Dwell to the frame: each entry and exit within one frame.
      const double frame = 1 / kFps + 1e-9;
      // The truth's mean dwell is the summed visit dwell divided by the number of exits.
      EXPECT_NEAR(got["mean_dwell_s"].get<double>(), sum / truth["exits"].get<double>(), frame) << name;
      EXPECT_NEAR(got["longest_dwell_s"].get<double>(), longest, frame) << name;
    }
  }
}

TEST(JunctionStudy, IntervalTableIsTheTruthsInFiveSecondSteps) {
  for (const JunctionScene& scene : sample_data::junctionScenes()) {
    const Counted& c = counted(scene);
    const std::string& name = scene.scene.name;
    // Maps a frame to its interval index. Frame 260 at 25 fps is 10.4 s, and floor(10.4 / 5) puts
    // it in interval 2.
    const auto interval = [](double frame) { return static_cast<int>(std::floor(frame / kFps / kInterval)); };
    // Rounds up so a final partial interval counts: 270 frames is 10.8 s, which gives 3 intervals.
    const int intervals = static_cast<int>(std::ceil(scene.scene.frames / kFps / kInterval));
    ASSERT_GE(intervals, 4);
    // The truth's table: every line and direction and each zone in every
    // interval, each movement in its first crossing's interval (and with
    // no vehicles in the others).
    std::map<std::string, int> expected;  // "start,line,direction" -> count
    // Keys mirror the table's start_s, line and direction columns, so interval 2, line a,
    // direction in gives "10,a,in". Movements and zones use an empty direction.
    const auto key = [](int i, const std::string& line, const std::string& direction) {
      return std::to_string(static_cast<int>(i * kInterval)) + "," + line + "," + direction;
    };
    const sample_data::JunctionTruth truth = sample_data::junctionTruth(scene);
    std::set<std::string> movements;
    for (const auto& v : truth.vehicles)
      if (!v.crossings.empty())
        movements.insert(v.crossings.front().line + ">" + v.crossings.back().line);
    // Every line direction, movement and zone first gets a zero entry in every interval, so
    // intervals without traffic must still appear in the table with count 0.
    for (int i = 0; i < intervals; ++i) {
      for (const auto& line : c.summary["lines"])
        for (const char* d : {"in", "out"})
          expected[key(i, line["name"], d)] = 0;
      for (const std::string& m : movements)
        expected[key(i, m, "")] = 0;
      for (const auto& z : truth.zones)
        expected[key(i, z.name, "")] = 0;
    }
    for (const auto& t : truth.crossings)
      ++expected[key(interval(t.frame), t.line, t.in ? "in" : "out")];
    // Each vehicle's movement is counted once, in the interval of its first crossing.
    for (const auto& v : truth.vehicles)
      if (!v.crossings.empty())
        ++expected[key(interval(v.crossings.front().frame),
                       v.crossings.front().line + ">" + v.crossings.back().line, "")];
    // Zone visits are counted in the interval of their entry frame.
    for (const auto& z : truth.zones)
      for (const auto& v : z.visits)
        ++expected[key(interval(v.entry), z.name, "")];

    std::map<std::string, int> got;
    const auto rows = split(c.intervals, '\n');
    ASSERT_EQ(rows[0], "start_s,end_s,line,direction,class,count,mean_kmh,p85_kmh,quality,state");
    for (std::size_t r = 1; r < rows.size(); ++r) {
      // Appending a comma before splitting keeps an empty last field. Only rows of class all are
      // compared, keyed the same way as the expected map.
      const auto f = split(rows[r] + ",", ',');
      ASSERT_GE(f.size(), 6u) << rows[r];
      if (f[4] != "all")
        continue;
      got[f[0] + "," + f[2] + "," + f[3]] = std::stoi(f[5]);
    }
    // A row missing from the table compares as -1, so it fails against any expected count, 0
    // included.
    for (const auto& [k, n] : expected)
      EXPECT_EQ(got.count(k) ? got[k] : -1, n) << name << " " << k;
    // The reverse pass catches rows in the table that the truth does not have.
    for (const auto& [k, n] : got)
      EXPECT_EQ(expected.count(k), 1u) << name << " " << k << " is no row of the truth's";
    // The summary holds the same rows.
    EXPECT_EQ(c.summary["intervals"]["rows"].size(), rows.size() - 1) << name;
    EXPECT_EQ(c.summary["intervals"]["seconds"], kInterval);
  }
}

} // namespace

namespace {

// What the study adds to the command line is checked before anything is
// made: one line naming the text or file, status 1, no output touched.
TEST(JunctionStudy, RefusesClashingZonesAndOutputsBeforeAnyWork) {
  const std::string dir = support::scratchDir();
  const std::string kept = dir + "/kept.csv";
  // The file is written before the cases and compared after each one, so any case that wrote to it
  // before refusing fails the last check.
  support::writeFile(kept, "as it was\n");
  struct Case {
    std::vector<std::string> zones;
    std::string movements, intervals, csv;
    const char* message;
  };
  // Each case pairs bad options with part of the expected message: a zone named like a line, a
  // named zone clashing with the name the unnamed zone before it takes, two outputs on one path,
  // and a directory given as the movements file.
  const Case cases[] = {
      {{"0,0,10,0,10,10,north"}, "", "", "", "--zone \"0,0,10,0,10,10,north\": the name north is taken"},
      {{"0,0,10,0,10,10", "5,5,20,5,20,20,zone1"}, "", "", "", "the name zone1 is taken"},
      {{}, kept, kept, "", "--movements and --intervals both name"},
      {{}, "", kept, kept, "--csv and --intervals both name"},
      {{}, dir, "", "", "cannot write the movements file"},
  };
  for (const Case& c : cases) {
    counting::TrafficCountOptions o;
    o.detectors = {"motion"};
    o.source = support::samplePath("motion_stop.avi");
    o.lines = {"0,100,640,100,north"};
    o.zones = c.zones;
    o.movements = c.movements;
    o.intervals = c.intervals;
    o.csv = c.csv;
    o.noWindow = true;
    std::ostringstream out, err;
    std::atomic<bool> stop{false};
    counting::TrafficCountIo io(out, err, stop);
    // Status 1 is expected, with stderr starting with the program prefix and holding exactly one
    // newline, so exactly one line was printed.
    EXPECT_EQ(counting::runTrafficCount(o, io), 1) << c.message;
    const std::string said = err.str();
    EXPECT_EQ(said.rfind("traffic_count: ", 0), 0u) << said;
    EXPECT_NE(said.find(c.message), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(support::readFile(kept), "as it was\n");
  }
}

} // namespace
