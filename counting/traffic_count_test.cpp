// traffic_count as a person runs it: the synthetic traffic videos counted
// headless against their truth, the outputs, bad input, interruptions, and
// what the window shows.
#include "cascade_detector.h"
#include "count_run.h"
#include "count_view.h"
#include "test_support.h"
#include "window_harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace harness;
using nlohmann::json;

namespace {

const std::string kSamples = QUILLMOR_SAMPLE_DIR;
const std::string kCascade = kSamples + "/cars.xml";
const char* const kScenes[] = {"traffic_twoway", "traffic_stop", "traffic_hidden"};

// Parses without exceptions: a missing, empty or malformed file gives a discarded value rather
// than throwing, so callers test is_discarded() before reading fields, and indexing a discarded
// value only yields nulls that fail the comparisons.
json readJson(const std::string& path) {
  std::ifstream in(path);
  return json::parse(in, nullptr, false);
}

using support::CountRow;
using support::TrafficTruth;

// The standard output a whole run must print: the truth's per-line totals followed by the number
// of distinct vehicles, e.g. "line1: 0 in, 0 out\ntracks: 8\n" for one line that nobody crosses
// and eight vehicles.
std::string expectedTotals(const TrafficTruth& truth) {
  return truth.totalsText() + "tracks: " + std::to_string(truth.vehicles) + "\n";
}

// Every true crossing up to `upToFrame` has one row on the same line in
// the same direction, its frame within one of the truth's; every row is one
// of the true crossings, its time that frame's and its box on the line.
void expectRowsMatchTruth(const std::vector<CountRow>& rows, const TrafficTruth& truth,
                          long long upToFrame) {
  // Marks rows already matched to a crossing, so two true crossings a frame apart on the same line
  // and direction cannot both claim one row.
  std::vector<bool> used(rows.size(), false);
  for (const CountRow& c : truth.crossings) {
    bool found = false;
    // Greedy search: the first unused row on the same line and in the same direction whose frame
    // is within one of the crossing's wins; e.g. a crossing at frame 100 accepts a row at 99, 100
    // or 101.
    for (std::size_t i = 0; i < rows.size() && !found; ++i)
      if (!used[i] && rows[i].line == c.line && rows[i].direction == c.direction &&
          std::abs(rows[i].frame - c.frame) <= 1)
        used[i] = found = true;
    // Crossings after `upToFrame` are still matched above so that a row they own is not reported
    // as stray, but a missing row for them is not a failure.
    if (c.frame <= upToFrame) {
      EXPECT_TRUE(found) << "no row for the crossing at frame " << c.frame << " on " << c.line;
    }
  }
  // Any row left unmatched after all crossings were tried is a count that the truth does not
  // contain.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(used[i]) << "a row at frame " << rows[i].frame << " on " << rows[i].line
                         << " that is no true crossing";
  }
  for (const CountRow& r : rows) {
    // The scenes run at 25 frames a second, so time is frame / 25; frame 101 gives 4.04 s, and the
    // tolerance of 0.0006 allows for the time being rounded to three decimals in the CSV.
    EXPECT_NEAR(r.time, static_cast<double>(r.frame) / 25.0, 0.0006) << "frame " << r.frame;
    const double centre = r.box.x + r.box.width / 2.0;
    // The truth's lines stand at x = 480 for "south" and x = 320 for every other name, so a box
    // with x = 460 and width 40 has its centre at 480, within the 12 pixels allowed on the south
    // line.
    const double lineX = r.line == "south" ? 480 : 320;
    EXPECT_NEAR(centre, lineX, 12) << "row at frame " << r.frame << " on " << r.line;
  }
}

// Each instance gets one scene name from kScenes; its truth file and video share that name.
class TrafficCountScene : public ::testing::TestWithParam<const char*> {};

// Runs the scene once with one worker and once with two, checks each against the truth, then
// demands that both runs wrote identical CSV files and printed identical totals.
TEST_P(TrafficCountScene, CountsExactlyWithAnyNumberOfWorkers) {
  const std::string scene = GetParam();
  const TrafficTruth truth = support::readTrafficTruth(scene);
  std::map<int, std::string> csvByThreads, outByThreads;
  for (int threads : {1, 2}) {
    // The thread count in the stem keeps the two runs from sharing outputs, so the second neither
    // overwrites the first's files nor meets its lock.
    const std::string stem = support::scratchDir() + "/" + scene + "." + std::to_string(threads);
    std::vector<std::string> args{kCascade, kSamples + "/" + scene + ".avi", "--no-window",
                                  "--threads", std::to_string(threads), "--csv", stem + ".csv",
                                  "--json", stem + ".json"};
    // The truth supplies the "--line" options its crossings were measured against.
    args.insert(args.end(), truth.lineArgs.begin(), truth.lineArgs.end());
    const Outcome run = harness::run(TRAFFIC_COUNT_PATH, withArgs(args), Seconds(120));
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expectedTotals(truth));
    // A run with valid input and no display problem writes nothing to standard error.
    EXPECT_EQ(run.err, "");
    csvByThreads[threads] = support::readFile(stem + ".csv");
    outByThreads[threads] = run.out;
    // Parsed from the saved copy, so the same text compared across thread counts below is the one
    // checked here.
    const std::vector<CountRow> rows = support::readCountRows(csvByThreads[threads]);
    expectRowsMatchTruth(rows, truth, truth.frames);
    // The class of every vehicle is the cascade's file name.
    for (const CountRow& r : rows)
      EXPECT_EQ(r.label, "cars") << "row at frame " << r.frame;

    const json summary = readJson(stem + ".json");
    ASSERT_FALSE(summary.is_discarded());
    EXPECT_EQ(summary["video"], kSamples + "/" + scene + ".avi");
    EXPECT_EQ(summary["frames"], truth.frames);
    EXPECT_EQ(summary["frames_processed"], truth.frames);
    EXPECT_EQ(summary["fps"], 25.0);
    EXPECT_GT(summary["processing_fps"].get<double>(), 0.0);
    EXPECT_EQ(summary["ended"], "end");
    EXPECT_EQ(summary["parameters"]["threads"], threads);
    EXPECT_EQ(summary["parameters"]["confirm"], 3);
    EXPECT_EQ(summary["parameters"]["max_missed"], 10);
    // The positional cascade is reported in the same "cascade:FILE=CLASS" form as a --detector,
    // with the class taken from the file name.
    EXPECT_EQ(summary["parameters"]["detectors"], json::array({"cascade:" + kCascade + "=cars"}));
    EXPECT_EQ(summary["tracks"], truth.vehicles);
    // Line counts must agree before each summary line is looked up by name in the truth; `at`
    // throws on a name the truth lacks.
    ASSERT_EQ(summary["lines"].size(), truth.lineNames.size());
    for (const auto& line : summary["lines"]) {
      const auto& t = truth.totals.at(line["name"].get<std::string>());
      EXPECT_EQ(line["in"], t.first);
      EXPECT_EQ(line["out"], t.second);
      // A line nobody crossed reports an empty classes object, not a "cars" entry holding zeros.
      EXPECT_EQ(line["classes"], (t.first + t.second > 0
                                      ? json{{"cars", {{"in", t.first}, {"out", t.second}}}}
                                      : json::object()));
    }
    // The run's lock is gone with it.
    EXPECT_FALSE(std::filesystem::exists(stem + ".csv.lock"));
  }
  // Row order and content do not depend on the number of workers; a byte comparison catches any
  // reordering that the matching above would tolerate.
  EXPECT_EQ(csvByThreads[1], csvByThreads[2]);
  EXPECT_EQ(outByThreads[1], outByThreads[2]);
}

// Names each instance by the part after the first underscore, so "traffic_twoway" becomes
// "twoway"; a name without one would have find return npos, npos + 1 wrap to 0, and nothing be
// erased.
INSTANTIATE_TEST_SUITE_P(Scenes, TrafficCountScene, ::testing::ValuesIn(kScenes),
                         [](const ::testing::TestParamInfo<const char*>& scene) {
                           std::string name = scene.param;
                           name.erase(0, name.find('_') + 1);
                           return name;
                         });

// The motion detector end to end on the scenes a fixed outdoor camera
// sees (light that changes, shadows, a long wait at a stop line, a platoon
// that separates, leaves masked out, rain, night on a wet road with
// --night): the truth's totals, class "motion". The night scene counted
// by day's rule is miscounted.
TEST(TrafficCount, TheMotionDetectorCountsEachSceneExactly) {
  // Each scene with whether it needs --night; only the night scene is also run without it.
  const struct {
    std::string scene;
    bool night;
  } cases[] = {{"motion_light", false}, {"motion_shadows", false}, {"motion_stop", false},
               {"motion_platoon", false}, {"motion_rain", false}, {"motion_night", true}};
  for (const auto& [scene, night] : cases) {
    SCOPED_TRACE(scene);
    const TrafficTruth truth = support::readTrafficTruth(scene);
    const std::string csv = support::scratchDir() + "/" + scene + ".csv";
    const std::string summary = support::scratchDir() + "/" + scene + ".json";
    std::vector<std::string> args{"--detector", "motion", kSamples + "/" + scene + ".avi",
                                  "--no-window", "--threads", "2", "--csv", csv,
                                  "--json", summary};
    // A mask is passed only for scenes that have one beside their video.
    const std::string mask = kSamples + "/" + scene + ".mask.png";
    if (std::filesystem::exists(mask))
      args.insert(args.end(), {"--mask", mask});
    args.insert(args.end(), truth.lineArgs.begin(), truth.lineArgs.end());
    // The night scene is first counted without --night: the run must succeed yet print totals that
    // differ from the truth, and only then is --night appended for the run that must match.
    if (night) {
      const Outcome byDay = harness::run(TRAFFIC_COUNT_PATH, withArgs(args), Seconds(120));
      EXPECT_EQ(byDay.status, 0) << byDay.err;
      EXPECT_NE(byDay.out, expectedTotals(truth));
      args.push_back("--night");
    }
    const Outcome run = harness::run(TRAFFIC_COUNT_PATH, withArgs(args), Seconds(120));
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expectedTotals(truth));
    for (const CountRow& r : support::readCountRows(support::readFile(csv)))
      EXPECT_EQ(r.label, "motion") << "row at frame " << r.frame;
    // The summary states the settings the detector ran with, areas in pixels.
    const json motion = readJson(summary)["parameters"]["motion"];
    EXPECT_EQ(motion["history"], 500);
    EXPECT_EQ(motion["warmup"], 50);
    // Areas are fractions of the 640 x 360 frame in pixels: 0.0005 of 230400 is 115.2 and 0.25 of
    // it is 57600.
    EXPECT_EQ(motion["min_area"], 0.0005 * 640 * 360);
    EXPECT_EQ(motion["max_area"], 0.25 * 640 * 360);
    EXPECT_EQ(motion["shadows"], true);
    EXPECT_EQ(motion["night"], night);
  }
}

TEST(TrafficCount, WithoutADisplayCountsOnTheDefaultLine) {
  // The default line runs along the lane boundary in the middle of the
  // road: no vehicle crosses it.
  const std::string summary = support::scratchDir() + "/summary.json";
  // Only the cascade, the video and a summary path are given, so the window, the line and the
  // thread count all fall back to their defaults.
  const Outcome run = harness::run(
      TRAFFIC_COUNT_PATH,
      withoutDisplay({kCascade, kSamples + "/traffic_twoway.avi", "--json", summary}),
      Seconds(120));
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  // The missing display is reported once on standard error and the run carries on headless with
  // status 0.
  EXPECT_EQ(run.err,
            "traffic_count: no display (DISPLAY and WAYLAND_DISPLAY are unset); counting without "
            "a window\n");
  EXPECT_EQ(run.out, "line1: 0 in, 0 out\ntracks: 8\n");
  const json s = readJson(summary);
  ASSERT_EQ(s["lines"].size(), 1u);
  EXPECT_EQ(s["lines"][0]["name"], "line1");
  // The default line crosses the whole frame at half its height: from (0, 180) to (640, 180) in a
  // 640 x 360 video.
  EXPECT_EQ(s["lines"][0]["from"], json::array({0.0, 180.0}));
  EXPECT_EQ(s["lines"][0]["to"], json::array({640.0, 180.0}));
}

// Every file in `dir` with a digest of its bytes.
std::map<std::string, std::size_t> filesIn(const std::string& dir) {
  // Regular files map to a hash of their bytes and anything else, such as a folder or a pipe, maps
  // to 0, so comparing two maps shows a file made, removed or rewritten, though not a change
  // inside a subfolder.
  std::map<std::string, std::size_t> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    files[entry.path().filename().string()] =
        entry.is_regular_file() ? std::hash<std::string>()(support::readFile(entry.path().string()))
                                : 0;
  return files;
}

TEST(TrafficCount, BadInputStopsWithOneLineBeforeAnyWork) {
  // The files of the cases in a folder of their own (the programs' own
  // output is kept beside it), which the cases must leave as it is.
  const std::string dir = support::scratchDir() + "/files";
  // The cases' own files live here; the working directory of every refused run is set to it as
  // well.
  std::filesystem::create_directory(dir);
  const std::string video = kSamples + "/traffic_stop.avi";
  support::writeFile(dir + "/words.txt", "not a cascade and not a video\n");
  // A file named like a camera number is that file.
  support::writeFile(dir + "/7", "not a video either\n");
  // A copy of the video, so the cases that name the video as an output point at a file of this
  // folder whose bytes the final comparison guards.
  support::writeFile(dir + "/copy.avi", support::readFile(video));
  // Outputs of an earlier run, which a refused run must leave as they are.
  const std::string kept = dir + "/kept.csv";
  // Stands as the CSV output of every case that names none, so a refused run that truncated or
  // appended to it would change its hash.
  support::writeFile(kept, "frame,time_s,track,line,direction,x,y,width,height\n1,0.040,1,a,in,1,2,3,4\n");
  // A folder named as an output must give the "it is a folder" message.
  std::filesystem::create_directory(dir + "/folder");
  // Half the video's size in each direction, so it is refused as a mask for a 640 x 360 video.
  ASSERT_TRUE(cv::imwrite(dir + "/small.png", cv::Mat(180, 320, CV_8UC1, cv::Scalar(255))));
  // Inputs an output must never be written over.
  ASSERT_TRUE(cv::imwrite(dir + "/mask.png", cv::Mat(360, 640, CV_8UC1, cv::Scalar(255))));
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);  // read, it would wait for a writer
  // A copy of the cascade within this folder, so the cases that name it as an output can only
  // change a file whose hash is checked.
  support::writeFile(dir + "/cars.xml", support::readFile(kCascade));
  // Four rows of four numbers in a regular file, accepted as a calibration and used where an
  // output names the calibration.
  support::writeFile(dir + "/ground.txt", "0 0 0 0\n640 0 20 0\n640 360 20 40\n0 360 0 40\n");
  // Each case's arguments and a piece of text its single error line must contain; the piece may be
  // the whole message or only the option's name.
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{}, "CASCADE is required"},
      {{kCascade}, "SOURCE is required"},
      {{dir + "/missing.xml", video}, "the cascade \"" + dir + "/missing.xml\" could not be loaded"},
      {{dir + "/words.txt", video}, "could not be loaded"},
      {{kCascade, dir + "/missing.avi"}, "the video \"" + dir + "/missing.avi\" could not be opened"},
      {{kCascade, dir + "/words.txt"}, "could not be opened"},
      {{kCascade, "7"}, "the video \"7\" could not be opened"},
      {{kCascade, "/dev/null"}, "/dev/null is not a video device"},
      {{kCascade, "/dev/tty"}, "/dev/tty is not a video device"},
      {{kCascade, video, "--line", "1,2,3"}, "--line \"1,2,3\": expected X1,Y1,X2,Y2"},
      {{kCascade, video, "--line", "a,2,3,4"}, "\"a\" is not a number"},
      {{kCascade, video, "--line", "9,9,9,9"}, "the line has no length"},
      {{kCascade, video, "--line", "0,0,9,9,gate", "--line", "0,5,9,5", "--line", "9,0,0,9,gate"},
       "another line is named \"gate\""},
      {{kCascade, video, "--line", "1e300,0,-1e300,180"}, "\"1e300\" is more than 100000 pixels"},
      {{kCascade, video, "--line", "0,0,5000,180,far"}, "the line far has an end at (5000, 180), far outside the 640 x 360 frame"},
      {{kCascade, video, "--frobnicate"}, "--frobnicate"},
      {{kCascade, video, "--confirm", "0"}, "--confirm"},
      {{kCascade, video, "--max-missed", "-1"}, "--max-missed"},
      {{kCascade, video, "--threads", "0"}, "--threads"},
      {{kCascade, video, "--threads", "many"}, "--threads"},
      {{kCascade, video, "--scale", "0"}, "--scale"},
      {{kCascade, video, "--scale", "3"}, "the smallest scale that finds anything in 640 x 360 frames is "},
      {{kCascade, video, "--scale-factor", "1"}, "--scale-factor"},
      {{kCascade, video, "--min-neighbors", "0"}, "--min-neighbors"},
      {{kCascade, video, "--min-size", "5000"}, "--min-size 5000 is larger than the searched picture"},
      {{kCascade, video, "--csv", dir + "/no/such/dir/c.csv"}, "cannot write the CSV file"},
      {{kCascade, video, "--csv", dir + "/folder"}, "cannot write the CSV file \"" + dir + "/folder\": it is a folder"},
      {{kCascade, video, "--csv", kept, "--json", dir + "/no/such/dir/s.json"}, "cannot write the JSON file"},
      {{kCascade, video, "--json", dir + "/folder"}, "cannot write the JSON file \"" + dir + "/folder\": it is a folder"},
      {{"--detector", "cascade:" + kCascade, kCascade, video}, "with --detector give only the SOURCE"},
      {{"--detector", "cascade:" + kCascade}, "SOURCE is required"},
      {{"--detector", "cascade:" + kCascade + "=", video}, "--detector \"cascade:" + kCascade + "=\": no class"},
      {{"--detector", "haar:" + kCascade, video}, "--detector \"haar:" + kCascade + "\": expected cascade:FILE"},
      {{"--detector", "cascade:" + dir + "/words.txt", video}, "the cascade \"" + dir + "/words.txt\" could not be loaded"},
      {{"--detector", "motion", video, "--history", "0"}, "--history"},
      {{kCascade, video, "--history", "100"}, "--history is for the motion detector (--detector motion), and none is chosen"},
      {{kCascade, video, "--night"}, "--night is for the motion detector (--detector motion), and none is chosen"},
      {{kCascade, video, "--keep", "car,bus"}, "--keep is for a neural network"},
      {{"--detector", "motion", video, "--scale", "50"}, "--scale is for cascades"},
      {{"--detector", "motion", video, "--min-area", "50", "--max-area", "10"}, "--min-area 50 is larger than --max-area 10"},
      {{kCascade, video, "--confidence", "2"}, "--confidence"},
      {{kCascade, video, "--mask", dir + "/missing.png"}, "cannot read the mask \"" + dir + "/missing.png\": No such file"},
      {{kCascade, video, "--mask", dir + "/words.txt"}, "cannot read the mask \"" + dir + "/words.txt\": not a picture"},
      {{kCascade, video, "--mask", dir + "/pipe"}, "cannot read the mask \"" + dir + "/pipe\": it is not a regular file"},
      {{kCascade, video, "--calibration", dir + "/pipe"},
       "cannot read the calibration file \"" + dir + "/pipe\": it is not a regular file"},
      {{kCascade, video, "--mask", dir + "/small.png"}, "the mask \"" + dir + "/small.png\" is 320 x 180 but the video is 640 x 360"},
      {{kCascade, dir + "/copy.avi", "--csv", dir + "/copy.avi"}, "--csv \"" + dir + "/copy.avi\" is the video being counted"},
      {{kCascade, dir + "/copy.avi", "--json", dir + "/./copy.avi"}, "is the video being counted"},
      {{kCascade, video, "--csv", kept, "--json", dir + "/./kept.csv"}, "--csv and --json both name \"" + kept + "\""},
      {{kCascade, video, "--calibration", dir + "/ground.txt", "--movements", dir + "/ground.txt"},
       "--movements \"" + dir + "/ground.txt\" is the calibration; refusing to write over an input"},
      {{dir + "/cars.xml", video, "--json", dir + "/cars.xml"}, "--json \"" + dir + "/cars.xml\" is the cascade"},
      {{"--detector", "cascade:" + dir + "/cars.xml", video, "--csv", dir + "/cars.xml"}, "--csv \"" + dir + "/cars.xml\" is the cascade"},
      {{kCascade, video, "--mask", dir + "/mask.png", "--intervals", dir + "/mask.png"}, "--intervals \"" + dir + "/mask.png\" is the mask"},
      {{kCascade, video, "--mask", dir + "/mask.png", "--snapshot", dir + "/mask.png"}, "--snapshot \"" + dir + "/mask.png\" is the mask"},
      // Numbers are finite, and a value given is never taken as none.
      {{kCascade, video, "--interval", "nan"}, "--interval: nan is not a finite number"},
      {{kCascade, video, "--scale-factor", "nan"}, "--scale-factor: nan is not a finite number"},
      {{"--detector", "motion", video, "--min-area", "nan"}, "--min-area: nan is not a finite number"},
      {{"--detector", "motion", video, "--max-area", "inf"}, "--max-area: Value inf not in range"},
      {{kCascade, video, "--max-speed", "inf"}, "--max-speed: inf is not a finite number"},
      {{kCascade, video, "--timeout", "nan"}, "--timeout: nan is not a finite number"},
      {{kCascade, video, "--summary-every", "NaN"}, "--summary-every: NaN is not a finite number"},
      {{kCascade, video, "--reconnect-max", "1e999"}, "--reconnect-max: Value 1e999 not in range"},
      {{kCascade, video, "--max-speed", "0"}, "--max-speed must be a number above 0 km/h"},
      {{kCascade, video, "--csv", ""}, "--csv: the value is empty"},
      {{kCascade, video, "--intervals", ""}, "--intervals: the value is empty"},
      {{kCascade, video, "--length-bins", ""}, "--length-bins: the value is empty"},
  };
  // Taken after every fixture is written, so the cases are judged only on what they add or change.
  const auto before = filesIn(dir);
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // A case that names neither output is given both: the kept CSV and a JSON file that does not
    // exist yet, so refusing before any work means neither is touched nor created.
    const bool namesOutputs = std::find(args.begin(), args.end(), "--csv") != args.end() ||
                              std::find(args.begin(), args.end(), "--json") != args.end();
    if (!namesOutputs)
      args.insert(args.end(), {"--csv", kept, "--json", dir + "/fresh.json"});
    std::string shown;
    // The full command line is traced, so a failure names the case that caused it.
    for (const auto& a : args)
      shown += a + " ";
    SCOPED_TRACE(shown);
    LaunchOptions options = withoutDisplay(args);
    options.workingDir = dir;  // where "7" is
    // No timeout is passed here; each refusal is expected to come before any frame is read.
    const Outcome run = harness::run(TRAFFIC_COUNT_PATH, options);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // Exactly one line on standard error: the first problem found ends the run.
    ASSERT_EQ(lines(run.err).size(), 1u) << run.err;
    // rfind with a start of 0 only matches at position 0, which makes this a prefix test.
    EXPECT_EQ(run.err.rfind("traffic_count: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // Nothing made, nothing changed.
    EXPECT_EQ(filesIn(dir), before);
  }
}

TEST(TrafficCount, CheckSaysNothingOfASoundRunAndEveryProblemOfABadOneAndMakesNothing) {
  // A folder of its own, so the comparison of its files sees only what --check might make.
  const std::string dir = support::scratchDir() + "/checked";
  std::filesystem::create_directory(dir);
  const std::string video = kSamples + "/traffic_stop.avi";
  support::writeFile(dir + "/ground.txt", "0 0 0 0\n640 0 20 0\n640 360 20 40\n0 360 0 40\n");
  // Every check names four outputs inside the folder, so writing any of them would show up in the
  // comparison of its files.
  const std::vector<std::string> outputs{"--csv", dir + "/c.csv", "--json", dir + "/s.json",
                                         "--movements", dir + "/m.csv", "--snapshot", dir + "/v.png"};
  const auto before = filesIn(dir);
  // --check leads the arguments and the outputs follow them, whatever the case passes.
  const auto check = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "--check");
    args.insert(args.end(), outputs.begin(), outputs.end());
    return harness::run(TRAFFIC_COUNT_PATH, withoutDisplay(args));
  };

  // A valid setup using a line, a calibration and length bins; --check must exit 0 and print
  // nothing on either stream.
  const Outcome sound = check({kCascade, video, "--line", "320,0,320,360,middle", "--calibration",
                               dir + "/ground.txt", "--length-bins", "5.5,12.5"});
  EXPECT_EQ(sound.status, 0) << sound.err;
  EXPECT_EQ(sound.out, "");
  EXPECT_EQ(sound.err, "");
  EXPECT_EQ(filesIn(dir), before);

  // Each problem on a line of its own, in the order of the options.
  const Outcome bad = check({kCascade, video, "--line", "0,0,9,9,gate", "--line", "9,0,0,9,gate",
                             "--length-bins", "12.5,5.5", "--calibration", dir + "/ground.txt",
                             "--max-speed", "0", "--intervals", dir + "/ground.txt"});
  // Status 1 and nothing on standard output, the same as any refused run.
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            "traffic_count: --line \"9,0,0,9,gate\": another line is named \"gate\"; each needs a "
            "name of its own\n"
            "traffic_count: --length-bins \"12.5,5.5\": lengths must go up\n"
            "traffic_count: --max-speed must be a number above 0 km/h\n"
            "traffic_count: --intervals \"" + dir + "/ground.txt\" is the calibration; refusing to "
            "write over an input\n");
  EXPECT_EQ(filesIn(dir), before);
}

TEST(TrafficCount, HelpListsTheOptions) {
  const Outcome run = harness::run(TRAFFIC_COUNT_PATH, withoutDisplay({"--help"}));
  EXPECT_EQ(run.status, 0);
  // Each option must appear somewhere in the help text; where it appears and what is said of it
  // are not checked.
  for (const char* option : {"--line", "--scale", "--scale-factor", "--min-neighbors", "--min-size",
                             "--confirm", "--max-missed", "--csv", "--json", "--no-window",
                             "--threads", "--detector", "--mask", "--history", "--var-threshold",
                             "--warmup", "--min-area", "--max-area", "--no-shadows", "--night", "--dnn-size",
                             "--confidence", "--nms", "--classes", "--keep", "--check"})
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
}

TEST(TrafficCount, SeveralCascadesMergeByClassAndTheClassesReachTheOutputs) {
  // The same cascade under two class names: each vehicle is found twice at
  // the same place with the same score, and the first detector's class
  // stands for it. Unmerged, each vehicle would be two tracks and count twice.
  const TrafficTruth truth = support::readTrafficTruth("traffic_twoway");
  // Both orders of the two class names, so the class that wins is seen to follow the detector
  // order and not the names.
  for (const auto& [first, second] : {std::pair<std::string, std::string>{"vans", "cars"},
                                      {"cars", "vans"}}) {
    SCOPED_TRACE(first);
    const std::string stem = support::scratchDir() + "/" + first;
    std::vector<std::string> args{"--detector", "cascade:" + kCascade + "=" + first,
                                  "--detector", "cascade:" + kCascade + "=" + second,
                                  kSamples + "/traffic_twoway.avi", "--no-window",
                                  "--csv", stem + ".csv", "--json", stem + ".json"};
    // The truth's lines are added after the outputs so the run counts at the places where the
    // truth measured its crossings.
    args.insert(args.end(), truth.lineArgs.begin(), truth.lineArgs.end());
    const Outcome run = harness::run(TRAFFIC_COUNT_PATH, withoutDisplay(args), Seconds(120));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expectedTotals(truth));
    const std::vector<CountRow> rows = support::readCountRows(support::readFile(stem + ".csv"));
    expectRowsMatchTruth(rows, truth, truth.frames);
    for (const CountRow& r : rows)
      EXPECT_EQ(r.label, first) << "row at frame " << r.frame;
    const json summary = readJson(stem + ".json");
    ASSERT_FALSE(summary.is_discarded());
    // Both detectors are listed in the order given, each with its own class.
    EXPECT_EQ(summary["parameters"]["detectors"],
              json::array({"cascade:" + kCascade + "=" + first,
                           "cascade:" + kCascade + "=" + second}));
    for (const auto& line : summary["lines"]) {
      const auto& t = truth.totals.at(line["name"].get<std::string>());
      // Merged detections count under the first class only; the second class never appears in the
      // totals.
      EXPECT_EQ(line["classes"], json({{first, {{"in", t.first}, {"out", t.second}}}}));
    }
  }
}

TEST(TrafficCount, NothingIsFoundWhereTheMaskIsBlack) {
  // Black right of x = 400: the south line (x = 480) sees nothing, the
  // middle line (x = 320) all its vehicles. A colour picture, one channel
  // of the white part lit only.
  const std::string dir = support::scratchDir();
  // An all-black BGR picture of the video's size; only the left part is lit below.
  cv::Mat mask(360, 640, CV_8UC3, cv::Scalar(0, 0, 0));
  // Columns 0 to 399 get a green value of 90 while blue and red stay 0, so a dim single lit
  // channel is enough for a pixel to count as open.
  mask.colRange(0, 400).setTo(cv::Scalar(0, 90, 0));
  ASSERT_TRUE(cv::imwrite(dir + "/mask.png", mask));
  const TrafficTruth truth = support::readTrafficTruth("traffic_twoway");
  std::vector<std::string> args{kCascade, kSamples + "/traffic_twoway.avi", "--no-window",
                                "--mask", dir + "/mask.png", "--csv", dir + "/m.csv"};
  args.insert(args.end(), truth.lineArgs.begin(), truth.lineArgs.end());
  const Outcome run = harness::run(TRAFFIC_COUNT_PATH, withoutDisplay(args), Seconds(120));
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.err;
  const auto& middle = truth.totals.at("middle");
  // Standard output lists the lines in the order they were given, middle first and south second.
  EXPECT_EQ(lines(run.out).at(0), "middle: " + std::to_string(middle.first) + " in, " +
                                      std::to_string(middle.second) + " out");
  EXPECT_EQ(lines(run.out).at(1), "south: 0 in, 0 out");
  // With the right side masked, every CSV row belongs to the middle line.
  for (const CountRow& r : support::readCountRows(support::readFile(dir + "/m.csv")))
    EXPECT_EQ(r.line, "middle");
}

TEST(TrafficCount, ALineOutsideTheFrameWarnsAndTheRunGoesOn) {
  // The second line lies between x = 700 and x = 900, wholly to the right of the 640-pixel-wide
  // frame.
  const Outcome run = harness::run(
      TRAFFIC_COUNT_PATH,
      withoutDisplay({kCascade, kSamples + "/traffic_stop.avi", "--line", "320,0,320,360,middle",
                      "--line", "700,0,900,360,far", "--no-window"}),
      Seconds(120));
  EXPECT_EQ(run.status, 0);
  // Only a warning: the line is accepted and still printed with zero counts.
  EXPECT_EQ(run.err, "traffic_count: warning: the line far lies wholly outside the 640 x 360 "
                     "frame; nothing can cross it\n");
  // The stop scene's counts on the middle line, two each way, with three vehicles tracked in all.
  EXPECT_EQ(run.out, "middle: 2 in, 2 out\nfar: 0 in, 0 out\ntracks: 3\n");
}

TEST(TrafficCount, AVideoThatBreaksOffIsCountedUpToTheBreak) {
  const std::string whole = support::readFile(kSamples + "/traffic_twoway.avi");
  const std::string dir = support::scratchDir();
  // Keeps the first three quarters of the file's bytes, cutting the stream partway while its
  // header still declares 260 frames.
  support::writeFile(dir + "/cut.avi", whole.substr(0, whole.size() * 3 / 4));
  const TrafficTruth truth = support::readTrafficTruth("traffic_twoway");
  std::vector<std::string> args{kCascade, dir + "/cut.avi", "--no-window", "--csv",
                                dir + "/cut.csv", "--json", dir + "/cut.json"};
  args.insert(args.end(), truth.lineArgs.begin(), truth.lineArgs.end());
  const Outcome run = harness::run(TRAFFIC_COUNT_PATH, withoutDisplay(args), Seconds(120));
  EXPECT_EQ(run.status, 0);
  const json summary = readJson(dir + "/cut.json");
  // The frames actually read before the break; the bounds only say the break fell well inside the
  // video.
  const int processed = summary["frames_processed"].get<int>();
  EXPECT_GT(processed, 150);
  EXPECT_LT(processed, 260);
  EXPECT_EQ(summary["ended"], "broken");
  // The message names the last frame read and the count the header declares.
  EXPECT_EQ(run.err, "traffic_count: the video \"" + dir + "/cut.avi\" breaks off after frame " +
                         std::to_string(processed) + " of the 260 it declares; counted up to there\n");
  // Crossings that were over by the break are all there.
  expectRowsMatchTruth(support::readCountRows(support::readFile(dir + "/cut.csv")), truth,
                       processed - 5);
}

std::vector<std::string> twowayArgs(const std::string& csv, const std::string& summary) {
  // One worker and a fixed set of outputs, the two-way video and the truth's lines; the
  // interruption tests share this command.
  std::vector<std::string> args{kCascade, kSamples + "/traffic_twoway.avi", "--no-window",
                                "--threads", "1", "--csv", csv, "--json", summary};
  const TrafficTruth truth = support::readTrafficTruth("traffic_twoway");
  args.insert(args.end(), truth.lineArgs.begin(), truth.lineArgs.end());
  return args;
}

// Starts a slow count of the two-way scene and waits for its first rows.
std::unique_ptr<Program> startCounting(const std::string& csv, const std::string& summary) {
  // Runs in the background while the test goes on; the CSV's header plus two rows means at least
  // two crossings have been written.
  auto program = std::make_unique<Program>(TRAFFIC_COUNT_PATH, withoutDisplay(twowayArgs(csv, summary)));
  EXPECT_TRUE(waitUntil([&] { return lines(support::readFile(csv)).size() >= 3; }, Seconds(60)));
  return program;
}

TEST(TrafficCount, AKilledRunKeepsEveryRowAndHoldsItsOutputsWhileItRuns) {
  const std::string dir = support::scratchDir();
  auto program = startCounting(dir + "/k.csv", dir + "/k.json");
  // A second run on the same outputs is refused and disturbs nothing.
  for (const auto& outputs : {std::pair<std::string, std::string>{dir + "/k.csv", dir + "/other.json"},
                              {dir + "/other.csv", dir + "/k.json"}}) {
    const Outcome second = harness::run(
        TRAFFIC_COUNT_PATH, withoutDisplay(twowayArgs(outputs.first, outputs.second)));
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(lines(second.err).size(), 1u) << second.err;
    EXPECT_NE(second.err.find("is being written by another run"), std::string::npos) << second.err;
    // A refused second run creates neither of its own outputs.
    EXPECT_FALSE(std::filesystem::exists(dir + "/other.csv"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/other.json"));
  }
  ::kill(program->pid(), SIGKILL);
  const Outcome end = program->wait();
  EXPECT_EQ(end.signal, SIGKILL);
  const std::string csv = support::readFile(dir + "/k.csv");
  ASSERT_FALSE(csv.empty());
  // The file ends on a newline: no row was left half written.
  EXPECT_EQ(csv.back(), '\n');
  const std::vector<CountRow> rows = support::readCountRows(csv);
  // At least the two rows that startCounting waited for survive the kill.
  ASSERT_GE(rows.size(), 2u);
  // A crossing is written a few frames after it is made, once the vehicle
  // has left the line behind, so the latest may still have been pending.
  expectRowsMatchTruth(rows, support::readTrafficTruth("traffic_twoway"), rows.back().frame - 10);
  // The summary is written at the end only, whole: a killed run leaves none.
  EXPECT_FALSE(std::filesystem::exists(dir + "/k.json"));

  // The lock went with the killed process: the outputs may be written again.
  const Outcome again =
      harness::run(TRAFFIC_COUNT_PATH, withoutDisplay(twowayArgs(dir + "/k.csv", dir + "/k.json")),
                   Seconds(120));
  // The same outputs are accepted again and this time the run ends normally.
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(readJson(dir + "/k.json")["ended"], "end");
}

TEST(TrafficCount, StopSignalsFinishTheOutputs) {
  const std::string dir = support::scratchDir();
  // Each of these signals ends the count early but cleanly, with status 0 and whole outputs.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(signal);
    const std::string stem = dir + "/" + std::to_string(signal);
    auto program = startCounting(stem + ".csv", stem + ".json");
    ::kill(program->pid(), signal);
    // The process must exit by itself within 60 seconds of the signal.
    const Outcome end = program->wait(Seconds(60));
    ASSERT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
    const json summary = readJson(stem + ".json");
    ASSERT_FALSE(summary.is_discarded());
    EXPECT_EQ(summary["ended"], "stopped");
    // Fewer than the video's 260 frames were read, so the signal did stop the run early.
    EXPECT_LT(summary["frames_processed"].get<int>(), 260);
    const std::vector<CountRow> rows = support::readCountRows(support::readFile(stem + ".csv"));
    // The totals printed and summarised for the middle line must equal the rows in the CSV,
    // showing that each crossing counted was also written.
    int in = 0, out = 0;
    for (const CountRow& r : rows)
      if (r.line == "middle")
        ++(r.direction == "in" ? in : out);
    EXPECT_EQ(lines(end.out).at(0), "middle: " + std::to_string(in) + " in, " +
                                        std::to_string(out) + " out");
    EXPECT_EQ(summary["lines"][0]["in"], in);
    EXPECT_EQ(summary["lines"][0]["out"], out);
  }
}

// The window's picture without the processing rate, which differs from run
// to run.
cv::Mat withoutRate(cv::Mat picture) {
  // The Mat passed in shares its pixels with the caller's, so the caller's image is blanked in
  // this box as well.
  picture(counting::kRateBox).setTo(cv::Scalar::all(0));
  return picture;
}

// The frame of the last "paused at frame N" line on `err`; -1 when none.
long long pausedAt(const std::string& err) {
  // Keeps the last match, so a run that paused twice reports its latest pause.
  long long frame = -1;
  for (const std::string& line : lines(err))
    if (line.rfind("traffic_count: paused at frame ", 0) == 0)
      frame = std::stoll(line.substr(31));
  return frame;
}

// Starts the two-way scene in a window and pauses it once the first
// vehicles have been counted; the frame it paused at.
long long startAndPause(Program& program, WindowId& window, const std::string& csv) {
  // Waits for a window with this title; 0 means none appeared.
  window = waitForWindow("traffic_count");
  EXPECT_NE(window, 0u);
  // Pauses only after the header and two rows are in the CSV, so at least two vehicles have
  // already been counted.
  EXPECT_TRUE(waitUntil([&] { return lines(support::readFile(csv)).size() >= 3; }, Seconds(60)));
  // Space pauses; the program reports the pause on standard error, which is where its frame is
  // read from.
  pressKey(window, "space");
  EXPECT_TRUE(waitUntil([&] { return pausedAt(program.err()) >= 0; }));
  return pausedAt(program.err());
}

// Drives a windowed run, then recomputes the paused frame through the library and compares the two
// pictures.
TEST(TrafficCountWindow, ShowsTracksLinesAndTotalsPausesAndEnds) {
  const TrafficTruth truth = support::readTrafficTruth("traffic_twoway");
  const std::string dir = support::scratchDir();
  std::vector<std::string> args{kCascade, kSamples + "/traffic_twoway.avi", "--threads", "2",
                                "--json", dir + "/w.json", "--csv", dir + "/w.csv"};
  args.insert(args.end(), truth.lineArgs.begin(), truth.lineArgs.end());
  // No display override here: the run opens its window.
  Program program(TRAFFIC_COUNT_PATH, withArgs(args));
  WindowId window = 0;
  const long long paused = startAndPause(program, window, dir + "/w.csv");
  // The run must have paused at frame 99 or later.
  ASSERT_GE(paused, 99) << "paused before the first crossing: " << program.err();
  // While paused, standard error holds nothing but the one pause line.
  EXPECT_EQ(program.err(), "traffic_count: paused at frame " + std::to_string(paused) +
                               "; any key goes on\n");

  // The same run through the library: the window shows the frame it paused
  // at, as the library draws it.
  std::vector<counting::CountingLine> lines;
  // lineArgs alternates "--line" and its value, so odd indices hold the values; std::get throws if
  // parseLine returned its error alternative instead of a line.
  for (std::size_t i = 1; i < truth.lineArgs.size(); i += 2)
    lines.push_back(std::get<counting::CountingLine>(counting::parseLine(truth.lineArgs[i], 1)));
  counting::TrafficCounter counter(lines, {});
  std::string error;
  auto source = counting::VideoFileSource::open(kSamples + "/traffic_twoway.avi", error);
  ASSERT_TRUE(source) << error;
  int boxes = 0;
  cv::Mat drawn;
  // A single-worker count of the same video whose per-frame callback draws only the frame the
  // window paused at and counts the active slots with a positive id there.
  counting::runCounting(*source, detection::cascadeFactory(kCascade, {}, "cars"), 1, counter,
                        nullptr,
                        [&](const counting::FrameView& view) {
                          if (view.index != paused)
                            return;
                          counting::drawCountingView(view, drawn);
                          for (const auto& t : view.counter.tracker().slots())
                            boxes += t.active && t.id > 0;
                        },
                        nullptr);
  ASSERT_FALSE(drawn.empty());
  // At least one vehicle's slot is live on that frame, so the pictures compared contain more than
  // the background and the lines.
  EXPECT_GT(boxes, 0);
  const cv::Mat expected = withoutRate(drawn);
  cv::Mat shown;
  // Grabs the window until its picture equals the library's drawing in every pixel outside the
  // rate box; NORM_INF is the largest difference, so 0 means identical.
  EXPECT_TRUE(waitUntil([&] {
    shown = grabPicture(window, {640, 360});
    return !shown.empty() && cv::norm(withoutRate(shown), expected, cv::NORM_INF) == 0;
  })) << "the paused window does not show frame " << paused;
  // The middle line is drawn in its colour where no vehicle or label covers it.
  const cv::Vec3b lineColour(255, 160, 0);
  // at(row, col): these are the points (320, 20) and (320, 350), near the top and bottom of the
  // middle line at x = 320.
  EXPECT_EQ(shown.at<cv::Vec3b>(20, 320), lineColour);
  EXPECT_EQ(shown.at<cv::Vec3b>(350, 320), lineColour);
  EXPECT_EQ(program.out(), "");  // totals come at the end

  // Any key goes on: the next pause is at a later frame.
  pressKey(window, "a");
  pressKey(window, "space");
  ASSERT_TRUE(waitUntil([&] { return pausedAt(program.err()) > paused; })) << program.err();
  const long long later = pausedAt(program.err());

  // Escape ends the run as stopped, with status 0 and the summary written.
  pressKey(window, "Escape");
  const Outcome end = program.wait();
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.status, 0);
  const json summary = readJson(dir + "/w.json");
  EXPECT_EQ(summary["ended"], "stopped");
  // The summary counts at least every frame up to and including the later pause.
  EXPECT_GE(summary["frames_processed"].get<long long>(), later + 1);
  EXPECT_LT(summary["frames_processed"].get<int>(), 260);
  // Three lines of totals: one each for the two lines and one for the tracks.
  EXPECT_EQ(harness::lines(end.out).size(), 3u);
}

TEST(TrafficCountWindow, AStopSignalEndsAPause) {
  const std::string dir = support::scratchDir();
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const std::string stem = dir + "/" + std::to_string(signal);
    std::vector<std::string> args = twowayArgs(stem + ".csv", stem + ".json");
    // twowayArgs always includes --no-window; removing it lets this run open its window.
    args.erase(std::find(args.begin(), args.end(), "--no-window"));
    Program program(TRAFFIC_COUNT_PATH, withArgs(args));
    WindowId window = 0;
    const long long paused = startAndPause(program, window, stem + ".csv");
    ASSERT_GE(paused, 0);
    ::kill(program.pid(), signal);
    const Outcome end = program.wait(Seconds(20));
    // The signal must end the pause without a key press; a run still waiting would time out here.
    ASSERT_TRUE(end.exited) << "still paused after the signal";
    EXPECT_EQ(end.status, 0);
    const json summary = readJson(stem + ".json");
    EXPECT_EQ(summary["ended"], "stopped");
    // Frames up to and including the paused one were counted before the stop.
    EXPECT_GE(summary["frames_processed"].get<long long>(), paused + 1);
    EXPECT_EQ(harness::lines(end.out).size(), 3u);
  }
}

} // namespace
