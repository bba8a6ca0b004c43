// The study's figures: the statistics against worked examples, --zone's
// text, and the collector fed by a real counter (movements, intervals,
// zones, plausibility) as a counting run feeds it.
#include "study.h"
#include "study_stats.h"
#include "traffic_counter.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

namespace {

using namespace counting;

SpeedHistogram speeds(std::initializer_list<double> values) {
  SpeedHistogram h;
  for (double v : values)
    h.add(v);
  return h;
}

TEST(StudyStats, PercentilesInterpolateBetweenOrderStatisticsFromFiveSpeeds) {
  struct Case {
    SpeedHistogram speeds;
    double p;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {speeds({90, 50, 70, 60, 80}), 0.85, 84.0},  // rank 3.4: 80 + 0.4 x 10
      {speeds({90, 50, 70, 60, 80}), 0.5, 70.0},
      {speeds({42.1, 42.1, 42.1, 50, 61.3, 61.3}), 0.85, 61.3},
      {speeds({30, 30.1, 30.2, 30.3, 30.4, 30.5, 30.6, 30.7, 30.8, 100}), 0.85, 30.765},
      {speeds({50, 60, 70, 80}), 0.5, std::nullopt},  // four speeds: too few
  };
  for (const Case& c : cases) {
    const auto got = percentile(c.speeds, c.p);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.speeds.count() << " speeds, p " << c.p;
    if (got) {
      EXPECT_NEAR(*got, *c.expected, 1e-9) << c.speeds.count() << " speeds, p " << c.p;
    }
  }
  // Speeds are kept to 0.1 km/h, as the CSV gives them.
  EXPECT_NEAR(*speeds({50.04, 50.06, 50.06, 50.1, 49.96}).mean(), 50.06, 1e-9);  // 50.0, 50.1, 50.1, 50.1, 50.0
}

TEST(StudyStats, PaceIsTheLowestTenKmhRangeWithTheMostSpeeds) {
  const auto p = pace(speeds({40, 42, 45, 50, 51.9, 52, 60}));
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->fromKmh, 42);  // 42, 45, 50, 51.9; 52 lies outside [42, 52)
  EXPECT_DOUBLE_EQ(p->toKmh, 52);
  EXPECT_DOUBLE_EQ(p->share, 4.0 / 7.0);
  EXPECT_FALSE(pace(SpeedHistogram()));
}

TEST(StudyStats, PeakHourAndItsFactor) {
  // The lab manual's example: 3,950 in the hour, busiest quarter 1,200.
  ASSERT_TRUE(peakHourFactor(3950, 1200, 4));
  EXPECT_NEAR(*peakHourFactor(3950, 1200, 4), 0.82, 0.005);
  EXPECT_FALSE(peakHourFactor(0, 0, 4));

  const std::vector<long long> quarters = {700, 1000, 1200, 950, 800, 100};
  auto peak = peakHour(quarters, 900, 6 * 900);
  ASSERT_TRUE(peak);
  EXPECT_EQ(peak->start_s, 900);
  EXPECT_EQ(peak->end_s, 4500);
  EXPECT_EQ(peak->volume, 3950);
  EXPECT_EQ(peak->busiestInterval, 1200);
  EXPECT_NEAR(*peak->phf, 3950.0 / 4800.0, 1e-12);
  // Only hours wholly observed: a second short of the fifth quarter.
  peak = peakHour(quarters, 900, 4500 - 1);
  ASSERT_TRUE(peak);
  EXPECT_EQ(peak->volume, 3850);
  // Less than an hour, or an interval that does not divide one: none.
  EXPECT_FALSE(peakHour(quarters, 900, 3599));
  EXPECT_FALSE(peakHour(std::vector<long long>(1000, 1), 7, 7000));
  // Five-second intervals step the hour by five seconds.
  std::vector<long long> fives(1440, 0);
  fives[800] = 5;
  peak = peakHour(fives, 5, 7200);
  ASSERT_TRUE(peak);
  EXPECT_EQ(peak->start_s, 5 * (800 - 719));
  EXPECT_NEAR(*peak->phf, 5.0 / (720 * 5), 1e-12);
}

TEST(StudyStats, MeanHeadwayIsTheSpanOverTheGaps) {
  EXPECT_DOUBLE_EQ(*meanHeadway(5, 10, 30), 5);
  EXPECT_FALSE(meanHeadway(1, 10, 10));
}

TEST(ParseZone, ReadsCornersAndNamesAndRefusesTheRest) {
  auto zone = parseZone("10,20,110,20,110,80,stop line", 1);
  ASSERT_TRUE(std::holds_alternative<Zone>(zone));
  EXPECT_EQ(std::get<Zone>(zone).name, "stop line");
  EXPECT_EQ(std::get<Zone>(zone).corners,
            (std::vector<cv::Point2d>{{10, 20}, {110, 20}, {110, 80}}));
  zone = parseZone("0,0,10,0,10,10,0,10.5", 3);
  ASSERT_TRUE(std::holds_alternative<Zone>(zone));
  EXPECT_EQ(std::get<Zone>(zone).name, "zone3");
  EXPECT_EQ(std::get<Zone>(zone).corners.size(), 4u);

  const std::pair<const char*, const char*> bad[] = {
      {"0,0,10,0,10", "odd number"},          {"0,0,10,0,stop", "three corners"},
      {"0,0,10,x,10,10", "\"x\" is not"},     {"0,0,10,10,20,20", "no area"},
      {"0,0,10,0,10,10,", "name is empty"},   {"0,0,10,0,inf,10", "\"inf\" is not"},
  };
  for (const auto& [text, why] : bad) {
    zone = parseZone(text, 1);
    ASSERT_TRUE(std::holds_alternative<std::string>(zone)) << text;
    const std::string& message = std::get<std::string>(zone);
    EXPECT_NE(message.find(std::string("--zone \"") + text + "\""), std::string::npos) << message;
    EXPECT_NE(message.find(why), std::string::npos) << message;
  }
}

// Vehicles as boxes 30 x 20 around a centre given per frame (none: not seen).
using Path = std::function<std::optional<cv::Point2d>(int frame)>;

// Counts `frames` frames at 25 per second and feeds `study` as a run does.
void feed(TrafficCounter& counter, StudyCollector& study, const std::vector<Path>& vehicles, int frames,
          std::vector<TrackRecord>& records) {
  std::vector<cv::Rect> boxes;
  std::vector<Crossing> counted;
  const auto handOut = [&] {
    for (const TrackRecord& r : counter.endedTracks()) {
      records.push_back(r);
      study.trackEnded(r, counter);
    }
  };
  for (int f = 0; f < frames; ++f) {
    boxes.clear();
    counted.clear();
    for (const Path& v : vehicles)
      if (const auto c = v(f))
        boxes.emplace_back(static_cast<int>(c->x) - 15, static_cast<int>(c->y) - 10, 30, 20);
    counter.addFrame(f, f / 25.0, boxes, counted);
    handOut();
    for (const Crossing& c : counted)
      study.crossing(c, counter);
    study.frameDone(f, f / 25.0, 1 / 25.0, counter);
  }
  counter.finishTracks();
  handOut();
}

std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.insert(line);
  return out;
}

// A zone moved with a followed view counts where it now lies: a vehicle
// standing beside it as drawn is inside it once moved, entering then; the
// summary gives the zone as drawn.
TEST(StudyCollector, MovedZoneCountsWhereItNowLies) {
  TrafficCounter counter({{"gate", {100, 0}, {100, 400}}}, {});
  const std::vector<cv::Point2d> drawn = {{480, 250}, {520, 250}, {520, 290}, {480, 290}};
  StudyCollector study({"gate"}, {{"stop", drawn}}, 10.0);
  std::vector<Crossing> counted;
  for (int f = 0; f < 40; ++f) {
    if (f == 20)
      study.moveZones({{"stop", {{440, 250}, {480, 250}, {480, 290}, {440, 290}}}});
    // Its ground point (470, 270): beside the zone as drawn, inside it moved.
    counter.addFrame(f, f / 25.0, std::vector<cv::Rect>{{455, 250, 30, 20}}, counted);
    study.frameDone(f, f / 25.0, 1 / 25.0, counter);
  }
  nlohmann::json summary = {{"parameters", nlohmann::json::object()},
                            {"lines", nlohmann::json::array({nlohmann::json::object()})}};
  study.addToSummary(summary);
  EXPECT_EQ(summary["zones"][0]["entries"], 1);
  EXPECT_EQ(summary["zones"][0]["still_inside"], 1);
  EXPECT_EQ(summary["parameters"]["zones"][0]["corners"][0], nlohmann::json::array({480.0, 250.0}));
}

TEST(StudyCollector, MovementsIntervalsZonesAndPlausibilityOfACountedRun) {
  TrafficCounter counter({{"west", {100, 0}, {100, 400}}, {"east", {300, 0}, {300, 400}}}, {});
  const std::vector<Zone> zones = {{"stop", {{480, 250}, {520, 250}, {520, 290}, {480, 290}}},
                                   {"pass", {{270, 300}, {290, 300}, {290, 360}, {270, 360}}}};
  StudyCollector study({"west", "east"}, zones, 2.0);
  const auto at = [](double x, double y) { return std::optional<cv::Point2d>(cv::Point2d(x, y)); };
  const std::vector<Path> vehicles = {
      // Over both lines (west at frame 21, east at 71).
      [&](int f) { return f < 100 ? at(20 + 4 * f, 50) : std::nullopt; },
      // Over the west line and back again: a U-turn (frames 21 and 71).
      [&](int f) { return f <= 90 ? at(f <= 45 ? 20 + 4 * f : 200 - 4 * (f - 45), 120) : std::nullopt; },
      // Over the west line (frame 13), then lost.
      [&](int f) { return f <= 25 ? at(50 + 4 * f, 190) : std::nullopt; },
      // Standing in the stop zone, its box wobbling by two pixels, until it
      // is lost: no line, never left.
      [&](int f) { return f <= 40 ? at(500 + 2 * (f % 2), 260) : std::nullopt; },
      // Into the pass zone at frame 110, waits, out at 131, over the east
      // line at 136, still followed at the end.
      [&](int f) {
        const int k = f - 100;
        return k >= 0 ? at(250 + 2 * std::min(k, 15) + 2 * std::max(0, k - 25), 330) : std::nullopt;
      },
  };
  std::vector<TrackRecord> records;
  feed(counter, study, vehicles, 150, records);

  ASSERT_EQ(records.size(), 5u);
  std::map<int, TrackRecord> byTrack;
  for (const TrackRecord& r : records)
    byTrack[r.track] = r;
  EXPECT_EQ(byTrack[1].lines, (std::vector<int>{0, 1}));
  EXPECT_EQ(byTrack[2].lines, (std::vector<int>{0, 0}));
  EXPECT_EQ(byTrack[4].lines, std::vector<int>{});
  EXPECT_EQ(byTrack[5].firstFrame, 100);
  EXPECT_EQ(byTrack[5].lastFrame, 149);
  EXPECT_DOUBLE_EQ(byTrack[5].lastTime_s, 149 / 25.0);
  // The standing vehicle's path is one point, however long it stands and
  // however its box wobbles.
  EXPECT_EQ(byTrack[4].path.size(), 1u);

  EXPECT_EQ(study.movementsCsv(),
            "track,origin,destination,crossings,first_frame,last_frame,class\n"
            "1,west,east,2,0,99,\n"
            "2,west,west,2,0,90,\n"
            "3,west,west,1,0,25,\n"
            "5,east,east,1,100,149,\n");

  const std::set<std::string> rows = lines(study.intervalsCsv());
  for (const char* row : {"start_s,end_s,line,direction,class,count,mean_kmh,p85_kmh,quality,state",
                          "0,2,west,in,all,3,,,1,", "2,4,west,out,all,1,,,1,", "2,4,east,in,all,1,,,1,",
                          "4,6,east,in,all,1,,,1,", "4,6,east,out,all,0,,,1,", "0,2,west>west,,all,2,,,1,",
                          "2,4,west>east,,all,0,,,1,", "0,2,west>east,,all,1,,,1,", "4,6,east>east,,all,1,,,1,",
                          "0,2,stop,,all,1,,,1,", "4,6,pass,,all,1,,,1,", "2,4,pass,,all,0,,,1,"})
    EXPECT_EQ(rows.count(row), 1u) << row;
  // Lines and directions in every interval, movements seen and zones:
  // 3 x (4 + 3 + 2) rows and the header.
  EXPECT_EQ(rows.size(), 28u);

  nlohmann::json summary = {{"parameters", nlohmann::json::object()},
                            {"lines", {{{"name", "west"}}, {{"name", "east"}}}}};
  study.addToSummary(summary);
  EXPECT_EQ(summary["movements"],
            nlohmann::json::parse(R"([{"origin":"west","destination":"west","count":2},
                                      {"origin":"west","destination":"east","count":1},
                                      {"origin":"east","destination":"east","count":1}])"));
  const nlohmann::json& stop = summary["zones"][0];
  EXPECT_EQ(stop["entries"], 1);
  EXPECT_EQ(stop["exits"], 0);
  EXPECT_EQ(stop["still_inside"], 1);
  EXPECT_EQ(stop["mean_dwell_s"], nullptr);
  const nlohmann::json& pass = summary["zones"][1];
  EXPECT_EQ(pass["entries"], 1);
  EXPECT_EQ(pass["exits"], 1);
  EXPECT_EQ(pass["max_inside"], 1);
  EXPECT_NEAR(pass["mean_dwell_s"].get<double>(), 21 / 25.0, 1e-9);
  EXPECT_NEAR(pass["longest_dwell_s"].get<double>(), 21 / 25.0, 1e-9);
  EXPECT_EQ(pass["still_inside"], 0);
  EXPECT_EQ(summary["plausibility"],
            nlohmann::json::parse(R"({"never_left_zone":1,"tracks_without_line":1,
                                      "one_line_tracks":2,"empty_directions":["east out"]})"));
  EXPECT_EQ(summary["parameters"]["interval"], 2.0);
  // Under an hour observed: no peak hour.
  EXPECT_EQ(summary["lines"][0]["directions"]["in"]["peak_hour"], nullptr);
  EXPECT_EQ(summary["lines"][0]["directions"]["in"]["volume"], 3);
  EXPECT_EQ(summary["lines"][0]["directions"]["both"]["volume"], 4);
}

TEST(StudyCollector, SpeedsPerIntervalClassAndDirection) {
  StudyCollector study({"main"}, {}, 900);
  TrafficCounter counter({}, {});
  const std::pair<double, const char*> seen[] = {{50, "car"},   {60, "car"},  {70, "car"},
                                                 {80, "truck"}, {90, "truck"}};
  int track = 0;
  for (const auto& [kmh, label] : seen) {
    Crossing c;
    c.track = ++track;
    c.time_s = track * 2.0;
    c.in = true;
    c.label = label;
    c.speedKmh = kmh;
    study.crossing(c, counter);
  }
  Crossing slow;  // out, in the second interval, without a speed
  slow.time_s = 1000;
  study.crossing(slow, counter);
  study.frameDone(44999, 1799.96, 0.04, counter);

  // The camera's quality of each interval goes in the last two columns.
  study.setQuality([](double start_s, double end_s) {
    return start_s == 900 && end_s == 1800 ? std::pair<double, std::string>(0.25, "blocked")
                                           : std::pair<double, std::string>(1, "");
  });
  const std::set<std::string> rows = lines(study.intervalsCsv());
  for (const char* row : {"0,900,main,in,all,5,70.0,84.0,1,", "0,900,main,in,car,3,60.0,,1,",
                          "0,900,main,in,truck,2,85.0,,1,", "900,1800,main,out,all,1,,,0.25,blocked",
                          "900,1800,main,in,all,0,,,0.25,blocked"})
    EXPECT_EQ(rows.count(row), 1u) << row;

  nlohmann::json summary = {{"parameters", nlohmann::json::object()}, {"lines", {{{"name", "main"}}}}};
  study.addToSummary(summary);
  const nlohmann::json& in = summary["lines"][0]["directions"]["in"];
  EXPECT_EQ(in["speed"], nlohmann::json::parse(R"({"count":5,"mean_kmh":70.0,"p50_kmh":70.0,
      "p85_kmh":84.0,"pace":{"from_kmh":50.0,"to_kmh":60.0,"share":0.2}})"));
  EXPECT_EQ(in["mean_headway_s"], 2.0);
  EXPECT_EQ(summary["lines"][0]["directions"]["out"]["mean_headway_s"], nullptr);
  const auto counts = summary["speeds"]["counts"].get<std::vector<long long>>();
  ASSERT_EQ(counts.size(), 91u);
  EXPECT_EQ(counts[50] + counts[60] + counts[70] + counts[80] + counts[90], 5);
  EXPECT_EQ(summary["plausibility"]["empty_directions"], nlohmann::json::array());
}

// The lab manual's hour in 15-minute intervals, a tenth of the vehicles:
// the peak hour and its factor per direction and for both, once an hour has
// been observed.
TEST(StudyCollector, PeakHourOnceAnHourIsObserved) {
  StudyCollector study({"main"}, {}, 900);
  TrafficCounter counter({}, {});
  const int quarters[] = {70, 100, 120, 95, 80};
  int track = 0;
  for (int q = 0; q < 5; ++q)
    for (int k = 0; k < quarters[q]; ++k) {
      Crossing c;
      c.track = ++track;
      c.time_s = q * 900 + k * 900.0 / quarters[q];
      c.in = k % 5 != 0;
      study.crossing(c, counter);
    }
  const auto peakOf = [&](const char* direction) {
    nlohmann::json summary = {{"parameters", nlohmann::json::object()}, {"lines", {{{"name", "main"}}}}};
    study.addToSummary(summary);
    return summary["lines"][0]["directions"][direction]["peak_hour"];
  };
  study.frameDone(89999, 3599.96, 0.04, counter);  // exactly an hour: the first one only
  EXPECT_EQ(peakOf("both")["start_s"], 0);
  EXPECT_EQ(peakOf("both")["volume"], 385);
  study.frameDone(112499, 4499.96, 0.04, counter);
  EXPECT_EQ(peakOf("both"), nlohmann::json::parse(R"({"start_s":900.0,"end_s":4500.0,"volume":395,
      "busiest_interval_volume":120,"phf":0.82})"));
  EXPECT_EQ(peakOf("out")["volume"], 79);
  EXPECT_EQ(peakOf("out")["busiest_interval_volume"], 24);
}

// A damaged video's timestamp far in the future: counted, not tabled, and
// no table of a billion empty intervals.
TEST(StudyCollector, ATimestampFarOffIsCountedButNotTabled) {
  StudyCollector study({"main"}, {}, 900);
  TrafficCounter counter({}, {});
  Crossing c;
  c.time_s = 10;
  study.crossing(c, counter);
  study.frameDone(250, 10, 0.04, counter);
  c.time_s = 1e12;
  study.crossing(c, counter);
  study.frameDone(251, 1e12, 0.04, counter);
  EXPECT_TRUE(study.overflowed());
  EXPECT_EQ(study.intervalsCsv(),
            "start_s,end_s,line,direction,class,count,mean_kmh,p85_kmh,quality,state\n"
            "0,900,main,in,all,0,,,1,\n0,900,main,out,all,1,,,1,\n");
  nlohmann::json summary = {{"parameters", nlohmann::json::object()}, {"lines", {{{"name", "main"}}}}};
  study.addToSummary(summary);
  EXPECT_EQ(summary["lines"][0]["directions"]["out"]["volume"], 2);
}

} // namespace
