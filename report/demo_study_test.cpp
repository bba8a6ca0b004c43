// The demo's main study, counted and reported as scripts/demo.sh makes it:
// the sample road of 75 minutes (traffic rising to a peak and falling) by
// the motion detector with the calibration, in 15-minute intervals. What
// the README says of it is held against the truth the scene's maker knows:
// the volumes of every quarter hour, the peak hour and its factor, the
// 85th-percentile speed, and that the report shows them.
#include "process.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

namespace {

using nlohmann::json;

const std::string kSamples = QUILLMOR_SAMPLE_DIR;
constexpr double kQuarter_s = 900;

// The p-th percentile by linear interpolation between order statistics.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const double rank = p * static_cast<double>(values.size() - 1);
  const auto low = static_cast<std::size_t>(std::floor(rank));
  const std::size_t high = std::min(low + 1, values.size() - 1);
  return values[low] + (rank - static_cast<double>(low)) * (values[high] - values[low]);
}

// What the truth says a study of the scene must find.
struct Expected {
  std::map<std::string, std::vector<long long>> quarters;  // per direction and "both"
  long long peakStart = 0, peakVolume = 0, busiest = 0;    // both directions, in quarters
  double phf = 0;
  double p85Kmh = 0;
};

Expected expected(const json& truth, double video_s) {
  Expected e;
  const auto quarters = static_cast<std::size_t>(std::ceil(video_s / kQuarter_s));
  for (const char* d : {"in", "out", "both"})
    e.quarters[d].assign(quarters, 0);
  std::vector<double> speeds;
  for (const json& c : truth["study"]) {
    const auto q = static_cast<std::size_t>(c["time_s"].get<double>() / kQuarter_s);
    ++e.quarters[c["direction"].get<std::string>()].at(q);
    ++e.quarters["both"].at(q);
    speeds.push_back(c["speed_kmh"].get<double>());
  }
  // Hours of four whole quarters within the video.
  const auto whole = static_cast<long long>(std::floor(video_s / kQuarter_s));
  const std::vector<long long>& both = e.quarters["both"];
  for (long long start = 0; start + 4 <= whole; ++start) {
    long long volume = 0, busiest = 0;
    for (long long q = start; q < start + 4; ++q) {
      volume += both[static_cast<std::size_t>(q)];
      busiest = std::max(busiest, both[static_cast<std::size_t>(q)]);
    }
    if (volume > e.peakVolume) {
      e.peakStart = start;
      e.peakVolume = volume;
      e.busiest = busiest;
    }
  }
  e.phf = std::round(static_cast<double>(e.peakVolume) / (4.0 * static_cast<double>(e.busiest)) * 100) / 100;
  e.p85Kmh = percentile(speeds, 0.85);
  return e;
}

TEST(DemoStudy, TheHourOfTrafficGivesTheTruthsPeakHourVolumesAndSpeeds) {
  const json truth = json::parse(support::readFile(kSamples + "/mast_road_hour.truth.json"));
  const std::string dir = support::scratchDir();
  const support::Outcome counted = support::run(
      {TRAFFIC_COUNT_PATH, "--detector", "motion", kSamples + "/mast_road_hour.avi", "--no-window",
       "--interval", "900", "--line", truth["lines"][0].get<std::string>(), "--calibration",
       kSamples + "/" + truth["calibration"].get<std::string>(), "--length-bins", "5.5,12.5", "--json",
       dir + "/road.json", "--snapshot", dir + "/road.png"},
      {}, support::Seconds(500));
  ASSERT_EQ(counted.status, 0) << counted.err;
  const json summary = json::parse(support::readFile(dir + "/road.json"));
  const double video_s = summary["frames_processed"].get<double>() / summary["fps"].get<double>();
  ASSERT_GE(video_s, 4500 - 1);
  const Expected e = expected(truth, video_s);

  // The scene is what the README says: an hour and a quarter whose volume
  // rises to a peak and falls again.
  const std::vector<long long>& both = e.quarters.at("both");
  ASSERT_EQ(both.size(), 5u);
  EXPECT_EQ(both, (std::vector<long long>{30, 62, 88, 72, 46}));

  // Every quarter hour's volume per direction, as counted.
  std::map<std::string, std::vector<long long>> counted_;
  for (const char* d : {"in", "out"})
    counted_[d].assign(both.size(), 0);
  for (const json& r : summary["intervals"]["rows"])
    if (r["class"] == "all" && (r["direction"] == "in" || r["direction"] == "out"))
      counted_[r["direction"].get<std::string>()].at(
          static_cast<std::size_t>(r["start_s"].get<double>() / kQuarter_s)) += r["count"].get<long long>();
  EXPECT_EQ(counted_["in"], e.quarters.at("in"));
  EXPECT_EQ(counted_["out"], e.quarters.at("out"));

  // The peak hour and its factor over both directions.
  const json& peak = summary["lines"][0]["directions"]["both"]["peak_hour"];
  ASSERT_TRUE(peak.is_object()) << summary["lines"][0]["directions"]["both"].dump();
  EXPECT_EQ(peak["start_s"].get<double>(), static_cast<double>(e.peakStart) * kQuarter_s);
  EXPECT_EQ(peak["volume"].get<long long>(), e.peakVolume);
  EXPECT_EQ(peak["busiest_interval_volume"].get<long long>(), e.busiest);
  EXPECT_DOUBLE_EQ(peak["phf"].get<double>(), e.phf);

  // The 85th-percentile speed within 2 km/h of the true one.
  const json& speed = summary["lines"][0]["directions"]["both"]["speed"];
  EXPECT_GE(speed["count"].get<double>(), 0.95 * static_cast<double>(truth["study"].size()));
  EXPECT_NEAR(speed["p85_kmh"].get<double>(), e.p85Kmh, 2.0);

  // The report shows them: the peak hour's row, the 15-minute bars.
  const support::Outcome reported =
      support::run({TRAFFIC_REPORT_PATH, dir + "/road.json", "--out", dir + "/road.html"});
  ASSERT_EQ(reported.status, 0) << reported.err;
  const std::string html = support::readFile(dir + "/road.html");
  const auto clock = [](long long s) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return std::string(text);
  };
  const long long start = e.peakStart * 900;
  // As the report writes figures: trailing zeros dropped.
  char figure[16];
  std::snprintf(figure, sizeof figure, "%.2f", e.phf);
  std::string phf = figure;
  while (phf.back() == '0')
    phf.pop_back();
  EXPECT_NE(html.find("<td>both</td><td>" + clock(start) + "</td><td>" + clock(start + 3600) + "</td><td>" +
                      std::to_string(e.peakVolume) + "</td><td>" + std::to_string(e.busiest) + "</td><td>" + phf +
                      "</td>"),
            std::string::npos);
  EXPECT_NE(html.find("\"yTitle\":\"vehicles per 15 min\""), std::string::npos);
  EXPECT_NE(html.find("\"labels\":[\"0:00:00\",\"0:15:00\",\"0:30:00\",\"0:45:00\",\"1:00:00\"]"),
            std::string::npos);
  EXPECT_NE(html.find("85th percentile"), std::string::npos);
}

} // namespace
