// A counting run's watch over its camera's view, on scenes whose truth says
// when the camera was bumped, turned, covered, in the dark or frozen: the
// state entered in time, said on standard error, kept in the summary, and
// exactly the intervals the trouble touched flagged. And none of it on the
// sample scenes, where nothing happens to the camera: above all the busy
// road at rush hour, nor on real footage an operator points it at.
#include "traffic_count_run.h"

#include "count_health.h"
#include "count_detectors.h"
#include "motion_detector.h"

#include "live_clock.h"
#include "stream_server.h"
#include "test_support.h"
#include "view_health.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

namespace {

using nlohmann::json;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// The truth of a health scene (tools/health_scenes.h); the state empty
// where nothing happens to the camera.
struct HealthTruth {
  std::string name;
  std::vector<std::string> lines;
  std::string state;
  double start_s = 0, end_s = 0, length_s = 0;
};

HealthTruth readHealthTruth(const std::string& name) {
  const json t = json::parse(support::readFile(support::samplePath(name + ".truth.json")));
  HealthTruth truth;
  truth.name = name;
  truth.lines = t["lines"].get<std::vector<std::string>>();
  if (!t["health"].empty()) {
    truth.state = t["health"][0]["state"];
    truth.start_s = t["health"][0]["start_s"];
    truth.end_s = t["health"][0]["end_s"];
  }
  truth.length_s = t["frames"].get<double>() / t["fps"].get<double>();
  return truth;
}

counting::TrafficCountOptions countOptions(const HealthTruth& truth, const std::string& source,
                                           const std::string& dir) {
  counting::TrafficCountOptions o;
  o.detectors = {"motion"};
  o.source = source;
  o.lines = truth.lines;
  o.noWindow = true;
  o.run.threads = 2;
  o.interval = 10;
  o.json = dir + "/summary.json";
  o.intervals = dir + "/intervals.csv";
  return o;
}

// Counts `o`'s video as traffic_count does; `err` gets what the run said.
void countFile(const counting::TrafficCountOptions& o, std::string& err) {
  std::ostringstream out, said;
  std::atomic<bool> stop{false};
  counting::TrafficCountIo io(out, said, stop);
  const int status = counting::runTrafficCount(o, io);
  err = said.str();
  ASSERT_EQ(status, 0) << err;
}

// The first span of the history in `state`, or null.
const json* spanOf(const json& history, const std::string& state) {
  for (const json& span : history)
    if (span["state"] == state)
      return &span;
  return nullptr;
}

// Each interval of the table flagged (a state given, quality below 1)
// exactly when it overlaps the truth's span of trouble; none when the
// truth has none.
void expectFlaggedAsTheTruth(const std::string& table, const HealthTruth& truth) {
  const std::vector<std::string> rows = linesOf(table);
  ASSERT_GT(rows.size(), 1u);
  EXPECT_EQ(rows[0], "start_s,end_s,line,direction,class,count,mean_kmh,p85_kmh,quality,state");
  int flagged = 0;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    std::vector<std::string> cells;
    std::stringstream row(rows[i]);
    for (std::string cell; std::getline(row, cell, ',');)
      cells.push_back(cell);
    if (rows[i].back() == ',')
      cells.emplace_back();
    ASSERT_EQ(cells.size(), 10u) << rows[i];
    const double start = std::stod(cells[0]), end = std::stod(cells[1]), quality = std::stod(cells[8]);
    const bool touched = !truth.state.empty() && start < truth.end_s && end > truth.start_s;
    SCOPED_TRACE(rows[i]);
    if (touched) {
      EXPECT_EQ(cells[9], truth.state);
      EXPECT_LT(quality, 1);
      ++flagged;
    } else {
      EXPECT_EQ(cells[9], "");
      EXPECT_EQ(quality, 1);
    }
  }
  EXPECT_EQ(flagged > 0, !truth.state.empty());
}

// Each trouble of a video file: the state entered within 10 s of the
// truth's start (and left within 10 s of its end), one line on standard
// error per change, and the intervals flagged exactly where it was.
TEST(ViewHealthCount, EachTroubleFlaggedWhereTheTruthSaysIt) {
  for (const char* name : {"health_bumped", "health_turned", "health_covered", "health_dusk"}) {
    SCOPED_TRACE(name);
    const HealthTruth truth = readHealthTruth(name);
    const std::string dir = support::scratchDir();
    const counting::TrafficCountOptions o = countOptions(truth, support::samplePath(truth.name + ".avi"), dir);
    std::string err;
    ASSERT_NO_FATAL_FAILURE(countFile(o, err));

    const json summary = json::parse(support::readFile(o.json));
    const json& health = summary["health"];
    const json& history = health["history"];
    const json* span = spanOf(history, truth.state);
    ASSERT_NE(span, nullptr) << health.dump();
    EXPECT_NEAR((*span)["start_s"].get<double>(), truth.start_s, 10) << health.dump();
    const bool lasts = truth.end_s >= truth.length_s;
    // The state and no other trouble: ok, the trouble, and ok again unless it lasts.
    ASSERT_EQ(history.size(), lasts ? 2u : 3u) << health.dump();
    EXPECT_EQ(history[0]["state"], "ok");
    EXPECT_EQ(history[0]["start_s"], 0);
    if (!lasts) {
      EXPECT_NEAR((*span)["end_s"].get<double>(), truth.end_s, 10) << health.dump();
      EXPECT_EQ(history[2]["state"], "ok");
      EXPECT_EQ(history[2]["start_s"], (*span)["end_s"]);
    }
    EXPECT_EQ(health["state"], history.back()["state"]);
    EXPECT_EQ(health["since_s"], history.back()["start_s"]);
    EXPECT_FALSE(health.contains("since_utc"));
    EXPECT_EQ(health["reference"], "summary.reference.png");
    EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/summary.reference.png"));

    // One line per change, naming the state and its start.
    const std::vector<std::string> said = linesOf(err);
    ASSERT_EQ(said.size(), history.size() - 1) << err;
    char first[96];
    std::snprintf(first, sizeof first, "traffic_count: view %s from %.1f s", truth.state.c_str(),
                  (*span)["start_s"].get<double>());
    EXPECT_EQ(said[0].rfind(first, 0), 0u) << said[0];

    expectFlaggedAsTheTruth(support::readFile(o.intervals), truth);
  }
}

// Following the view: the camera bumped 15 px is followed at the first
// check that sees it, within 10 s; the view stays ok, no interval is
// flagged, the follow is said and kept with its shift and transform, and
// the totals per line and direction are the truth's. A turn of 60 px is
// beyond --follow-max-px: moved, flagged as without following.
TEST(ViewHealthCount, SmallBumpFollowedLargeTurnMoved) {
  {
    const HealthTruth truth = readHealthTruth("health_bumped");
    const json totals = json::parse(support::readFile(support::samplePath("health_bumped.truth.json")))["totals"];
    const std::string dir = support::scratchDir();
    counting::TrafficCountOptions o = countOptions(truth, support::samplePath(truth.name + ".avi"), dir);
    o.followView = true;
    std::string err;
    ASSERT_NO_FATAL_FAILURE(countFile(o, err));

    const json summary = json::parse(support::readFile(o.json));
    ASSERT_EQ(summary["lines"].size(), totals.size());
    for (const json& line : summary["lines"]) {
      SCOPED_TRACE(line["name"].get<std::string>());
      EXPECT_EQ(line["in"], totals[line["name"].get<std::string>()]["in"]);
      EXPECT_EQ(line["out"], totals[line["name"].get<std::string>()]["out"]);
    }
    const json& health = summary["health"];
    EXPECT_EQ(health["state"], "ok");
    EXPECT_EQ(health["history"].size(), 1u) << health.dump();
    ASSERT_EQ(health["followed"].size(), 1u) << health.dump();
    const json& followed = health["followed"][0];
    EXPECT_GE(followed["at_s"].get<double>(), truth.start_s);
    EXPECT_LE(followed["at_s"].get<double>(), truth.start_s + 10);
    EXPECT_LE(followed["since_s"].get<double>(), truth.start_s);
    EXPECT_NEAR(followed["shift_px"].get<double>(), 15, 1);
    EXPECT_NEAR(followed["transform"][0][2].get<double>(), 15, 1);
    EXPECT_NEAR(followed["transform"][1][2].get<double>(), 0, 1);
    EXPECT_EQ(health["transform"], followed["transform"]);
    EXPECT_EQ(summary["parameters"]["health"]["follow_view"], true);
    char said[96];
    std::snprintf(said, sizeof said, "traffic_count: view followed from %.1f s: the lines moved by ",
                  followed["at_s"].get<double>());
    EXPECT_EQ(err.rfind(said, 0), 0u) << err;
    EXPECT_EQ(linesOf(err).size(), 1u) << err;
    for (const std::string& row : linesOf(support::readFile(o.intervals)))
      EXPECT_EQ(row.back(), row.rfind("start_s", 0) == 0 ? 'e' : ',') << row;
  }
  {
    const HealthTruth truth = readHealthTruth("health_turned");
    const std::string dir = support::scratchDir();
    counting::TrafficCountOptions o = countOptions(truth, support::samplePath(truth.name + ".avi"), dir);
    o.followView = true;
    std::string err;
    ASSERT_NO_FATAL_FAILURE(countFile(o, err));
    const json health = json::parse(support::readFile(o.json))["health"];
    EXPECT_EQ(health["state"], "moved");
    EXPECT_NEAR(health["since_s"].get<double>(), truth.start_s, 10);
    EXPECT_TRUE(health["followed"].empty()) << health.dump();
    expectFlaggedAsTheTruth(support::readFile(o.intervals), truth);
  }
}

// Lines drawn anew on a moved view make it the reference: the turned
// camera's line redrawn where the turn took it, at 45 s, ends the moved
// state there, the intervals after it are not flagged, the view is watched
// against the new reference from then on (no moved again), and the
// reference saved is the turned view.
TEST(ViewHealthCount, LinesRedrawnOnAMovedViewRenewTheReference) {
  const HealthTruth truth = readHealthTruth("health_turned");
  const std::string dir = support::scratchDir();
  const counting::TrafficCountOptions o = countOptions(truth, support::samplePath(truth.name + ".avi"), dir);
  std::ostringstream out, err;
  std::atomic<bool> stop{false};
  counting::TrafficCountIo io(out, err, stop);
  counting::LineMailbox mailbox;
  io.lineChanges = &mailbox;
  const double redrawnAt = 45;
  bool posted = false;
  io.watch = [&](const counting::FrameView& view) {
    if (!posted && view.time_s >= redrawnAt) {
      posted = true;  // where the turn (60 px left, 8 px down) took the line
      mailbox.post({{"middle", {260, 128}, {260, 358}}});
    }
  };
  ASSERT_EQ(counting::runTrafficCount(o, io), 0) << err.str();

  const json health = json::parse(support::readFile(o.json))["health"];
  ASSERT_EQ(health["history"].size(), 3u) << health.dump();
  const json& moved = health["history"][1];
  EXPECT_EQ(moved["state"], "moved");
  EXPECT_NEAR(moved["start_s"].get<double>(), truth.start_s, 10);
  EXPECT_NEAR(moved["end_s"].get<double>(), redrawnAt, 0.5);
  EXPECT_EQ(health["state"], "ok");
  EXPECT_NE(err.str().find("traffic_count: view ok from 45."), std::string::npos) << err.str();
  HealthTruth flagged = truth;
  flagged.end_s = moved["end_s"];
  expectFlaggedAsTheTruth(support::readFile(o.intervals), flagged);

  const cv::Mat reference = cv::imread(dir + "/summary.reference.png", cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(reference.empty());
  cv::VideoCapture video(o.source);
  cv::Mat frame, grey, before, after;
  for (int i = 0; video.read(frame); ++i) {
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    if (i == 100)
      grey.copyTo(before);
    if (i == 650)
      grey.copyTo(after);
  }
  ASSERT_FALSE(after.empty());
  // How far the reference lies from each view (the road's texture found
  // again by phase correlation).
  const auto shift = [&](const cv::Mat& view) {
    cv::Mat a, b;
    reference.convertTo(a, CV_32F);
    view.convertTo(b, CV_32F);
    return cv::norm(cv::phaseCorrelate(a, b));
  };
  EXPECT_LT(shift(after), 2);
  EXPECT_GT(shift(before), 50);
}

// Rush hour, where a false alarm would cost most: dense traffic, a jam and
// a queue standing for over a minute (in the reference view, and then in
// a view whose reference had none), a lorry close by filling half the
// picture, cloud shadows, the sun's changes, and the mast swaying by a
// pixel or two (which blurs what the samples agree on) or still (when the
// jam's features, most of the reference's, leave with it). Counted as a
// camera would, with the view followed and without: one ok span from the
// first frame to the last over 20 checks and more, nothing followed,
// nothing said, no interval flagged.
TEST(ViewHealthCount, NoAlarmOnTheBusyRoad) {
  for (const auto& [name, follow] : {std::pair{"health_busy", false}, std::pair{"health_busy", true},
                                     std::pair{"health_busy_calm", false}}) {
    SCOPED_TRACE(std::string(name) + (follow ? ", following the view" : ", not following the view"));
    const HealthTruth truth = readHealthTruth(name);
    ASSERT_EQ(truth.state, "");
    const std::string dir = support::scratchDir();
    counting::TrafficCountOptions o = countOptions(truth, support::samplePath(truth.name + ".avi"), dir);
    o.followView = follow;
    std::string err;
    ASSERT_NO_FATAL_FAILURE(countFile(o, err));

    const json health = json::parse(support::readFile(o.json))["health"];
    EXPECT_EQ(health["state"], "ok") << health.dump();
    ASSERT_EQ(health["history"].size(), 1u) << health.dump();
    EXPECT_EQ(health["history"][0]["start_s"], 0);
    EXPECT_NEAR(health["history"][0]["end_s"].get<double>(), truth.length_s, 0.2);
    EXPECT_EQ(health["ok_share"], 1);
    EXPECT_TRUE(health["followed"].empty()) << health.dump();
    EXPECT_GE(health["measured"]["time_s"].get<double>(), 20 * o.health.every_s);
    EXPECT_EQ(err, "");
    expectFlaggedAsTheTruth(support::readFile(o.intervals), truth);
  }
}

// A camera whose view flaps for months keeps a summary of bounded size:
// the latest 500 states and follows, a count of those left out, and the
// ok share of the whole run. A textured view, after a long ok start, goes
// dark for two checks and comes back for two, shifted by 12 px at the
// first and back at the second (each a follow); a monitor beside it keeps
// every span to compare with. (A view ok for one check between two dark
// ones is no span: the dark is dated from the check before.)
TEST(ViewHealthCount, FlappingViewKeepsTheLatest500) {
  // Times exact in binary: a check every three frames, its three samples
  // the three frames up to it, all of one kind.
  constexpr double kFps = 8;
  counting::CountHealth::Settings settings;
  settings.health.every_s = 3 / kFps;
  settings.health.follow_px = 40;
  const std::vector<counting::CountingLine> lines = {{"middle", {160, 20}, {160, 160}}};
  const cv::Size size(320, 180);
  cv::Mat texture(size.height + 60, size.width + 60, CV_8UC3, cv::Scalar(90, 110, 100));
  cv::RNG rng(11);
  for (int i = 0; i < 90; ++i) {
    const cv::Point a(rng.uniform(0, texture.cols), rng.uniform(0, texture.rows));
    const cv::Scalar colour(rng.uniform(30, 230), rng.uniform(30, 230), rng.uniform(30, 230));
    cv::rectangle(texture, a, a + cv::Point(rng.uniform(4, 40), rng.uniform(4, 30)), colour, cv::FILLED);
  }
  std::vector<std::string> said;
  counting::CountHealth watched(settings, lines, [&](const std::string& line) { said.push_back(line); });
  health::ViewHealth beside(settings.health, {lines[0].a, lines[0].b});

  constexpr int kOkChecks = 40, kCycles = 300;
  const int frames = 3 * (kOkChecks + 4 * kCycles) + 1;
  cv::Mat frame, noise(size, CV_16SC3);
  for (int i = 0; i < frames; ++i) {
    const int check = (i + 2) / 3;
    const int phase = check <= kOkChecks ? 3 : (check - kOkChecks - 1) % 4;
    const int shift = phase == 2 ? 12 : 0;
    texture(cv::Rect(cv::Point(30 - shift, 30), size)).copyTo(frame);
    if (phase < 2)
      frame.convertTo(frame, -1, 0.05);
    rng.fill(noise, cv::RNG::NORMAL, 0, 2.5);
    cv::add(frame, noise, frame, cv::noArray(), CV_8U);
    watched.frame(frame, i / kFps);
    beside.frame(frame, i / kFps);
  }
  watched.finish((frames - 1) / kFps);
  beside.finish((frames - 1) / kFps);

  const std::vector<health::StateSpan>& all = beside.history();
  ASSERT_GT(all.size(), 550u);
  ASSERT_GT(beside.followsForgotten(), 0u);
  const json health = watched.json();
  const json& history = health["history"];
  ASSERT_EQ(history.size(), 500u);
  EXPECT_EQ(health["history_dropped"], all.size() - 500);
  for (const std::size_t kept : {std::size_t{0}, std::size_t{499}}) {
    const health::StateSpan& span = all[all.size() - 500 + kept];
    EXPECT_EQ(history[kept]["state"], health::stateName(span.state));
    EXPECT_EQ(history[kept]["start_s"], std::round(span.start_s * 10) / 10);
  }
  // The whole run's share, the long ok start included: not the kept spans'.
  double ok = 0, total = 0, keptOk = 0, keptTotal = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const double seconds = all[i].end_s - all[i].start_s;
    total += seconds;
    ok += all[i].state == health::ViewState::Ok ? seconds : 0;
    if (i >= all.size() - 500) {
      keptTotal += seconds;
      keptOk += all[i].state == health::ViewState::Ok ? seconds : 0;
    }
  }
  EXPECT_NEAR(health["ok_share"].get<double>(), ok / total, 0.0005);
  EXPECT_GT(std::abs(keptOk / keptTotal - ok / total), 0.01);

  ASSERT_EQ(health["followed"].size(), 500u);
  EXPECT_EQ(health["followed_dropped"], beside.followsForgotten());
  EXPECT_EQ(health["followed"][499]["at_s"], std::round(beside.follows().back().time_s * 10) / 10);
  // Each change and each follow said once, forgotten or not.
  const auto followLines = std::count_if(said.begin(), said.end(), [](const std::string& line) {
    return line.rfind("view followed from ", 0) == 0;
  });
  EXPECT_EQ(static_cast<std::size_t>(followLines), beside.followsForgotten() + 500);
  EXPECT_EQ(said.size() - static_cast<std::size_t>(followLines), all.size() - 1);
}

// What a followed view carries: a line's ends, a zone's corners and the
// calibration's points go where the transform takes them, and a view point
// has the ground point its reference point had.
TEST(ViewHealthCount, FollowedGeometryKeepsTheGround) {
  const double turn = 0.02;
  const cv::Matx23d t(std::cos(turn), -std::sin(turn), 14, std::sin(turn), std::cos(turn), -3);
  const auto at = [&](cv::Point2d p) { return cv::Point2d(t * cv::Vec3d(p.x, p.y, 1)); };
  const counting::CountingLine line = counting::movedLine({"west", {200, 120}, {200, 350}}, t);
  EXPECT_EQ(line.name, "west");
  EXPECT_LT(cv::norm(line.a - at({200, 120})), 1e-9);
  EXPECT_LT(cv::norm(line.b - at({200, 350})), 1e-9);
  const counting::Zone zone = counting::movedZone({"stop", {{10, 10}, {90, 10}, {50, 80}}}, t);
  ASSERT_EQ(zone.corners.size(), 3u);
  EXPECT_LT(cv::norm(zone.corners[2] - at({50, 80})), 1e-9);

  counting::Calibration c;
  c.picture = {{100, 300}, {540, 300}, {400, 150}, {240, 150}};
  c.ground = {{0, 0}, {10, 0}, {10, 40}, {0, 40}};
  std::vector<cv::Point2f> from(c.picture.begin(), c.picture.end()), to(c.ground.begin(), c.ground.end());
  c.toGround = cv::Matx33d(cv::getPerspectiveTransform(from.data(), to.data()));
  c.side = (c.toGround * cv::Vec3d(c.picture[0].x, c.picture[0].y, 1))[2] > 0 ? 1 : -1;
  const counting::Calibration moved = counting::movedCalibration(c, t);
  EXPECT_LT(cv::norm(moved.picture[1] - at(c.picture[1])), 1e-9);
  for (const cv::Point2d& p : {cv::Point2d(320, 250), cv::Point2d(150, 340), cv::Point2d(420, 160)}) {
    const auto before = c.toGroundPoint(p), after = moved.toGroundPoint(at(p));
    ASSERT_TRUE(before && after);
    EXPECT_LT(cv::norm(*before - *after), 1e-6);
  }
  // Above the horizon before, above it after.
  EXPECT_EQ(c.toGroundPoint({320, 5}).has_value(), moved.toGroundPoint(at({320, 5})).has_value());
}

// The motion detector counts by the vehicles' lamps while the view is dark
// and no longer: on the dusk scene its night mode goes on at the check that
// finds the view dark (within one check of the dark state's start, which
// is dated from the check before) and off at the check that finds it lit
// again (the state's end). The caller hears the view's health at the first
// frame and at each change, without the history.
TEST(ViewHealthCount, NightModeWhileTheViewIsDark) {
  const HealthTruth truth = readHealthTruth("health_dusk");
  const std::string dir = support::scratchDir();
  const counting::TrafficCountOptions o = countOptions(truth, support::samplePath(truth.name + ".avi"), dir);
  std::ostringstream out, err;
  std::atomic<bool> stop{false};
  counting::TrafficCountIo io(out, err, stop);
  std::vector<json> told;
  io.health = [&](const json& health) { told.push_back(health); };
  ASSERT_EQ(counting::runTrafficCount(o, io), 0) << err.str();

  const json summary = json::parse(support::readFile(o.json));
  const json* dark = spanOf(summary["health"]["history"], "dark");
  ASSERT_NE(dark, nullptr) << summary["health"].dump();
  const json& night = summary["night_mode"];
  ASSERT_EQ(night.size(), 1u) << night.dump();
  const double darkStart = (*dark)["start_s"], darkEnd = (*dark)["end_s"];
  EXPECT_GT(night[0]["start_s"].get<double>(), darkStart);
  EXPECT_LE(night[0]["start_s"].get<double>(), darkStart + o.health.every_s + 0.05);
  EXPECT_NEAR(night[0]["end_s"].get<double>(), darkEnd, 0.05);

  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[0]["state"], "ok");
  EXPECT_EQ(told[0]["since_s"], 0);
  EXPECT_EQ(told[1]["state"], "dark");
  EXPECT_EQ(told[1]["since_s"], darkStart);
  EXPECT_LT(told[1]["measured"]["brightness"].get<double>(), o.health.darkBelow);
  EXPECT_EQ(told[2]["state"], "ok");
  EXPECT_EQ(told[2]["since_s"], darkEnd);
  for (const json& health : told)
    EXPECT_FALSE(health.contains("history"));
}

// The switch reaches every motion detector the run makes, one made after a
// switch starts in the mode switched last, and --night starts it on.
TEST(ViewHealthCount, NightSwitchReachesEveryMotionDetector) {
  for (const bool night : {false, true}) {
    SCOPED_TRACE(night);
    counting::TrafficCountOptions o;
    o.detectors = {"motion"};
    o.motion.night = night;
    counting::ChosenDetectors chosen;
    std::string error;
    ASSERT_TRUE(counting::chooseDetectors(o, {}, chosen, error)) << error;
    ASSERT_NE(chosen.night, nullptr);
    const auto motionOf = [](const std::unique_ptr<detection::Detector>& d) {
      return dynamic_cast<const detection::MotionDetector*>(d.get());
    };
    const std::unique_ptr<detection::Detector> first = chosen.make();
    ASSERT_NE(motionOf(first), nullptr);
    EXPECT_EQ(motionOf(first)->night(), night);
    chosen.night->set(!night);
    EXPECT_EQ(motionOf(first)->night(), !night);
    const std::unique_ptr<detection::Detector> second = chosen.make();
    EXPECT_EQ(motionOf(second)->night(), !night);
    chosen.night->set(night);
    EXPECT_EQ(motionOf(first)->night(), night);
    EXPECT_EQ(motionOf(second)->night(), night);
  }
}

// Serves the scene as a stream three times as fast as it plays and counts
// it with `o` (its source set to the stream), on a clock three times as fast so
// that the run's times are the video's, until the stream is over and the
// run stopped as an operator would; `err` gets the run's notices.
void countServed(const HealthTruth& truth, counting::TrafficCountOptions& o, std::string& err) {
  constexpr double kPace = 3;
  testing_live::StreamServer server;
  testing_live::StreamServer::Options serve;
  serve.rate = kPace;
  ASSERT_TRUE(server.start(support::samplePath(truth.name + ".avi"), testing_live::freePort(), serve));
  o.source = server.url();
  std::ostringstream out, said;
  std::atomic<bool> stop{false};
  counting::TrafficCountIo io(out, said, stop);
  const live::Clock clock(kPace, std::nullopt);
  io.clock = &clock;
  int status = -1;
  std::thread run([&] { status = counting::runTrafficCount(o, io); });
  const bool served = server.waitDone(120);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop = true;
  run.join();
  err = said.str();
  ASSERT_TRUE(served);
  ASSERT_EQ(status, 0) << err;
}

// A stream that repeats one picture for a minute is frozen within
// --frozen-s + 10 s of the truth's start and ok again after it, with UTC.
TEST(ViewHealthCount, RepeatingStreamIsFrozen) {
  const HealthTruth truth = readHealthTruth("health_frozen");
  counting::TrafficCountOptions o = countOptions(truth, "", support::scratchDir());
  o.interval = 15;
  std::string err;
  ASSERT_NO_FATAL_FAILURE(countServed(truth, o, err));

  const json summary = json::parse(support::readFile(o.json));
  const json& history = summary["health"]["history"];
  const json* span = spanOf(history, "frozen");
  ASSERT_NE(span, nullptr) << summary["health"].dump() << err;
  // The run's clock starts before the stream's first frame arrives.
  const double startup = history[0]["start_s"];
  EXPECT_NEAR((*span)["start_s"].get<double>() - startup, truth.start_s, 30 + 10);
  EXPECT_NEAR((*span)["end_s"].get<double>() - startup, truth.end_s, 10);
  EXPECT_TRUE((*span)["start_utc"].is_string());
  EXPECT_TRUE(summary["health"]["since_utc"].is_string());
  EXPECT_NE(err.find("traffic_count: view frozen from "), std::string::npos) << err;
}

// A camera bumped while streaming is followed as a video file is, the
// follow dated in UTC too.
TEST(ViewHealthCount, StreamingCameraBumpedIsFollowed) {
  const HealthTruth truth = readHealthTruth("health_bumped");
  counting::TrafficCountOptions o = countOptions(truth, "", support::scratchDir());
  o.followView = true;
  std::string err;
  ASSERT_NO_FATAL_FAILURE(countServed(truth, o, err));

  // Never moved (the stream's end is a loss of signal).
  const json health = json::parse(support::readFile(o.json))["health"];
  EXPECT_EQ(spanOf(health["history"], "moved"), nullptr) << health.dump();
  ASSERT_EQ(health["followed"].size(), 1u) << health.dump() << err;
  const json& followed = health["followed"][0];
  const double startup = health["history"][0]["start_s"];
  EXPECT_NEAR(followed["at_s"].get<double>() - startup, truth.start_s + 5, 5 + 1);
  EXPECT_NEAR(followed["shift_px"].get<double>(), 15, 1);
  EXPECT_TRUE(followed["at_utc"].is_string());
  EXPECT_NE(err.find("traffic_count: view followed from "), std::string::npos) << err;
}

// Watches the video at `path` as a counting run would, checked every few
// seconds (its length over five, ten at most) with a line down the
// middle: no state change from its first frame to its last, over four
// checks at least.
void expectNoAlarm(const std::string& path) {
  SCOPED_TRACE(path);
  cv::VideoCapture video(path);
  ASSERT_TRUE(video.isOpened());
  const double fps = video.get(cv::CAP_PROP_FPS), frames = video.get(cv::CAP_PROP_FRAME_COUNT);
  ASSERT_GT(fps, 0);
  health::HealthSettings settings;
  settings.every_s = std::min(10.0, frames / fps / 5);
  const cv::Size size(static_cast<int>(video.get(cv::CAP_PROP_FRAME_WIDTH)),
                      static_cast<int>(video.get(cv::CAP_PROP_FRAME_HEIGHT)));
  health::ViewHealth health(settings, {{size.width / 2.0, 0}, {size.width / 2.0, size.height - 1.0}});
  cv::Mat frame;
  int checks = 0;
  double last = -1;
  for (long long i = 0; video.read(frame); ++i) {
    EXPECT_FALSE(health.frame(frame, static_cast<double>(i) / fps)) << health::stateLine(health);
    if (health.measures().time_s != last) {
      last = health.measures().time_s;
      ++checks;
    }
  }
  EXPECT_GE(checks, 4);
  EXPECT_EQ(health.history().size(), 1u) << health::stateLine(health);
}

// No state change at all where nothing happens to the camera: every sample
// scene watched stays ok from its first frame to its last.
TEST(ViewHealthCount, NoAlarmOnAnySampleScene) {
  for (const char* name : {"road.avi", "cars.avi", "traffic_twoway.avi", "traffic_stop.avi",
                           "traffic_hidden.avi", "motion_light.avi", "motion_shadows.avi",
                           "motion_stop.avi", "motion_platoon.avi", "mast_road.avi",
                           "junction_turns.avi", "mast_road_hour.avi", "clip_play/traffic.mp4",
                           "class_street.avi", "health_busy.avi"})
    expectNoAlarm(support::samplePath(name));
}

// The same on real footage: every video file in the folder that
// QUILLMOR_REAL_FOOTAGE names, each of one fixed camera where nothing
// happened to it.
TEST(ViewHealthCount, NoAlarmOnRealFootage) {
  const char* folder = std::getenv("QUILLMOR_REAL_FOOTAGE");
  if (!folder || !*folder)
    GTEST_SKIP() << "QUILLMOR_REAL_FOOTAGE is not set: no folder of real footage to watch";
  std::vector<std::filesystem::path> videos;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string ext = entry.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (entry.is_regular_file() &&
        (ext == ".avi" || ext == ".mp4" || ext == ".mkv" || ext == ".mov" || ext == ".m4v" || ext == ".ts" ||
         ext == ".webm" || ext == ".mjpeg" || ext == ".mpg"))
      videos.push_back(entry.path());
  }
  std::sort(videos.begin(), videos.end());
  ASSERT_FALSE(videos.empty()) << "no video files in " << folder;
  for (const std::filesystem::path& video : videos)
    expectNoAlarm(video.string());
}

} // namespace
