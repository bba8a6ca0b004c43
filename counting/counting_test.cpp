// The counting library: lines, assignment, tracking and the crossing rule on
// made-up detections whose truth is plain, and the search of one frame.
#include "assignment.h"
#include "count_outputs.h"
#include "count_run.h"
#include "count_view.h"
#include "counting_line.h"
#include "road_scene.h"
#include "traffic_counter.h"
#include "traffic_scenes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>

using namespace counting;

TEST(ParseLine, ReadsEndsAndNames) {
  const struct {
    const char* text;
    int index;
    CountingLine line;
  } cases[] = {
      {"0,200,640,200", 1, {"line1", {0, 200}, {640, 200}}},
      {" 10.5 , 20 ,30,40.25 ", 3, {"line3", {10.5, 20}, {30, 40.25}}},
      {"100,0,100,400,east gate", 2, {"east gate", {100, 0}, {100, 400}}},
      {"-5,-5,5,5", 1, {"line1", {-5, -5}, {5, 5}}},
  };
  for (const auto& c : cases) {
    const auto parsed = parseLine(c.text, c.index);
    ASSERT_TRUE(std::holds_alternative<CountingLine>(parsed)) << c.text;
    const CountingLine& line = std::get<CountingLine>(parsed);
    EXPECT_EQ(line.name, c.line.name) << c.text;
    EXPECT_EQ(line.a, c.line.a) << c.text;
    EXPECT_EQ(line.b, c.line.b) << c.text;
  }
}

TEST(ParseLine, RefusesMalformedLinesNamingTheProblem) {
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"1,2,3", "got 3 fields"},        {"1,2,3,4,a,b", "got 6 fields"},
      {"", "got 1 field"},              {"1,2,x,4", "\"x\" is not a number"},
      {"1,2,,4", "\"\" is not a number"}, {"1,2,3,4e999", "is not a number"},
      {"1,2,nan,4", "is not a number"}, {"5,5,5,5", "no length"},
      {"1,2,3,4, ", "name is empty"},
      {"1e300,0,-1e300,180", "\"1e300\" is more than 100000 pixels"},
      {"0,0,0,-100001", "\"-100001\" is more than 100000 pixels"},
  };
  for (const auto& c : cases) {
    const auto parsed = parseLine(c.text, 1);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.text;
    const std::string& message = std::get<std::string>(parsed);
    EXPECT_NE(message.find(std::string("\"") + c.text + "\""), std::string::npos) << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
  }
}

// The one rule for a set of lines: every problem said, the sound lines kept.
TEST(ParseLines, HoldsEveryLineToOneRuleAndSaysEachProblem) {
  std::vector<CountingLine> lines;
  const std::vector<std::string> problems = parseLines(
      {"0,0,9,9,gate", "1,2,3", "9,0,0,9,gate", "0,5,9,5", "1,1,2,2," + std::string(65, 'x'),
       "1,1,2,2,tab\there", "1,1,2,2," + std::string(64, 'y')},
      lines);
  EXPECT_EQ(problems, (std::vector<std::string>{
                          "--line \"1,2,3\": expected X1,Y1,X2,Y2 or X1,Y1,X2,Y2,NAME, got 3 fields",
                          "--line \"9,0,0,9,gate\": another line is named \"gate\"; each needs a "
                          "name of its own",
                          "--line \"1,1,2,2," + std::string(65, 'x') +
                              "\": the name is longer than 64 bytes",
                          "--line \"1,1,2,2,tab\there\": the name holds a control character"}));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].name, "gate");
  EXPECT_EQ(lines[1].name, "line4");
  EXPECT_EQ(lines[2].name, std::string(64, 'y'));
}

TEST(CountingLine, LiesWithinReachOfThePicture) {
  const cv::Size frame(640, 360);
  const struct {
    CountingLine line;
    bool sound;
  } cases[] = {
      {{"in", {10, 10}, {20, 20}}, true},
      {{"near", {700, 0}, {900, 360}}, true},          // outside, within a frame's width
      {{"reach", {-640, -360}, {1280, 720}}, true},    // the furthest allowed
      {{"right", {0, 0}, {1281, 10}}, false},
      {{"above", {10, -361}, {10, 10}}, false},
      {{"huge", {-1e5, 180}, {1e5, 180}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(placementProblem(c.line, frame).empty(), c.sound) << placementProblem(c.line, frame);
  EXPECT_EQ(placementProblem({"far", {0, 0}, {5000, 180}}, frame),
            "the line far has an end at (5000, 180), far outside the 640 x 360 frame (an end may "
            "lie at most the frame's width or height beyond its edges)");
}

TEST(CountingLine, DefaultSideAndFrame) {
  const CountingLine middle = defaultLine({640, 360});
  EXPECT_EQ(middle.name, "line1");
  EXPECT_EQ(middle.a, cv::Point2d(0, 180));
  EXPECT_EQ(middle.b, cv::Point2d(640, 180));
  // y grows downward: below the left-to-right line is the positive side.
  EXPECT_LT(side(middle, {10, 100}), 0);
  EXPECT_GT(side(middle, {10, 300}), 0);
  EXPECT_EQ(side(middle, {10, 180}), 0);

  const cv::Size frame(640, 360);
  const struct {
    CountingLine line;
    bool touches;
  } cases[] = {
      {{"in", {10, 10}, {20, 20}}, true},
      {{"across", {-100, 180}, {900, 180}}, true},
      {{"edge", {0, 360}, {640, 360}}, true},
      {{"left", {-50, 0}, {-10, 360}}, false},
      {{"below", {0, 400}, {640, 420}}, false},
      {{"corner miss", {600, -100}, {700, 50}}, false},
      {{"corner cut", {600, -20}, {660, 40}}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(touchesFrame(c.line, frame), c.touches) << c.line.name;
}

TEST(AssignMinCost, MatchesBruteForce) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> value(0.0, 1.0);
  AssignmentBuffers buffers;
  std::vector<int> match;
  for (int rows = 0; rows <= 5; ++rows)
    for (int cols = 0; cols <= 5; ++cols)
      for (int round = 0; round < 20; ++round) {
        std::vector<double> cost(static_cast<std::size_t>(rows) * cols);
        for (double& c : cost)
          c = round % 2 ? std::floor(value(random) * 3) : value(random);  // ties too
        assignMinCost(cost, rows, cols, match, buffers);
        ASSERT_EQ(match.size(), static_cast<std::size_t>(rows));
        double total = 0;
        std::vector<int> usedCols;
        for (int r = 0; r < rows; ++r)
          if (match[r] >= 0) {
            total += cost[static_cast<std::size_t>(r) * cols + match[r]];
            usedCols.push_back(match[r]);
          }
        std::sort(usedCols.begin(), usedCols.end());
        EXPECT_EQ(std::adjacent_find(usedCols.begin(), usedCols.end()), usedCols.end());
        EXPECT_EQ(static_cast<int>(usedCols.size()), std::min(rows, cols));
        // Best over every assignment of the smaller side.
        double best = std::numeric_limits<double>::infinity();
        const int n = std::max(rows, cols);
        std::vector<int> perm(n);
        std::iota(perm.begin(), perm.end(), 0);
        do {
          double sum = 0;
          for (int r = 0; r < rows; ++r)
            if (perm[r] < cols)
              sum += cost[static_cast<std::size_t>(r) * cols + perm[r]];
          best = std::min(best, sum);
        } while (std::next_permutation(perm.begin(), perm.end()));
        if (rows == 0 || cols == 0)
          best = 0;
        EXPECT_NEAR(total, best, 1e-9) << rows << " x " << cols << " round " << round;
      }
}

// Made-up traffic: each vehicle is a box path over frames, seen or not.
struct Vehicle {
  std::function<cv::Rect(int)> box;
  std::function<bool(int)> seen;  // empty: seen in every frame
  int first = 0, last = 0;
};

// A 60 x 30 box whose centre moves from (x0, y0) by (dx, dy) per frame.
std::function<cv::Rect(int)> moving(double x0, double y0, double dx, double dy) {
  return [=](int f) {
    return cv::Rect(static_cast<int>(std::lround(x0 + dx * f)) - 30,
                    static_cast<int>(std::lround(y0 + dy * f)) - 15, 60, 30);
  };
}

// Frames are numbered from `firstFrame` on; the vehicles' paths count from 0.
std::vector<Crossing> runTraffic(TrafficCounter& counter, const std::vector<Vehicle>& vehicles,
                                 int frames, long long firstFrame = 0) {
  std::vector<Crossing> all, counted;
  std::vector<cv::Rect> detections;
  for (int f = 0; f < frames; ++f) {
    detections.clear();
    counted.clear();
    for (const Vehicle& v : vehicles)
      if (f >= v.first && f <= v.last && (!v.seen || v.seen(f)))
        detections.push_back(v.box(f));
    counter.addFrame(firstFrame + f, f / 25.0, detections, counted);
    all.insert(all.end(), counted.begin(), counted.end());
  }
  return all;
}

TEST(TrafficCounter, WorkedDirectionExamples) {
  // Top to bottom at x = 100: moving right is "in".
  TrafficCounter down({{"down", {100, 0}, {100, 400}}}, {});
  auto crossings = runTraffic(down, {{moving(40, 200, 3, 0), {}, 0, 40}}, 41);
  ASSERT_EQ(crossings.size(), 1u);
  EXPECT_TRUE(crossings[0].in);
  EXPECT_EQ(crossings[0].frame, 21);  // centre at 103, first frame past x = 100
  EXPECT_EQ(crossings[0].track, 1);
  EXPECT_EQ(crossings[0].box, cv::Rect(73, 185, 60, 30));
  EXPECT_DOUBLE_EQ(crossings[0].time_s, 21 / 25.0);

  // Left to right at y = 200: moving up is "in", moving down "out".
  TrafficCounter across({{"across", {0, 200}, {640, 200}}}, {});
  crossings = runTraffic(across,
                         {{moving(100, 300, 0, -4), {}, 0, 50}, {moving(400, 100, 0, 4), {}, 0, 50}},
                         51);
  ASSERT_EQ(crossings.size(), 2u);
  EXPECT_EQ(across.totals()[0].in, 1);
  EXPECT_EQ(across.totals()[0].out, 1);
  EXPECT_EQ(across.confirmedTracks(), 2);
}

TEST(TrafficCounter, JitterOnTheLineCountsOnceAndTurningBackCountsAgain) {
  const CountingLine line{"gate", {300, 0}, {300, 400}};
  // Drives up to the line, stops on it wobbling 3 pixels either side for 40
  // frames, then drives on.
  auto wobbly = [](int f) {
    double x = 200 + 4.0 * f;
    if (f >= 25 && f < 65)
      x = 300 + ((f / 2) % 2 ? 3 : -3);
    else if (f >= 65)
      x = 303 + 4.0 * (f - 65);
    return cv::Rect(static_cast<int>(x) - 30, 185, 60, 30);
  };
  TrafficCounter counter({line}, {});
  auto crossings = runTraffic(counter, {{wobbly, {}, 0, 90}}, 91);
  ASSERT_EQ(crossings.size(), 1u);
  EXPECT_TRUE(crossings[0].in);
  EXPECT_EQ(crossings[0].frame, 26);  // first frame over the line (x = 303)

  // Crosses, goes well past, comes back over it, goes well past again.
  auto uturn = [](int f) {
    const double x = f < 30 ? 240 + 4.0 * f : 360 - 4.0 * (f - 30);
    return cv::Rect(static_cast<int>(x) - 30, 185, 60, 30);
  };
  TrafficCounter back({line}, {});
  crossings = runTraffic(back, {{uturn, {}, 0, 60}}, 61);
  ASSERT_EQ(crossings.size(), 2u);
  EXPECT_TRUE(crossings[0].in);
  EXPECT_FALSE(crossings[1].in);
  EXPECT_EQ(crossings[0].track, crossings[1].track);
}

TEST(TrafficCounter, LinesChangedWhileCountingKeepTheirNumbersAndNeverCountTheMove) {
  // Two vehicles drive right along y = 200 at 4 pixels a frame, the first
  // from frame 0, the second from frame 30. At frame 30 the lines change:
  // "a" is dropped, "b" moves from x = 400 to x = 150 (behind the first
  // vehicle, ahead of the second), "c" is added at x = 300.
  TrafficCounter counter({{"a", {100, 0}, {100, 400}}, {"b", {400, 0}, {400, 400}}}, {});
  const std::vector<Vehicle> vehicles = {{moving(40, 200, 4, 0), {}, 0, 100},
                                         {moving(40, 200 - 120, 4, 0), {}, 30, 130}};
  std::vector<Crossing> all, counted;
  std::vector<cv::Rect> detections;
  for (int f = 0; f <= 130; ++f) {
    if (f == 30)
      counter.setLines({{"b", {150, 0}, {150, 400}}, {"c", {300, 0}, {300, 400}}});
    detections.clear();
    counted.clear();
    for (const Vehicle& v : vehicles)
      if (f >= v.first && f <= v.last)
        detections.push_back(v.box(f - v.first));
    counter.addFrame(f, f / 25.0, detections, counted);
    all.insert(all.end(), counted.begin(), counted.end());
  }
  ASSERT_EQ(counter.lines().size(), 3u);
  EXPECT_EQ(counter.lines()[2].name, "c");
  EXPECT_EQ(counter.lines()[1].a, cv::Point2d(150, 0));
  EXPECT_TRUE(counter.retired(0));
  EXPECT_FALSE(counter.retired(1) || counter.retired(2));
  // a: the first vehicle before the change; b: only the second (the first
  // was behind it when it moved); c: both.
  const std::vector<std::pair<int, int>> expected = {{0, 1}, {1, 2}, {2, 1}, {2, 2}};
  std::vector<std::pair<int, int>> got;
  for (const Crossing& c : all)
    got.emplace_back(c.line, c.track);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(counter.totals()[0].in, 1);
  EXPECT_EQ(counter.totals()[1].in, 1);
  EXPECT_EQ(counter.totals()[2].in, 2);
  // A retired line named again counts again, in its old place.
  counter.setLines({{"a", {100, 0}, {100, 400}}});
  EXPECT_FALSE(counter.retired(0));
  EXPECT_TRUE(counter.retired(1) && counter.retired(2));
}

// A camera bumped 15 pixels to the right at frame 10, its view followed at
// frame 30 (the line at x = 300 moves to x = 315): every vehicle crosses
// the road's line once and is counted once, whichever side of the line's
// old and new places it is on when the line moves.
TEST(TrafficCounter, FollowedLinesCountEveryVehicleOnce) {
  constexpr int kBump = 10, kFollow = 30, kShift = 15;
  struct Case {
    const char* what;
    double atFollow;  // the centre's x in the picture when the line moves
    double speed;     // pixels a frame, + to the right ("in")
  };
  const Case cases[] = {
      {"right, counted on the old place, the line moved past it", 308, 4},
      {"left, past the line's new place, not yet its old place", 308, -4},
      {"right, before both places", 290, 4},
      {"left, before both places", 330, -4},
      {"right, crossed before the bump", 400, 4},
  };
  std::vector<Vehicle> vehicles;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const double x0 = c.atFollow - kShift - c.speed * kFollow;
    const double y = 50 + 70.0 * static_cast<double>(i);
    vehicles.push_back({[=](int f) {
                          const double x = x0 + c.speed * f + (f >= kBump ? kShift : 0);
                          return cv::Rect(static_cast<int>(std::lround(x)) - 30, static_cast<int>(y) - 15, 60, 30);
                        },
                        {}, 0, 70});
  }
  TrafficCounter counter({{"gate", {300, 0}, {300, 400}}}, {});
  std::vector<Crossing> all, counted;
  std::vector<cv::Rect> detections;
  for (int f = 0; f <= 70; ++f) {
    if (f == kFollow)
      counter.followLines({{"gate", {300 + kShift, 0}, {300 + kShift, 400}}});
    detections.clear();
    counted.clear();
    for (const Vehicle& v : vehicles)
      detections.push_back(v.box(f));
    counter.addFrame(f, f / 25.0, detections, counted);
    all.insert(all.end(), counted.begin(), counted.end());
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const double y = 50 + 70.0 * static_cast<double>(i);
    std::vector<bool> directions;
    for (const Crossing& c : all)
      if (std::abs(c.box.y + c.box.height / 2.0 - y) < 5)
        directions.push_back(c.in);
    EXPECT_EQ(directions, std::vector<bool>{cases[i].speed > 0});
  }
  EXPECT_EQ(counter.lines()[0].a, cv::Point2d(315, 0));
  EXPECT_EQ(counter.confirmedTracks(), 5);
}

TEST(TrafficCounter, OnlyCrossingsThroughTheSegmentCount) {
  // A short line from y = 100 to y = 200; one vehicle passes through it,
  // one passes below its end, one runs along it without crossing.
  TrafficCounter counter({{"short", {300, 100}, {300, 200}}}, {});
  const auto crossings = runTraffic(counter,
                                    {{moving(200, 150, 4, 0), {}, 0, 60},
                                     {moving(200, 260, 4, 0), {}, 0, 60},
                                     {moving(330, 20, 0, 4), {}, 0, 60}},
                                    61);
  ASSERT_EQ(crossings.size(), 1u);
  EXPECT_EQ(crossings[0].box.y, 135);
}

TEST(TrafficCounter, MissedFramesKeepTheTrackUpToTheLimit) {
  const CountingLine line{"gate", {300, 0}, {300, 400}};
  struct Case {
    int hiddenFrames;  // hidden across the line, from frame 20 on
    int crossings;
    int tracks;
  };
  for (const Case& c : {Case{5, 1, 1}, Case{10, 1, 1}, Case{11, 0, 2}}) {
    TrafficCounter counter({line}, {3, 10});
    Vehicle v{moving(220, 200, 4, 0), [&](int f) { return f < 20 || f >= 20 + c.hiddenFrames; },
              0, 60};
    const auto crossings = runTraffic(counter, {v}, 61);
    EXPECT_EQ(static_cast<int>(crossings.size()), c.crossings) << c.hiddenFrames;
    EXPECT_EQ(counter.confirmedTracks(), c.tracks) << c.hiddenFrames;
    if (c.crossings == 1) {
      EXPECT_EQ(crossings[0].frame, 21) << c.hiddenFrames;  // 220 + 4 * 21 = 304
      EXPECT_EQ(crossings[0].box.x, 304 - 30) << c.hiddenFrames;
    }
  }
}

TEST(TrafficCounter, FrameNumbersPastTwoToThe31AreCountedExactly) {
  // Three years of a 25 fps camera: past what 32 bits hold. The vehicle is
  // hidden for the frames around the line, so the crossing's frame is worked
  // out between frame numbers that far apart.
  const long long first = 3'000'000'000LL;
  TrafficCounter counter({{"gate", {300, 0}, {300, 400}}}, {3, 10});
  Vehicle v{moving(220, 200, 4, 0), [](int f) { return f < 18 || f >= 24; }, 0, 60};
  const auto crossings = runTraffic(counter, {v}, 61, first);
  ASSERT_EQ(crossings.size(), 1u);
  EXPECT_EQ(crossings[0].frame, first + 21);  // 220 + 4 * 21 = 304
  EXPECT_EQ(csvRow(crossings[0], counter.lines()[0]).substr(0, 11), "3000000021,");
}

TEST(TrafficCounter, BriefFalseDetectionsNeverCount) {
  const CountingLine line{"gate", {300, 0}, {300, 400}};
  // A look-alike seen for two frames right on the line, jumping across it.
  Vehicle ghost{[](int f) { return cv::Rect(f == 10 ? 250 : 290, 100, 60, 30); }, {}, 10, 11};
  TrafficCounter counter({line}, {3, 10});
  EXPECT_TRUE(runTraffic(counter, {ghost}, 30).empty());
  EXPECT_EQ(counter.confirmedTracks(), 0);

  // Seen three frames, crossing while still tentative: counted when confirmed.
  Vehicle quick{moving(284, 200, 10, 0), {}, 0, 20};
  TrafficCounter confirmed({line}, {3, 10});
  const auto crossings = runTraffic(confirmed, {quick}, 21);
  ASSERT_EQ(crossings.size(), 1u);
  EXPECT_EQ(crossings[0].frame, 2);
  EXPECT_EQ(crossings[0].track, 1);
}

TEST(TrafficCounter, NeighboursPassingKeepTheirTracks) {
  // Two lanes 40 pixels apart, one fast and one slow vehicle the same way;
  // the fast one overtakes right on the line. Then a pair meeting head-on.
  const CountingLine line{"gate", {300, 0}, {300, 400}};
  TrafficCounter counter({line}, {});
  const auto crossings = runTraffic(counter,
                                    {{moving(120, 180, 6, 0), {}, 0, 50},
                                     {moving(210, 220, 3, 0), {}, 0, 50},
                                     {moving(500, 300, -5, 0), {}, 0, 60},
                                     {moving(100, 340, 5, 0), {}, 0, 60}},
                                    61);
  EXPECT_EQ(counter.confirmedTracks(), 4);
  EXPECT_EQ(counter.totals()[0].in, 3);
  EXPECT_EQ(counter.totals()[0].out, 1);
  std::vector<int> tracks;
  for (const Crossing& c : crossings)
    tracks.push_back(c.track);
  std::sort(tracks.begin(), tracks.end());
  EXPECT_EQ(tracks, (std::vector<int>{1, 2, 3, 4}));
}

// Made-up traffic with a class named by each detection.
struct LabelledVehicle {
  Vehicle vehicle;
  std::function<std::string(int)> label;
};

std::vector<Crossing> runLabelled(TrafficCounter& counter,
                                  const std::vector<LabelledVehicle>& vehicles, int frames) {
  std::vector<Crossing> all, counted;
  std::vector<detection::Detection> detections;
  for (int f = 0; f < frames; ++f) {
    detections.clear();
    counted.clear();
    for (const LabelledVehicle& l : vehicles) {
      const Vehicle& v = l.vehicle;
      if (f >= v.first && f <= v.last && (!v.seen || v.seen(f)))
        detections.push_back({v.box(f), l.label(f), 1.0});
    }
    counter.addFrame(f, f / 25.0, detections, counted);
    all.insert(all.end(), counted.begin(), counted.end());
  }
  return all;
}

std::function<std::string(int)> always(const std::string& label) {
  return [label](int) { return label; };
}

// `first` up to frame `last`, `then` after it.
std::function<std::string(int)> switching(const std::string& first, int last,
                                          const std::string& then) {
  return [=](int f) { return f <= last ? first : then; };
}

std::string classesText(const TrafficCounter& counter) {
  std::string text;
  for (std::size_t l = 0; l < counter.lines().size(); ++l)
    for (const auto& [label, t] : counter.classTotals()[l])
      text += counter.lines()[l].name + " " + label + " " + std::to_string(t.in) + "/" +
              std::to_string(t.out) + "; ";
  return text;
}

TEST(TrafficCounter, CountsEachClassExactly) {
  // A vertical gate at x = 300 and a horizontal line at y = 240 from x = 0
  // to 200. A vehicle from x = 220 at 4 px a frame leaves the gate's band
  // on frame 22, when the crossing is counted; a vehicle seen from frame 1
  // on then has 22 detections.
  const CountingLine gate{"gate", {300, 0}, {300, 400}};
  const CountingLine side{"side", {0, 240}, {200, 240}};
  const struct {
    const char* name;
    std::vector<LabelledVehicle> vehicles;
    std::vector<std::string> crossingClasses;  // in the order counted
    std::string totals;
  } cases[] = {
      {"two kinds in both directions",
       {{{moving(220, 60, 4, 0), {}, 0, 60}, always("cars")},
        {{moving(420, 130, -4, 0), {}, 0, 60}, always("cars")},
        {{moving(200, 200, 5, 0), {}, 0, 60}, always("buses")},
        {{moving(100, 320, 0, -4), {}, 0, 60}, always("buses")},  // up through side
        {{moving(100, 380, 3, 0), {}, 0, 30}, always("trucks")}},  // crosses nothing
       {"cars", "buses", "buses", "cars"},  // three on frame 22, the last on 32
       "gate buses 1/0; gate cars 1/1; side buses 1/0; "},
      // The class most often seen up to the crossing; a tie goes to the
      // class seen first.
      {"most seen", {{{moving(220, 200, 4, 0), {}, 1, 60}, switching("vans", 9, "cars")}},
       {"cars"}, "gate cars 1/0; "},
      {"tie", {{{moving(220, 200, 4, 0), {}, 1, 60}, switching("vans", 11, "cars")}},
       {"vans"}, "gate vans 1/0; "},
      {"tie the other way", {{{moving(220, 200, 4, 0), {}, 1, 60}, switching("cars", 11, "vans")}},
       {"cars"}, "gate cars 1/0; "},
      {"one more first", {{{moving(220, 200, 4, 0), {}, 1, 60}, switching("vans", 12, "cars")}},
       {"vans"}, "gate vans 1/0; "},
      // A flicker of another class now and then does not change the class.
      {"flicker",
       {{{moving(220, 200, 4, 0), {}, 0, 60},
         [](int f) { return f % 5 == 3 ? std::string("buses") : std::string("cars"); }}},
       {"cars"}, "gate cars 1/0; "},
      // Crossed while tentative: counted at confirmation with the class by then.
      {"crossed while tentative", {{{moving(284, 200, 10, 0), {}, 0, 20}, always("bikes")}},
       {"bikes"}, "gate bikes 1/0; "},
      // A track that ends and a new one at the same place learn afresh.
      {"new track, new class",
       {{{moving(220, 200, 4, 0), {}, 0, 30}, always("cars")},
        {{moving(220 - 4 * 40, 200, 4, 0), {}, 40, 80}, always("vans")}},
       {"cars", "vans"}, "gate cars 1/0; gate vans 1/0; "},
  };
  for (const auto& c : cases) {
    TrafficCounter counter({gate, side}, {3, 10});
    const auto crossings = runLabelled(counter, c.vehicles, 90);
    std::vector<std::string> classes;
    for (const Crossing& x : crossings)
      classes.push_back(x.label);
    EXPECT_EQ(classes, c.crossingClasses) << c.name;
    EXPECT_EQ(classesText(counter), c.totals) << c.name;
    // Per class, the line totals split without remainder.
    for (std::size_t l = 0; l < counter.lines().size(); ++l) {
      int in = 0, out = 0;
      for (const auto& entry : counter.classTotals()[l]) {
        in += entry.second.in;
        out += entry.second.out;
      }
      EXPECT_EQ(in, counter.totals()[l].in) << c.name;
      EXPECT_EQ(out, counter.totals()[l].out) << c.name;
    }
  }
}

TEST(TrafficCounter, OneVehicleLabelledTwiceIsOneTrackOfItsCommonestClass) {
  // One vehicle from x = 220 at 4 px a frame for 40 frames across the gate
  // at x = 300, given as a car box and a truck box in every frame, as a
  // network may label a pickup both ways at once.
  const CountingLine gate{"gate", {300, 0}, {300, 400}};
  const auto shifted = [](int f, int dx, int dy) { return moving(220, 200, 4, 0)(f) + cv::Point(dx, dy); };
  const struct {
    const char* name;
    std::function<std::vector<detection::Detection>(int)> seen;
    int tracks;
    std::vector<std::string> crossingClasses;
  } cases[] = {
      {"the same box, as sure", [&](int f) {
         return std::vector<detection::Detection>{{shifted(f, 0, 0), "car", 0.6},
                                                  {shifted(f, 0, 0), "truck", 0.6}};
       }, 1, {"car"}},
      // Boxes a few pixels apart (overlap 0.82); the truck is the surer two
      // frames in three, so the vehicle is a truck, though a car now and then.
      {"the surer class most often", [&](int f) {
         return std::vector<detection::Detection>{{shifted(f, 0, 0), "car", 0.6},
                                                  {shifted(f, 6, 0), "truck", f % 3 ? 0.7 : 0.5}};
       }, 1, {"truck"}},
      // Two vehicles in neighbouring lanes overlap by a fifth: both stay.
      {"neighbours of two classes", [&](int f) {
         return std::vector<detection::Detection>{{shifted(f, 0, 0), "car", 0.6},
                                                  {shifted(f, 0, 20), "truck", 0.9}};
       }, 2, {"car", "truck"}},
  };
  for (const auto& c : cases) {
    TrafficCounter counter({gate}, {3, 10});
    std::vector<Crossing> all, counted;
    for (int f = 0; f < 40; ++f) {
      counted.clear();
      counter.addFrame(f, f / 25.0, c.seen(f), counted);
      all.insert(all.end(), counted.begin(), counted.end());
    }
    EXPECT_EQ(counter.confirmedTracks(), c.tracks) << c.name;
    std::vector<std::string> classes;
    for (const Crossing& x : all)
      classes.push_back(x.label);
    EXPECT_EQ(classes, c.crossingClasses) << c.name;
  }
}

TEST(TrafficCounter, AClassifiedTrackTakesTheClassWithMostVoteWeightAtAFewVotesASecond) {
  // A box classifier that calls the first box it sees a car, surely, and
  // every later one a van, less surely: the van outweighs the car once
  // the votes add up, whatever the detector called the boxes.
  struct Voter : BoxClassifier {
    int calls = 0;
    bool classify(const cv::Mat&, const cv::Rect&, std::string& label, double& sure) override {
      label = calls++ == 0 ? "car" : "van";
      sure = label == "car" ? 1.0 : 0.4;
      return true;
    }
  };
  // One vehicle across the gate at x = 380 over 1.6 s of video, at 25 and
  // at 100 frames a second: the votes a second stay the same.
  const CountingLine gate{"gate", {380, 0}, {380, 400}};
  const cv::Mat picture(400, 640, CV_8UC3, cv::Scalar(90, 90, 90));
  for (const int fps : {25, 100}) {
    Voter voter;
    TrafficCounter counter({gate}, {3, 10});
    counter.classifyWith(&voter, 4);
    std::vector<Crossing> all, counted;
    const int frames = fps * 16 / 10;
    for (int f = 0; f < frames; ++f) {
      counted.clear();
      const cv::Rect box(220 + f * 100 / fps, 200, 40, 20);
      counter.addFrame(f, static_cast<double>(f) / fps, {{box, "motion", 0.8}}, counted, &picture);
      all.insert(all.end(), counted.begin(), counted.end());
    }
    counter.finishTracks();
    // From confirmation on, one vote every quarter second: 6 or 7 in 1.6 s.
    EXPECT_GE(voter.calls, 6) << fps;
    EXPECT_LE(voter.calls, 7) << fps;
    ASSERT_EQ(all.size(), 1u) << fps;
    EXPECT_EQ(all[0].label, "van") << fps;
    ASSERT_EQ(counter.endedTracks().size(), 1u);
    const TrackRecord& track = counter.endedTracks()[0];
    EXPECT_EQ(track.label, "van");
    ASSERT_TRUE(track.classShare);
    const double vans = (voter.calls - 1) * 0.4;
    EXPECT_NEAR(*track.classShare, vans / (1 + vans), 1e-9);
    const LineTotals& totals = counter.classTotals()[0].at("van");
    EXPECT_EQ(totals.disputed, 1);
    EXPECT_NEAR(totals.shareSum, *all[0].classShare, 1e-12);
  }
}

TEST(CsvRow, EndsWithTheClassQuotedWhenItMustBeThenSpeedAndLength) {
  Crossing c;
  c.frame = 7;
  c.time_s = 0.28;
  c.track = 2;
  c.in = true;
  c.box = {1, 2, 3, 4};
  const CountingLine line{"gate", {0, 0}, {1, 1}};
  for (const auto& [label, ends] : std::vector<std::pair<std::string, std::string>>{
           {"cars", ",in,1,2,3,4,cars,,"}, {"", ",in,1,2,3,4,,,"}, {"big, slow", ",4,\"big, slow\",,"}}) {
    c.label = label;
    const std::string row = csvRow(c, line);
    EXPECT_EQ(row.substr(row.size() - ends.size()), ends) << label;
  }
  // One decimal each; a missing speed leaves its column empty beside a length.
  c.label = "cars";
  c.speedKmh = 47.26;
  c.lengthM = 4.44;
  EXPECT_EQ(csvRow(c, line).substr(csvRow(c, line).size() - 14), ",cars,47.3,4.4");
  c.speedKmh.reset();
  EXPECT_EQ(csvRow(c, line).substr(csvRow(c, line).size() - 10), ",cars,,4.4");
}

TEST(CountingView, WritesEachTrackClassBesideItsNumber) {
  // One vehicle, confirmed on its first detection: the label over its box
  // reads "1" without a class and "1 bus" with one, so the two pictures
  // differ only to the right of the number, inside the box's width.
  const cv::Rect box(200, 150, 120, 60);
  const cv::Mat frame(360, 640, CV_8UC3, cv::Scalar(90, 90, 90));
  cv::Mat pictures[2];
  for (int labelled = 0; labelled < 2; ++labelled) {
    TrafficCounter counter({{"gate", {0, 330}, {640, 330}}}, {1, 10});
    const std::vector<detection::Detection> found{{box, labelled ? "bus" : "", 1.0}};
    std::vector<Crossing> counted;
    counter.addFrame(0, 0.0, found, counted);
    drawCountingView(FrameView{frame, 0, 0.0, found, counted, counter, 25.0}, pictures[labelled]);
  }
  cv::Mat differs;
  cv::compare(pictures[0], pictures[1], differs, cv::CMP_NE);
  cv::Mat any;
  cv::reduce(differs.reshape(1, differs.rows * differs.cols), any, 1, cv::REDUCE_MAX);
  const cv::Rect changed = cv::boundingRect(any.reshape(1, differs.rows));
  ASSERT_FALSE(changed.empty()) << "the class is not written";
  EXPECT_GT(changed.x, box.x + 8);  // the number itself is unchanged
  EXPECT_LE(changed.y + changed.height, box.y + 4);  // on the box's top edge, where the label is
  EXPECT_LE(changed.x + changed.width, box.x + box.width);
}
