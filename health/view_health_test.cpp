// The view health monitor on made-up views: a textured scene with sensor
// noise in every frame, which goes dark, gets covered, is turned or
// repeats itself at known times.
#include "view_health.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <functional>
#include <stdexcept>

namespace {

using health::HealthSettings;
using health::StateSpan;
using health::ViewHealth;
using health::ViewState;

constexpr double kFps = 5;
const cv::Size kSize(640, 360);

// A fixed view with things of every size in it: blurred grain, blocks and
// lines, like a road and its verges.
const cv::Mat& scene() {
  static const cv::Mat picture = [] {
    cv::Mat p(kSize.height + 200, kSize.width + 200, CV_8UC3, cv::Scalar(90, 110, 100));
    cv::RNG rng(7);
    for (int i = 0; i < 160; ++i) {
      const cv::Point a(rng.uniform(0, p.cols), rng.uniform(0, p.rows));
      const cv::Scalar colour(rng.uniform(30, 230), rng.uniform(30, 230), rng.uniform(30, 230));
      if (i % 2)
        cv::rectangle(p, a, a + cv::Point(rng.uniform(5, 60), rng.uniform(5, 40)), colour, cv::FILLED);
      else
        cv::line(p, a, a + cv::Point(rng.uniform(-80, 80), rng.uniform(-80, 80)), colour, 2);
    }
    cv::Mat grain(p.size(), CV_16SC3);
    rng.fill(grain, cv::RNG::NORMAL, 0, 9);
    cv::GaussianBlur(grain, grain, cv::Size(3, 3), 0.8);
    cv::add(p, grain, p, cv::noArray(), CV_8U);
    return p;
  }();
  return picture;
}

// What the camera sees at `time_s` through `effect` (the view shifted by
// `shift` pixels, or changed otherwise), with fresh noise.
struct Camera {
  std::function<cv::Point(double)> shift = [](double) { return cv::Point(); };
  std::function<void(double, cv::Mat&)> effect = [](double, cv::Mat&) {};
  bool noisy = true;

  void render(int index, cv::Mat& frame) const {
    const double t = index / kFps;
    const cv::Point s = shift(t);
    scene()(cv::Rect(cv::Point(100, 100) - s, kSize)).copyTo(frame);
    effect(t, frame);
    if (noisy) {
      cv::Mat noise(frame.size(), CV_16SC3);
      cv::RNG rng(static_cast<std::uint64_t>(1000 + index));
      rng.fill(noise, cv::RNG::NORMAL, 0, 2.5);
      cv::add(frame, noise, frame, cv::noArray(), CV_8U);
    }
  }
};

const std::vector<cv::Point2d> kLineEnds = {{320, 60}, {320, 340}};

// Runs `camera` for `seconds` through a monitor; the history at the end.
std::vector<StateSpan> watch(const Camera& camera, double seconds, ViewHealth& health) {
  cv::Mat frame;
  const int frames = static_cast<int>(seconds * kFps);
  for (int i = 0; i < frames; ++i) {
    camera.render(i, frame);
    health.frame(frame, i / kFps);
  }
  health.finish(frames / kFps);
  return health.history();
}

std::string spans(const std::vector<StateSpan>& history) {
  std::string text;
  for (const StateSpan& s : history)
    text += std::string(health::stateName(s.state)) + " " + std::to_string(s.start_s) + "-" +
            std::to_string(s.end_s) + "; ";
  return text;
}

// Each trouble is found at the first check after it begins and dated from
// the check before (the last that saw the view as it was), and the view is
// ok again from the first check after it ends.
TEST(ViewHealth, EachTroubleFoundAtTheNextCheck) {
  struct Case {
    const char* what;
    Camera camera;
    ViewState state;
    double from_s, to_s;  // the history's span of `state`
  };
  const auto during = [](double a, double b) { return [a, b](double t) { return t >= a && t < b; }; };
  Camera dusk;
  dusk.effect = [&](double t, cv::Mat& f) { if (during(23, 57)(t)) f.convertTo(f, -1, 0.08); };
  Camera covered;
  covered.effect = [&](double t, cv::Mat& f) {
    static const cv::Mat blurred = [] {
      cv::Mat b;
      cv::GaussianBlur(scene(), b, cv::Size(0, 0), 25);
      return cv::Mat(b * 0.3 + cv::Scalar(60, 70, 80) * 0.7);
    }();
    if (during(43, 73)(t))
      blurred(cv::Rect(cv::Point(100, 100), kSize)).copyTo(f);
  };
  Camera bumped;
  bumped.shift = [](double t) { return t >= 20 ? cv::Point(15, 0) : cv::Point(); };
  Camera turned;
  turned.shift = [](double t) { return t >= 33 ? cv::Point(60, 10) : cv::Point(); };
  const Case cases[] = {
      {"dusk", dusk, ViewState::Dark, 20, 60},
      {"lens covered", covered, ViewState::Blocked, 40, 80},
      {"bumped 15 px", bumped, ViewState::Moved, 20, 90},
      {"turned 60 px", turned, ViewState::Moved, 30, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ViewHealth health(HealthSettings{}, kLineEnds);
    const std::vector<StateSpan> history = watch(c.camera, 90, health);
    ASSERT_EQ(history.size(), c.to_s < 90 ? 3u : 2u) << spans(history);
    EXPECT_EQ(history[0].state, ViewState::Ok);
    EXPECT_EQ(history[1].state, c.state);
    EXPECT_DOUBLE_EQ(history[1].start_s, c.from_s);
    EXPECT_DOUBLE_EQ(history[1].end_s, c.to_s);
    if (history.size() == 3) {
      EXPECT_EQ(history[2].state, ViewState::Ok);
    }
  }
}

// The moved check measures the shift where the lines are: the fitted
// transform is the camera's turn, and a shift within --moved-px is ok.
TEST(ViewHealth, FitGivesTheShift) {
  Camera nudged;
  nudged.shift = [](double t) { return t >= 12 ? cv::Point(5, -3) : cv::Point(); };
  ViewHealth health(HealthSettings{}, kLineEnds);
  EXPECT_EQ(watch(nudged, 30, health).size(), 1u) << spans(health.history());
  const health::ViewFit& fit = health.measures().fit;
  ASSERT_TRUE(fit.valid);
  EXPECT_NEAR(fit.transform(0, 2), 5, 0.5);
  EXPECT_NEAR(fit.transform(1, 2), -3, 0.5);
  EXPECT_NEAR(fit.transform(0, 0), 1, 0.01);
  EXPECT_NEAR(fit.largestShift_px, std::hypot(5, 3), 0.5);
  EXPECT_GE(fit.inliers, 12);
  EXPECT_LT(fit.residual_px, 1.5);
}

// Following: a bump within follow_px is followed at the check that sees it
// and the view stays ok; a second bump is measured from where the lines
// then lie and followed too, its transform the whole move from the drawn
// lines; a move that takes the lines further than follow_px from where
// they were drawn is moved, followed or not.
TEST(ViewHealth, SmallMovesAreFollowedLargeOnesAreMoved) {
  struct Case {
    const char* what;
    cv::Point first, second;  // from 20 s and from 50 s
    std::vector<double> follows_s;
    ViewState last;
    cv::Point2d transform;    // the shift of the view's transform at the end
  };
  const Case cases[] = {
      {"bumped 15 px", {15, 0}, {15, 0}, {30}, ViewState::Ok, {15, 0}},
      {"bumped twice", {15, 0}, {15, 20}, {30, 60}, ViewState::Ok, {15, 20}},
      {"bumped back", {15, 0}, {0, 0}, {30, 60}, ViewState::Ok, {0, 0}},
      {"then turned beyond", {15, 0}, {50, 0}, {30}, ViewState::Moved, {15, 0}},
      {"turned 60 px", {60, 10}, {60, 10}, {}, ViewState::Moved, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Camera camera;
    camera.shift = [&c](double t) { return t >= 50 ? c.second : t >= 20 ? c.first : cv::Point(); };
    HealthSettings settings;
    settings.follow_px = 40;
    ViewHealth health(settings, kLineEnds);
    const std::vector<StateSpan> history = watch(camera, 80, health);
    EXPECT_EQ(health.state(), c.last) << spans(history);
    EXPECT_EQ(history.size(), c.last == ViewState::Ok ? 1u : 2u) << spans(history);
    ASSERT_EQ(health.follows().size(), c.follows_s.size());
    cv::Point2d before;
    for (std::size_t i = 0; i < c.follows_s.size(); ++i) {
      const health::ViewFollow& f = health.follows()[i];
      EXPECT_DOUBLE_EQ(f.time_s, c.follows_s[i]);
      EXPECT_DOUBLE_EQ(f.since_s, c.follows_s[i] - 10);
      const cv::Point2d now(f.transform(0, 2), f.transform(1, 2));
      EXPECT_NEAR(f.shift_px, cv::norm(now - before), 1);
      EXPECT_NEAR(f.drawnShift_px, cv::norm(now), 1);
      EXPECT_GE(f.inliers, 25);
      before = now;
    }
    EXPECT_NEAR(health.transform()(0, 2), c.transform.x, 0.5);
    EXPECT_NEAR(health.transform()(1, 2), c.transform.y, 0.5);
    EXPECT_NEAR(health.transform()(0, 0), 1, 0.01);
  }
  // Without following the first bump is moved.
  Camera bumped;
  bumped.shift = [](double t) { return t >= 20 ? cv::Point(15, 0) : cv::Point(); };
  ViewHealth plain(HealthSettings{}, kLineEnds);
  watch(bumped, 40, plain);
  EXPECT_EQ(plain.state(), ViewState::Moved);
  EXPECT_TRUE(plain.follows().empty());
}

// A view given as the reference is compared from the first check: a camera
// that starts turned is moved from its first frame.
TEST(ViewHealth, GivenReferenceIsTheViewOfTheLines) {
  Camera straight;
  cv::Mat reference;
  straight.render(0, reference);
  Camera turned;
  turned.shift = [](double) { return cv::Point(30, 0); };
  ViewHealth health(HealthSettings{}, kLineEnds, reference);
  const std::vector<StateSpan> history = watch(turned, 25, health);
  ASSERT_EQ(history.size(), 1u) << spans(history);
  EXPECT_EQ(history[0].state, ViewState::Moved);
  EXPECT_NEAR(health.measures().fit.largestShift_px, 30, 1);

  ViewHealth wrongSize(HealthSettings{}, kLineEnds, cv::Mat(100, 100, CV_8UC3, cv::Scalar::all(0)));
  cv::Mat frame;
  straight.render(0, frame);
  EXPECT_THROW(wrongSize.frame(frame, 0), std::runtime_error);
  EXPECT_THROW(ViewHealth(HealthSettings{0, 20, 8, 30, false}, kLineEnds), std::invalid_argument);
  EXPECT_THROW(ViewHealth(HealthSettings{10, 20, 8, 0, false}, kLineEnds), std::invalid_argument);
  EXPECT_THROW(ViewHealth(HealthSettings{10, 20, 8, 30, false, -1}, kLineEnds), std::invalid_argument);
}

// A live source that repeats one picture is frozen from when it last
// changed, found once that is --frozen-s ago; a file never is, and noise
// alone is a change.
TEST(ViewHealth, RepeatedPictureIsFrozenOnLiveSourcesOnly) {
  Camera repeating;
  repeating.noisy = false;
  Camera camera;
  // Noise until 30 s, then the 30 s frame again and again until 100 s.
  const auto run = [&](bool live) {
    HealthSettings settings;
    settings.live = live;
    ViewHealth health(settings, kLineEnds);
    cv::Mat frame, held;
    std::vector<double> changes;
    for (int i = 0; i < 120 * kFps; ++i) {
      const double t = i / kFps;
      if (t < 30 || t >= 100)
        camera.render(i, frame);
      else if (held.empty())
        camera.render(i, held);
      if (health.frame(t >= 30 && t < 100 ? held : frame, t))
        changes.push_back(t);
    }
    return std::make_pair(health.history(), changes);
  };
  const auto [history, changes] = run(true);
  ASSERT_EQ(history.size(), 3u) << spans(history);
  EXPECT_EQ(history[1].state, ViewState::Frozen);
  EXPECT_DOUBLE_EQ(history[1].start_s, 30);
  EXPECT_DOUBLE_EQ(history[1].end_s, 100);
  EXPECT_EQ(changes, (std::vector<double>{60, 100}));
  EXPECT_EQ(run(false).first.size(), 1u);
}

// Reconnecting is no signal until the next frame; an interval's quality
// is the share of it that was ok and its worst state.
TEST(ViewHealth, NoSignalAndIntervalQuality) {
  HealthSettings settings;
  settings.live = true;
  ViewHealth health(settings, kLineEnds);
  Camera camera;
  cv::Mat frame;
  for (int i = 0; i < 20 * kFps; ++i) {
    camera.render(i, frame);
    health.frame(frame, i / kFps);
  }
  EXPECT_TRUE(health.signalLost(21));
  EXPECT_FALSE(health.signalLost(22));
  EXPECT_EQ(health.state(), ViewState::NoSignal);
  for (int i = 26 * kFps; i < 40 * kFps; ++i) {
    camera.render(i, frame);
    health.frame(frame, i / kFps);
  }
  EXPECT_EQ(health.state(), ViewState::Ok);
  const std::vector<StateSpan>& history = health.history();
  ASSERT_EQ(history.size(), 3u) << spans(history);
  EXPECT_DOUBLE_EQ(history[1].start_s, 21);
  EXPECT_DOUBLE_EQ(history[1].end_s, 26);

  const health::IntervalQuality whole = health.quality(0, 10), gap = health.quality(20, 30),
                                ahead = health.quality(40, 50);
  EXPECT_DOUBLE_EQ(whole.quality, 1);
  EXPECT_EQ(whole.worst, ViewState::Ok);
  EXPECT_NEAR(gap.quality, 0.5, 1e-9);
  EXPECT_EQ(gap.worst, ViewState::NoSignal);
  EXPECT_EQ(ahead.worst, ViewState::Ok);
  EXPECT_STREQ(health::stateName(ViewState::NoSignal), "no signal");
  EXPECT_EQ(health::worse(ViewState::Dark, ViewState::Blocked), ViewState::Blocked);
}

} // namespace
