// traffic_count's run called as a library, without starting a process.
#include "traffic_count_run.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>

namespace {

counting::TrafficCountOptions twoway(const support::TrafficTruth& truth) {
  counting::TrafficCountOptions options;
  options.cascade = support::samplePath("cars.xml");
  options.source = support::samplePath("traffic_twoway.avi");
  options.noWindow = true;
  options.run.threads = 2;
  for (std::size_t i = 1; i < truth.lineArgs.size(); i += 2)
    options.lines.push_back(truth.lineArgs[i]);
  return options;
}

TEST(TrafficCountRun, CountsTheTruthAndWritesNamesThatAreNotUtf8) {
  const support::TrafficTruth truth = support::readTrafficTruth("traffic_twoway");
  const std::string dir = support::scratchDir();
  counting::TrafficCountOptions options = twoway(truth);
  // A line named in Latin-1, as a file name from an old system might be.
  ASSERT_EQ(truth.lineNames.back(), "south");
  options.lines.back() += "-\xe9t\xe9";
  options.csv = dir + "/c.csv";
  options.json = dir + "/s.json";
  std::ostringstream out, err;
  std::atomic<bool> stop{false};
  counting::TrafficCountIo io{out, err, stop, {}, nullptr};
  EXPECT_EQ(counting::runTrafficCount(options, io), 0);
  EXPECT_EQ(err.str(), "");
  std::string totals = truth.totalsText();
  totals.replace(totals.find("south:"), 6, "south-\xe9t\xe9:");
  EXPECT_EQ(out.str(), totals + "tracks: " + std::to_string(truth.vehicles) + "\n");

  const auto summary = nlohmann::json::parse(support::readFile(dir + "/s.json"), nullptr, false);
  ASSERT_FALSE(summary.is_discarded());
  EXPECT_EQ(summary["ended"], "end");
  EXPECT_EQ(summary["frames_processed"], truth.frames);
  EXPECT_EQ(summary["lines"][1]["name"], "south-\xef\xbf\xbdt\xef\xbf\xbd");
  EXPECT_EQ(summary["lines"][1]["in"], truth.totals.at("south").first);
  // The CSV keeps the name as given.
  const auto rows = support::readCountRows(support::readFile(dir + "/c.csv"));
  ASSERT_EQ(rows.size(), truth.crossings.size());
  EXPECT_EQ(rows.back().line, "south-\xe9t\xe9");
}

TEST(TrafficCountRun, RefusesDetectorChoicesThatDoNotFitAndMakesNothing) {
  const support::TrafficTruth truth = support::readTrafficTruth("traffic_twoway");
  const std::string dir = support::scratchDir();
  const struct {
    std::string cascade;
    std::vector<std::string> detectors, given;
    std::string says;
  } cases[] = {
      {support::samplePath("cars.xml"), {"motion"}, {}, "give either a CASCADE or --detector"},
      {"", {"cascade:" + support::samplePath("cars.xml"), "dnn:"}, {}, "--detector \"dnn:\": no model"},
      {"", {"cascade:" + support::samplePath("cars.xml")}, {"--nms"}, "--nms is for a neural network"},
      {"", {"cascade:" + support::samplePath("cars.xml"), "dnn:m.onnx"}, {},
       "the neural network detector is not available in this build"},
  };
  for (const auto& c : cases) {
    counting::TrafficCountOptions options = twoway(truth);
    options.cascade = c.cascade;
    options.detectors = c.detectors;
    options.optionsGiven = c.given;
    options.csv = dir + "/c.csv";
    std::ostringstream out, err;
    std::atomic<bool> stop{false};
    counting::TrafficCountIo io{out, err, stop, {}, nullptr};
    EXPECT_EQ(counting::runTrafficCount(options, io), 1) << c.says;
    const std::string said = err.str();
    EXPECT_EQ(said.rfind("traffic_count: ", 0), 0u) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_TRUE(std::filesystem::is_empty(dir));
  }
}

TEST(TrafficCountRun, RefusesAScaleBelowTheCascadeWindowAndMakesNothing) {
  const support::TrafficTruth truth = support::readTrafficTruth("traffic_twoway");
  const std::string dir = support::scratchDir();
  counting::TrafficCountOptions options = twoway(truth);
  options.csv = dir + "/c.csv";
  options.json = dir + "/s.json";
  std::ostringstream out, err;
  std::atomic<bool> stop{false};
  counting::TrafficCountIo io{out, err, stop, {}, nullptr};
  // The smallest scale named is the one that works, and the one below it
  // does not.
  options.run.scalePercent = 2;
  EXPECT_EQ(counting::runTrafficCount(options, io), 1);
  const std::string said = err.str();
  const std::string marker = "frames is ";
  ASSERT_NE(said.find(marker), std::string::npos) << said;
  const int smallest = std::stoi(said.substr(said.find(marker) + marker.size()));
  EXPECT_EQ(said.rfind("traffic_count: --scale 2 searches a 12 x 7 picture", 0), 0u) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(std::filesystem::is_empty(dir));

  err.str("");
  options.run.scalePercent = smallest - 1;
  EXPECT_EQ(counting::runTrafficCount(options, io), 1);
  EXPECT_NE(err.str().find("frames is " + std::to_string(smallest)), std::string::npos);

  err.str("");
  options.run.scalePercent = smallest;
  stop = true;  // checked and started, then stopped at once
  EXPECT_EQ(counting::runTrafficCount(options, io), 0) << err.str();
  EXPECT_EQ(err.str(), "");
  const auto summary = nlohmann::json::parse(support::readFile(dir + "/s.json"), nullptr, false);
  EXPECT_EQ(summary["ended"], "stopped");
  EXPECT_EQ(summary["parameters"]["scale"], smallest);
}

} // namespace
