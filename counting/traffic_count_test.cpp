// traffic_count as a person runs it: the synthetic traffic videos counted
// headless against their truth, the outputs, bad input, interruptions, and
// what the window shows.
#include "cascade_detector.h"
#include "count_run.h"
#include "count_view.h"
#include "test_support.h"
#include "window_harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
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

json readJson(const std::string& path) {
  std::ifstream in(path);
  return json::parse(in, nullptr, false);
}

json truthOf(const std::string& scene) { return readJson(kSamples + "/" + scene + ".truth.json"); }

std::vector<std::string> lineArgs(const json& truth) {
  std::vector<std::string> args;
  for (const auto& line : truth["lines"]) {
    args.push_back("--line");
    args.push_back(line.get<std::string>());
  }
  return args;
}

struct Row {
  int frame, track;
  double time;
  std::string line, direction;
  cv::Rect box;
};

// The CSV rows after the header (which must be exact); fails the test on a
// malformed row.
std::vector<Row> readRows(const std::string& text) {
  std::vector<Row> rows;
  const std::vector<std::string> all = lines(text);
  EXPECT_FALSE(all.empty());
  if (all.empty())
    return rows;
  EXPECT_EQ(all[0], "frame,time_s,track,line,direction,x,y,width,height");
  for (std::size_t i = 1; i < all.size(); ++i) {
    std::istringstream in(all[i]);
    std::vector<std::string> f;
    for (std::string field; std::getline(in, field, ',');)
      f.push_back(field);
    EXPECT_EQ(f.size(), 9u) << all[i];
    if (f.size() != 9)
      continue;
    rows.push_back({std::stoi(f[0]), std::stoi(f[2]), std::stod(f[1]), f[3], f[4],
                    cv::Rect(std::stoi(f[5]), std::stoi(f[6]), std::stoi(f[7]), std::stoi(f[8]))});
  }
  return rows;
}

std::string expectedTotals(const json& truth) {
  std::string text;
  for (const auto& lineText : truth["lines"]) {
    const std::string s = lineText.get<std::string>();
    const std::string name = s.substr(s.rfind(',') + 1);
    const json& t = truth["totals"][name];
    text += name + ": " + std::to_string(t["in"].get<int>()) + " in, " +
            std::to_string(t["out"].get<int>()) + " out\n";
  }
  return text + "tracks: " + std::to_string(truth["vehicles"].get<int>()) + "\n";
}

// Every true crossing has one row on the same line in the same direction,
// its frame within one of the truth's, its time that frame's, and its box
// on the line; nothing else is counted.
void expectRowsMatchTruth(const std::vector<Row>& rows, const json& truth, int upToFrame) {
  std::vector<bool> used(rows.size(), false);
  int expected = 0;
  for (const auto& c : truth["crossings"]) {
    const int frame = c["frame"].get<int>();
    if (frame > upToFrame)
      continue;
    ++expected;
    bool found = false;
    for (std::size_t i = 0; i < rows.size() && !found; ++i)
      if (!used[i] && rows[i].line == c["line"] && rows[i].direction == c["direction"] &&
          std::abs(rows[i].frame - frame) <= 1)
        used[i] = found = true;
    EXPECT_TRUE(found) << "no row for the crossing " << c.dump();
  }
  EXPECT_EQ(static_cast<int>(rows.size()), expected);
  for (const Row& r : rows) {
    EXPECT_NEAR(r.time, r.frame / 25.0, 0.0006) << "frame " << r.frame;
    const double centre = r.box.x + r.box.width / 2.0;
    const double lineX = r.line == "south" ? 480 : 320;
    EXPECT_NEAR(centre, lineX, 12) << "row at frame " << r.frame << " on " << r.line;
  }
}

class TrafficCountScene : public ::testing::TestWithParam<const char*> {};

TEST_P(TrafficCountScene, CountsExactlyWithAnyNumberOfWorkers) {
  {
    const std::string scene = GetParam();
    const json truth = truthOf(scene);
    ASSERT_FALSE(truth.is_discarded());
    std::map<int, std::string> csvByThreads, outByThreads;
    for (int threads : {1, 2}) {
      const std::string stem = support::scratchDir() + "/" + scene + "." + std::to_string(threads);
      std::vector<std::string> args{kCascade, kSamples + "/" + scene + ".avi", "--no-window",
                                    "--threads", std::to_string(threads), "--csv", stem + ".csv",
                                    "--json", stem + ".json"};
      const auto lineOptions = lineArgs(truth);
      args.insert(args.end(), lineOptions.begin(), lineOptions.end());
      const Outcome run = harness::run(TRAFFIC_COUNT_PATH, withArgs(args), Seconds(120));
      ASSERT_TRUE(run.exited) << run.err;
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, expectedTotals(truth));
      EXPECT_EQ(run.err, "");
      csvByThreads[threads] = support::readFile(stem + ".csv");
      outByThreads[threads] = run.out;
      expectRowsMatchTruth(readRows(csvByThreads[threads]), truth, truth["frames"].get<int>());

      const json summary = readJson(stem + ".json");
      ASSERT_FALSE(summary.is_discarded());
      EXPECT_EQ(summary["video"], kSamples + "/" + scene + ".avi");
      EXPECT_EQ(summary["frames"], truth["frames"]);
      EXPECT_EQ(summary["frames_processed"], truth["frames"]);
      EXPECT_EQ(summary["fps"], 25.0);
      EXPECT_GT(summary["processing_fps"].get<double>(), 0.0);
      EXPECT_EQ(summary["ended"], "end");
      EXPECT_EQ(summary["parameters"]["threads"], threads);
      EXPECT_EQ(summary["parameters"]["confirm"], 3);
      EXPECT_EQ(summary["parameters"]["max_missed"], 10);
      EXPECT_EQ(summary["tracks"], truth["vehicles"]);
      ASSERT_EQ(summary["lines"].size(), truth["lines"].size());
      for (const auto& line : summary["lines"]) {
        const json& t = truth["totals"][line["name"].get<std::string>()];
        EXPECT_EQ(line["in"], t["in"]);
        EXPECT_EQ(line["out"], t["out"]);
      }
    }
    EXPECT_EQ(csvByThreads[1], csvByThreads[2]);
    EXPECT_EQ(outByThreads[1], outByThreads[2]);
  }
}

INSTANTIATE_TEST_SUITE_P(Scenes, TrafficCountScene, ::testing::ValuesIn(kScenes),
                         [](const ::testing::TestParamInfo<const char*>& scene) {
                           std::string name = scene.param;
                           name.erase(0, name.find('_') + 1);
                           return name;
                         });

TEST(TrafficCount, WithoutADisplayCountsOnTheDefaultLine) {
  // The default line runs along the lane boundary in the middle of the
  // road: no vehicle crosses it.
  const std::string summary = support::scratchDir() + "/summary.json";
  const Outcome run = harness::run(
      TRAFFIC_COUNT_PATH,
      withoutDisplay({kCascade, kSamples + "/traffic_twoway.avi", "--json", summary}),
      Seconds(120));
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err,
            "traffic_count: no display (DISPLAY and WAYLAND_DISPLAY are unset); counting without "
            "a window\n");
  EXPECT_EQ(run.out, "line1: 0 in, 0 out\ntracks: 8\n");
  const json s = readJson(summary);
  ASSERT_EQ(s["lines"].size(), 1u);
  EXPECT_EQ(s["lines"][0]["name"], "line1");
  EXPECT_EQ(s["lines"][0]["from"], json::array({0.0, 180.0}));
  EXPECT_EQ(s["lines"][0]["to"], json::array({640.0, 180.0}));
}

TEST(TrafficCount, BadInputStopsWithOneLineBeforeAnyWork) {
  const std::string dir = support::scratchDir();
  const std::string video = kSamples + "/traffic_stop.avi";
  support::writeFile(dir + "/words.txt", "not a cascade and not a video\n");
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
      {{kCascade, video, "--line", "1,2,3"}, "--line \"1,2,3\": expected X1,Y1,X2,Y2"},
      {{kCascade, video, "--line", "a,2,3,4"}, "\"a\" is not a number"},
      {{kCascade, video, "--line", "9,9,9,9"}, "the line has no length"},
      {{kCascade, video, "--frobnicate"}, "--frobnicate"},
      {{kCascade, video, "--confirm", "0"}, "--confirm"},
      {{kCascade, video, "--max-missed", "-1"}, "--max-missed"},
      {{kCascade, video, "--threads", "0"}, "--threads"},
      {{kCascade, video, "--threads", "many"}, "--threads"},
      {{kCascade, video, "--scale", "0"}, "--scale"},
      {{kCascade, video, "--scale-factor", "1"}, "--scale-factor"},
      {{kCascade, video, "--min-neighbors", "0"}, "--min-neighbors"},
      {{kCascade, video, "--min-size", "5000"}, "--min-size 5000 is larger than the searched picture"},
      {{kCascade, video, "--csv", dir + "/no/such/dir/c.csv"}, "cannot write the CSV file"},
      {{kCascade, video, "--json", dir + "/no/such/dir/s.json"}, "cannot write the JSON file"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args)
      shown += a + " ";
    SCOPED_TRACE(shown);
    const Outcome run = harness::run(TRAFFIC_COUNT_PATH, withoutDisplay(c.args));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    ASSERT_EQ(lines(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.err.rfind("traffic_count: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

TEST(TrafficCount, HelpListsTheOptions) {
  const Outcome run = harness::run(TRAFFIC_COUNT_PATH, withoutDisplay({"--help"}));
  EXPECT_EQ(run.status, 0);
  for (const char* option : {"--line", "--scale", "--scale-factor", "--min-neighbors", "--min-size",
                             "--confirm", "--max-missed", "--csv", "--json", "--no-window",
                             "--threads"})
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
}

TEST(TrafficCount, ALineOutsideTheFrameWarnsAndTheRunGoesOn) {
  const Outcome run = harness::run(
      TRAFFIC_COUNT_PATH,
      withoutDisplay({kCascade, kSamples + "/traffic_stop.avi", "--line", "320,0,320,360,middle",
                      "--line", "700,0,900,360,far", "--no-window"}),
      Seconds(120));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "traffic_count: warning: the line far lies wholly outside the 640 x 360 "
                     "frame; nothing can cross it\n");
  EXPECT_EQ(run.out, "middle: 2 in, 2 out\nfar: 0 in, 0 out\ntracks: 3\n");
}

TEST(TrafficCount, AVideoThatBreaksOffIsCountedUpToTheBreak) {
  const std::string whole = support::readFile(kSamples + "/traffic_twoway.avi");
  const std::string dir = support::scratchDir();
  support::writeFile(dir + "/cut.avi", whole.substr(0, whole.size() * 3 / 4));
  const json truth = truthOf("traffic_twoway");
  std::vector<std::string> args{kCascade, dir + "/cut.avi", "--no-window", "--csv",
                                dir + "/cut.csv", "--json", dir + "/cut.json"};
  const auto lineOptions = lineArgs(truth);
  args.insert(args.end(), lineOptions.begin(), lineOptions.end());
  const Outcome run = harness::run(TRAFFIC_COUNT_PATH, withoutDisplay(args), Seconds(120));
  EXPECT_EQ(run.status, 0);
  const json summary = readJson(dir + "/cut.json");
  const int processed = summary["frames_processed"].get<int>();
  EXPECT_GT(processed, 150);
  EXPECT_LT(processed, 260);
  EXPECT_EQ(summary["ended"], "broken");
  EXPECT_EQ(run.err, "traffic_count: the video \"" + dir + "/cut.avi\" breaks off after frame " +
                         std::to_string(processed) + " of the 260 it declares; counted up to there\n");
  // Crossings that were over by the break are all there.
  expectRowsMatchTruth(readRows(support::readFile(dir + "/cut.csv")), truth, processed - 5);
}

// Starts a slow count of the two-way scene and waits for its first rows.
std::unique_ptr<Program> startCounting(const std::string& csv, const std::string& summary) {
  const json truth = truthOf("traffic_twoway");
  std::vector<std::string> args{kCascade, kSamples + "/traffic_twoway.avi", "--no-window",
                                "--threads", "1", "--csv", csv, "--json", summary};
  const auto lineOptions = lineArgs(truth);
  args.insert(args.end(), lineOptions.begin(), lineOptions.end());
  auto program = std::make_unique<Program>(TRAFFIC_COUNT_PATH, withoutDisplay(args));
  EXPECT_TRUE(waitUntil([&] { return lines(support::readFile(csv)).size() >= 3; }, Seconds(60)));
  return program;
}

TEST(TrafficCount, AKilledRunKeepsEveryRowCounted) {
  const std::string dir = support::scratchDir();
  auto program = startCounting(dir + "/k.csv", dir + "/k.json");
  ::kill(program->pid(), SIGKILL);
  const Outcome end = program->wait();
  EXPECT_EQ(end.signal, SIGKILL);
  const std::string csv = support::readFile(dir + "/k.csv");
  ASSERT_FALSE(csv.empty());
  EXPECT_EQ(csv.back(), '\n');
  const std::vector<Row> rows = readRows(csv);
  ASSERT_GE(rows.size(), 2u);
  expectRowsMatchTruth(rows, truthOf("traffic_twoway"), rows.back().frame);
}

TEST(TrafficCount, InterruptFinishesTheOutputs) {
  const std::string dir = support::scratchDir();
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const std::string stem = dir + "/" + std::to_string(signal);
    auto program = startCounting(stem + ".csv", stem + ".json");
    ::kill(program->pid(), signal);
    const Outcome end = program->wait(Seconds(60));
    ASSERT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
    const json summary = readJson(stem + ".json");
    ASSERT_FALSE(summary.is_discarded());
    EXPECT_EQ(summary["ended"], "stopped");
    EXPECT_LT(summary["frames_processed"].get<int>(), 260);
    const std::vector<Row> rows = readRows(support::readFile(stem + ".csv"));
    int in = 0, out = 0;
    for (const Row& r : rows)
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
  picture(counting::kRateBox).setTo(cv::Scalar::all(0));
  return picture;
}

TEST(TrafficCountWindow, ShowsTracksLinesAndTotalsPausesAndEnds) {
  const json truth = truthOf("traffic_twoway");
  const std::string dir = support::scratchDir();
  std::vector<std::string> args{kCascade, kSamples + "/traffic_twoway.avi", "--threads", "2",
                                "--json", dir + "/w.json", "--csv", dir + "/w.csv"};
  const auto lineOptions = lineArgs(truth);
  args.insert(args.end(), lineOptions.begin(), lineOptions.end());
  Program program(TRAFFIC_COUNT_PATH, withArgs(args));
  const WindowId window = waitForWindow("traffic_count");
  ASSERT_NE(window, 0u);
  // Pause once the first vehicles have been counted.
  ASSERT_TRUE(waitUntil([&] { return lines(support::readFile(dir + "/w.csv")).size() >= 3; },
                        Seconds(60)));
  pressKey(window, "space");
  cv::Mat shown, again;
  ASSERT_TRUE(waitUntil([&] {
    shown = grabPicture(window, {640, 360});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    again = grabPicture(window, {640, 360});
    return !shown.empty() && !again.empty() && cv::norm(shown, again, cv::NORM_INF) == 0;
  }));
  shown = withoutRate(shown);

  // The same run through the library: the window must show one of its frames.
  std::vector<counting::CountingLine> lines;
  for (const auto& lineText : truth["lines"])
    lines.push_back(std::get<counting::CountingLine>(counting::parseLine(lineText, 1)));
  counting::TrafficCounter counter(lines, {});
  std::string error;
  auto source = counting::VideoFileSource::open(kSamples + "/traffic_twoway.avi", error);
  ASSERT_TRUE(source) << error;
  int match = -1;
  int boxesAtMatch = 0;
  cv::Mat drawn;
  counting::runCounting(*source, detection::cascadeFactory(kCascade, {}, "cars"), 1, counter,
                        nullptr,
                        [&](const counting::FrameView& view) {
                          if (match >= 0)
                            return;
                          counting::drawCountingView(view, drawn);
                          if (cv::norm(withoutRate(drawn), shown, cv::NORM_INF) == 0) {
                            match = view.index;
                            for (const auto& t : view.counter.tracker().slots())
                              boxesAtMatch += t.active && t.id > 0;
                          }
                        },
                        nullptr);
  ASSERT_GE(match, 99) << "the paused window shows no frame after the first crossing";
  EXPECT_GT(boxesAtMatch, 0);
  // The middle line is drawn in its colour where no vehicle or label covers it.
  const cv::Vec3b lineColour(255, 160, 0);
  EXPECT_EQ(shown.at<cv::Vec3b>(20, 320), lineColour);
  EXPECT_EQ(shown.at<cv::Vec3b>(350, 320), lineColour);

  EXPECT_EQ(program.out(), "");  // totals come at the end
  pressKey(window, "Escape");
  const Outcome end = program.wait();
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.status, 0);
  const json summary = readJson(dir + "/w.json");
  EXPECT_EQ(summary["ended"], "stopped");
  EXPECT_GE(summary["frames_processed"].get<int>(), match + 1);
  EXPECT_LT(summary["frames_processed"].get<int>(), 260);
  EXPECT_EQ(harness::lines(end.out).size(), 3u);
}

} // namespace
