// traffic_count's run called as a library, without starting a process.
#include "traffic_count_run.h"

#include "cascade_detector.h"
#include "count_run.h"
#include "detector_set.h"
#include "mask.h"

#include "process.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <sstream>

namespace {

counting::TrafficCountOptions twoway(const support::TrafficTruth& truth) {
  counting::TrafficCountOptions options;
  options.cascade = support::samplePath("cars.xml");
  options.source = support::samplePath("traffic_twoway.avi");
  options.noWindow = true;
  options.run.threads = 2;
  // Only the entries at indices 1, 3, 5 and so on are handed on as line texts; with four entries
  // in lineArgs the run gets two lines, here "middle" and "south".
  for (std::size_t i = 1; i < truth.lineArgs.size(); i += 2)
    options.lines.push_back(truth.lineArgs[i]);
  return options;
}

// Runs `options`, which must be refused: status 1, one line saying `says`,
// and nothing made in `dir`.
void expectRefused(const counting::TrafficCountOptions& options, const std::string& says,
                   const std::string& dir) {
  // Each call has its own streams and stop flag, so nothing said by an earlier run counts against
  // this one.
  std::ostringstream out, err;
  std::atomic<bool> stop{false};
  counting::TrafficCountIo io(out, err, stop);
  EXPECT_EQ(counting::runTrafficCount(options, io), 1) << says;
  const std::string said = err.str();
  // rfind with position 0 can only match at the start, so this checks that the message begins with
  // the program's prefix.
  EXPECT_EQ(said.rfind("traffic_count: ", 0), 0u) << said;
  EXPECT_NE(said.find(says), std::string::npos) << said;
  // Exactly one newline means the refusal is a single line, with no notices said before or after
  // it.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  // An empty folder shows that the input was refused before any output file, lock or snapshot was
  // made.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST(TrafficCountRun, CountsTheTruthAndWritesNamesThatAreNotUtf8) {
  const support::TrafficTruth truth = support::readTrafficTruth("traffic_twoway");
  const std::string dir = support::scratchDir();
  counting::TrafficCountOptions options = twoway(truth);
  // A line named in Latin-1, as a file name from an old system might be.
  ASSERT_EQ(truth.lineNames.back(), "south");
  // Bytes E9 alone are not valid UTF-8, so the line name reaches the outputs as bytes that the
  // JSON writer cannot take as they stand.
  options.lines.back() += "-\xe9t\xe9";
  options.csv = dir + "/c.csv";
  options.json = dir + "/s.json";
  std::ostringstream out, err;
  std::atomic<bool> stop{false};
  counting::TrafficCountIo io(out, err, stop);
  EXPECT_EQ(counting::runTrafficCount(options, io), 0);
  EXPECT_EQ(err.str(), "");
  std::string totals = truth.totalsText();
  // The 6 is the length of "south:", so only the label is replaced and the counts after it are
  // kept.
  totals.replace(totals.find("south:"), 6, "south-\xe9t\xe9:");
  // The printed totals end with one more line, the number of tracks, which must equal the truth's
  // vehicle count.
  EXPECT_EQ(out.str(), totals + "tracks: " + std::to_string(truth.vehicles) + "\n");

  // With exceptions off, a text that is not JSON parses to a discarded value instead of throwing,
  // which the next line catches.
  const auto summary = nlohmann::json::parse(support::readFile(dir + "/s.json"), nullptr, false);
  ASSERT_FALSE(summary.is_discarded());
  EXPECT_EQ(summary["ended"], "end");
  EXPECT_EQ(summary["frames_processed"], truth.frames);
  // The summary has each invalid byte as U+FFFD (EF BF BD in UTF-8), so the JSON stays valid while
  // the CSV below keeps the raw bytes.
  EXPECT_EQ(summary["lines"][1]["name"], "south-\xef\xbf\xbdt\xef\xbf\xbd");
  EXPECT_EQ(summary["lines"][1]["in"], truth.totals.at("south").first);
  // The CSV keeps the name as given.
  const auto rows = support::readCountRows(support::readFile(dir + "/c.csv"));
  ASSERT_EQ(rows.size(), truth.crossings.size());
  EXPECT_EQ(rows.back().line, "south-\xe9t\xe9");
}

TEST(CountRun, TwoDetectorsOfTwoClassesGiveExactTotalsPerClass) {
  // Two kinds of vehicle on the two-way road: those on the upper lanes (all
  // driving left, "out" over the middle line) found by one cascade as
  // "upper", those on the lower lanes (driving right) by another as
  // "lower". Each sees only its half of the frame, split at the lane
  // boundary (y = 180), so the truth gives each class's totals exactly.
  const support::TrafficTruth truth = support::readTrafficTruth("traffic_twoway");
  ASSERT_EQ(truth.lineNames, (std::vector<std::string>{"middle", "south"}));
  // Single-channel masks the size of the 640 x 360 video; white rows are searched and black rows
  // are not, so each cascade sees only its half.
  cv::Mat upper(360, 640, CV_8UC1, cv::Scalar(0)), lower(360, 640, CV_8UC1, cv::Scalar(0));
  upper.rowRange(0, 180).setTo(255);
  lower.rowRange(180, 360).setTo(255);
  const std::string cascade = support::samplePath("cars.xml");
  // Both detectors use the same cascade file and differ only in their label and their mask, so any
  // difference in the class totals comes from the split at y = 180.
  const detection::DetectorFactory make = detection::detectorSetFactory(
      {detection::maskedFactory(detection::cascadeFactory(cascade, {}, "upper"), upper),
       detection::maskedFactory(detection::cascadeFactory(cascade, {}, "lower"), lower)});
  std::vector<counting::CountingLine> lines;
  for (std::size_t i = 1; i < truth.lineArgs.size(); i += 2)
    lines.push_back(std::get<counting::CountingLine>(counting::parseLine(truth.lineArgs[i], 1)));
  counting::TrafficCounter counter(lines, {});
  std::string error;
  auto source = counting::VideoFileSource::open(support::samplePath("traffic_twoway.avi"), error);
  ASSERT_TRUE(source) << error;
  std::vector<std::string> classes;
  const counting::RunOutcome outcome = counting::runCounting(
      *source, make, 2, counter, nullptr,
      [&](const counting::FrameView& view) {
        for (const counting::Crossing& c : view.counted)
          classes.push_back(c.label + (c.in ? " in" : " out"));
      },
      nullptr);
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.frames, truth.frames);
  const auto& middle = counter.classTotals()[0];
  const auto& south = counter.classTotals()[1];
  // Only upper vehicles cross the middle line going out and only lower ones going in, so it holds
  // exactly these two classes.
  ASSERT_EQ(middle.size(), 2u);
  EXPECT_EQ(middle.at("upper").in, 0);
  EXPECT_EQ(middle.at("upper").out, truth.totals.at("middle").second);
  EXPECT_EQ(middle.at("lower").in, truth.totals.at("middle").first);
  EXPECT_EQ(middle.at("lower").out, 0);
  // South is crossed only by the lower lanes, so it holds a single class.
  ASSERT_EQ(south.size(), 1u);
  EXPECT_EQ(south.at("lower").in, truth.totals.at("south").first);
  EXPECT_EQ(south.at("lower").out, 0);
  // Each crossing in the truth's order, with its class.
  std::vector<std::string> expected;
  // Every "in" in the truth is a lower-lane vehicle and every "out" an upper-lane one, so the
  // direction alone gives the expected label.
  for (const support::CountRow& c : truth.crossings)
    expected.push_back(c.direction == "in" ? "lower in" : "upper out");
  EXPECT_EQ(classes, expected);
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
      {"", {"cascade:" + support::samplePath("cars.xml"), "dnn:" + dir + "/missing.onnx"}, {},
       "the model file \"" + dir + "/missing.onnx\" cannot be read"},
  };
  for (const auto& c : cases) {
    counting::TrafficCountOptions options = twoway(truth);
    // An empty cascade is set on purpose, so that the detectors alone choose what is searched.
    options.cascade = c.cascade;
    options.detectors = c.detectors;
    options.optionsGiven = c.given;
    options.csv = dir + "/c.csv";
    // The same folder serves every case; a case that made anything would leave the folder
    // non-empty and fail the cases after it too.
    expectRefused(options, c.says, dir);
  }
}

TEST(TrafficCountRun, RefusesACalibrationOrLengthBinsThatCannotBeUsedAndMakesNothing) {
  const support::TrafficTruth truth = support::readTrafficTruth("traffic_twoway");
  // Outputs go to a subfolder, so the calibration files written in the scratch folder do not make
  // the output folder non-empty.
  const std::string inputs = support::scratchDir(), dir = inputs + "/out";
  std::filesystem::create_directories(dir);
  const std::string good = inputs + "/good.txt", folded = inputs + "/folded.txt";
  // Four point pairs mapping the 100-pixel square corner by corner onto a square of side 10, in
  // the same corner order.
  support::writeFile(good, "0 0 0 0\n100 0 10 0\n100 100 10 10\n0 100 0 10\n");
  // The last two ground points are swapped, so the corners of the square map in a crossed order
  // and the mapping turns the picture over.
  support::writeFile(folded, "0 0 0 0\n100 0 10 0\n100 100 0 10\n0 100 10 10\n");
  const struct {
    std::string calibration, bins;
    double maxSpeed;
    std::string says;
  } cases[] = {
      {inputs + "/missing.txt", "", 250, "cannot read the calibration file \"" + inputs + "/missing.txt\""},
      {folded, "", 250, "the calibration file \"" + folded + "\" gives a mapping that folds"},
      {"", "5.5,12.5", 250, "--length-bins needs --calibration"},
      {good, "12.5,5.5", 250, "--length-bins \"12.5,5.5\": lengths must go up"},
      {good, "", 0, "--max-speed must be a number above 0 km/h"},
  };
  for (const auto& c : cases) {
    counting::TrafficCountOptions options = twoway(truth);
    options.calibration = c.calibration;
    options.lengthBins = c.bins;
    options.maxSpeed = c.maxSpeed;
    options.csv = dir + "/c.csv";
    options.json = dir + "/s.json";
    expectRefused(options, c.says, dir);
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
  counting::TrafficCountIo io(out, err, stop);
  // The smallest scale named is the one that works, and the one below it
  // does not.
  options.run.scalePercent = 2;
  EXPECT_EQ(counting::runTrafficCount(options, io), 1);
  const std::string said = err.str();
  const std::string marker = "frames is ";
  ASSERT_NE(said.find(marker), std::string::npos) << said;
  // Reads the smallest working scale from the text after "frames is " in the refusal, so the test
  // does not depend on the cascade's window size.
  const int smallest = std::stoi(said.substr(said.find(marker) + marker.size()));
  EXPECT_EQ(said.rfind("traffic_count: --scale 2 searches a 12 x 7 picture", 0), 0u) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(std::filesystem::is_empty(dir));

  // err is cleared so that each run's message is checked on its own.
  err.str("");
  options.run.scalePercent = smallest - 1;
  EXPECT_EQ(counting::runTrafficCount(options, io), 1);
  // A scale just below the smallest is also refused, and names the same smallest scale.
  EXPECT_NE(err.str().find("frames is " + std::to_string(smallest)), std::string::npos);

  err.str("");
  options.run.scalePercent = smallest;
  // With stop already raised, the run still checks its input and opens its outputs, then ends at
  // once with status 0 and a summary marked "stopped".
  stop = true;  // checked and started, then stopped at once
  EXPECT_EQ(counting::runTrafficCount(options, io), 0) << err.str();
  EXPECT_EQ(err.str(), "");
  const auto summary = nlohmann::json::parse(support::readFile(dir + "/s.json"), nullptr, false);
  EXPECT_EQ(summary["ended"], "stopped");
  // The summary records the scale that was used, equal to the smallest one reported.
  EXPECT_EQ(summary["parameters"]["scale"], smallest);
}

// The snapshot: the last frame with the lines, named in the summary from
// the summary's own folder; a name it cannot be written under is refused
// before anything is made.
TEST(TrafficCountRun, WritesTheSnapshotOverTheLastFrame) {
  const support::TrafficTruth truth = support::readTrafficTruth("traffic_twoway");
  const std::string dir = support::scratchDir();
  std::filesystem::create_directory(dir + "/out");
  counting::TrafficCountOptions options = twoway(truth);
  options.json = dir + "/out/s.json";
  options.snapshot = dir + "/out/view.png";
  std::ostringstream out, err;
  std::atomic<bool> stop{false};
  counting::TrafficCountIo io(out, err, stop);
  ASSERT_EQ(counting::runTrafficCount(options, io), 0) << err.str();
  const auto summary = nlohmann::json::parse(support::readFile(dir + "/out/s.json"));
  // The snapshot is named relative to the summary's folder, so the summary and the picture can be
  // moved together.
  EXPECT_EQ(summary["snapshot"], "view.png");
  const cv::Mat picture = cv::imread(dir + "/out/view.png");
  const std::vector<cv::Mat> frames = support::decodeAllFrames(options.source);
  ASSERT_FALSE(frames.empty());
  ASSERT_EQ(picture.size(), frames.back().size());
  // Mostly the last frame itself; the lines and their names, each
  // vehicle's path and the legend drawn over it.
  cv::Mat same;
  // reshape(1) compares channel values one by one; more than three quarters equal but not all
  // shows the last frame with drawing over it.
  cv::compare(picture.reshape(1), frames.back().reshape(1), same, cv::CMP_EQ);
  EXPECT_GT(cv::countNonZero(same), static_cast<int>(same.total() * 3 / 4));
  EXPECT_LT(cv::countNonZero(same), static_cast<int>(same.total()));
  // The lock held against a second run is removed once the run ends.
  EXPECT_FALSE(std::filesystem::exists(dir + "/out/view.png.lock"));
}

TEST(TrafficCountRun, RefusesASnapshotItCannotWriteAndMakesNothing) {
  const support::TrafficTruth truth = support::readTrafficTruth("traffic_twoway");
  const std::string dir = support::scratchDir();
  const struct {
    std::string snapshot, json, says;
  } cases[] = {
      {dir + "/view.jpg", dir + "/s.json", "--snapshot \"" + dir + "/view.jpg\" must end in .png"},
      {dir + "/missing/view.png", dir + "/s.json",
       "cannot write the snapshot \"" + dir + "/missing/view.png\""},
      {dir + "/s.png", dir + "/s.png", "--json and --snapshot both name"},
  };
  for (const auto& c : cases) {
    counting::TrafficCountOptions options = twoway(truth);
    options.csv = dir + "/c.csv";
    options.json = c.json;
    options.snapshot = c.snapshot;
    expectRefused(options, c.says, dir);
  }
}

// A network whose output is one fixed "bus" box (built by the test models'
// script) goes through the whole run: one track, no crossing, its class in
// the summary; kept out by --keep, it leaves nothing.
TEST(TrafficCountRun, RunsANeuralNetworkWithItsClassNames) {
  const support::TrafficTruth truth = support::readTrafficTruth("traffic_twoway");
  const std::string dir = support::scratchDir();
  // Builds an ONNX model with two classes whose only output is one fixed box; the script has 120
  // seconds to finish.
  const support::Outcome made = support::run(
      {PYTHON3_PATH, MAKE_TEST_MODELS, "onnx", dir + "/bus.onnx", "--layout", "v5", "--classes",
       "2", "--box", "100,240,60,40,1,0.1,0.9"},
      {}, support::Seconds(120));
  ASSERT_EQ(made.status, 0) << made.err;
  support::writeFile(dir + "/names.txt", "car\nbus\n");
  const struct {
    std::vector<std::string> keep;
    int tracks;
  } cases[] = {{{}, 1}, {{"bus"}, 1}, {{"car"}, 0}};
  for (const auto& c : cases) {
    counting::TrafficCountOptions options = twoway(truth);
    options.cascade.clear();
    // The network is the only detector, so the cascade set by twoway is cleared above.
    options.detectors = {"dnn:" + dir + "/bus.onnx"};
    options.classes = dir + "/names.txt";
    options.dnn.keep = c.keep;
    options.json = dir + "/s.json";
    std::ostringstream out, err;
    std::atomic<bool> stop{false};
    counting::TrafficCountIo io(out, err, stop);
    ASSERT_EQ(counting::runTrafficCount(options, io), 0) << err.str();
    const auto summary = nlohmann::json::parse(support::readFile(dir + "/s.json"));
    EXPECT_EQ(summary["tracks"], c.tracks) << c.keep.size();
    EXPECT_EQ(summary["parameters"]["detectors"][0], "dnn:" + dir + "/bus.onnx");
    EXPECT_EQ(summary["parameters"]["dnn"]["keep"], nlohmann::json(c.keep));
    // The network's input size is not set in these options, yet the summary reports 640.
    EXPECT_EQ(summary["parameters"]["dnn"]["size"], 640);
    // The fixed box lies on no line's path, so no line counts any crossing in either direction.
    for (const auto& line : summary["lines"])
      EXPECT_EQ(line["in"].get<int>() + line["out"].get<int>(), 0);
  }
}

} // namespace
