// The calibration file and its fit, the speed fit, and the stage that holds
// crossings until their speed and length are known.
#include "calibration.h"
#include "ground_speed.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

using counting::Calibration;
using counting::Crossing;
using counting::GroundSample;

// A camera's picture-to-ground mapping, looking square across a road: its
// horizon is the picture row v = -250, above the picture, so every picture
// point maps; picture rows are lines of constant ground y (larger v
// nearer), and lines of constant ground x meet at column 320.
const cv::Matx33d kToGround(0.05, 0, -16, 0.0, 0.12, -10, 0.0, 0.004, 1);

cv::Point2d mapped(const cv::Matx33d& h, const cv::Point2d& p) {
  const cv::Vec3d g = h * cv::Vec3d(p.x, p.y, 1);
  return {g[0] / g[2], g[1] / g[2]};
}

// Picture points spread over a 640 x 360 picture (the first four a
// quadrilateral), with their exact ground points.
void gridPoints(int n, std::vector<cv::Point2d>& picture, std::vector<cv::Point2d>& ground) {
  const cv::Point2d spread[12] = {{60, 60},   {580, 80},  {600, 330}, {40, 300},  {320, 200}, {200, 120},
                                  {450, 150}, {150, 250}, {500, 250}, {320, 40}, {330, 340}, {100, 180}};
  picture.assign(spread, spread + n);
  ground.clear();
  for (const cv::Point2d& p : picture)
    ground.push_back(mapped(kToGround, p));
}

std::string pointsText(const std::vector<cv::Point2d>& picture, const std::vector<cv::Point2d>& ground) {
  std::string text;
  char row[160];
  for (std::size_t i = 0; i < picture.size(); ++i) {
    std::snprintf(row, sizeof row, "%.9g %.9g %.9g %.9g\n", picture[i].x, picture[i].y, ground[i].x,
                  ground[i].y);
    text += row;
  }
  return text;
}

TEST(Calibration, RefusesWhatCannotMapThePicture) {
  const std::string dir = support::scratchDir();
  const std::string square = "0 0 0 0\n100 0 10 0\n100 100 10 10\n0 100 0 10\n";
  const struct {
    const char* name;
    std::string text;  // none: the file is missing
    const char* says;
  } cases[] = {
      {"missing", "", "cannot read"},
      {"three-numbers", "# corners\n1 2 3\n", "line 2: expected four numbers"},
      {"five-numbers", "1 2 3 4 5\n", "line 1: expected four numbers"},
      {"words", square + "a b c d\n", "line 5: expected four numbers"},
      {"not-finite", "nan 1 2 3\n", "line 1: expected four numbers"},
      {"three-points", "0 0 0 0 # one\n100 0 10 0\n\n100 100 10 10\n", "has 3 points; at least 4"},
      {"three-on-a-line", "0 0 0 0\n50 0 5 0\n100 0 10 0\n0 100 0 10\n", "three of its 4 points on one line"},
      {"all-on-a-line", "0 0 0 0\n1 1 1 1\n2 2 2 2\n3 3 3 3\n4 4 4 4\n", "no 4 points without three"},
      // The ground corners in another order than the picture's: a bow tie.
      {"folded", "0 0 0 0\n100 0 10 0\n100 100 0 10\n0 100 10 10\n", "folds the picture over"},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.name + ".txt";
    if (std::string(c.name) != "missing")
      support::writeFile(path, c.text);
    std::string error;
    EXPECT_FALSE(counting::readCalibration(path, error)) << c.name;
    EXPECT_NE(error.find("the calibration file \"" + path + "\""), std::string::npos) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }

  // A point on the horizon of the mapping the others agree on goes to
  // infinity.
  std::vector<cv::Point2d> picture, ground;
  gridPoints(6, picture, ground);
  picture.emplace_back(320, -250);
  ground.emplace_back(100, 100);
  std::string error;
  EXPECT_FALSE(counting::fitCalibration(picture, ground, error));
  EXPECT_NE(error.find("infinity"), std::string::npos) << error;
}

TEST(Calibration, RecoversTheMappingAndOneBadPointStandsOut) {
  const std::string dir = support::scratchDir();
  std::vector<cv::Point2d> picture, ground;
  for (const int n : {4, 6, 12}) {
    gridPoints(n, picture, ground);
    std::string error;
    // Exact points: the mapping itself, no error.
    support::writeFile(dir + "/good.txt", "# exact\n" + pointsText(picture, ground));
    const auto good = counting::readCalibration(dir + "/good.txt", error);
    ASSERT_TRUE(good) << error;
    EXPECT_EQ(good->picture.size(), static_cast<std::size_t>(n));
    for (const cv::Point2d& p : {cv::Point2d(0, 0), cv::Point2d(639, 359), cv::Point2d(320, 10)})
      EXPECT_LT(cv::norm(*good->toGroundPoint(p) - mapped(kToGround, p)), 1e-5) << n;
    EXPECT_LT(good->errorMax, 1e-6);
    EXPECT_FALSE(good->warns());
    EXPECT_EQ(counting::calibrationWarning(*good), "");
    if (n == 4)
      continue;

    // Point 3 measured 2 m off along the road: the fit keeps to the others,
    // and that point alone carries the error.
    ground[2].x += 2;
    support::writeFile(dir + "/bad.txt", pointsText(picture, ground));
    const auto bad = counting::readCalibration(dir + "/bad.txt", error);
    ASSERT_TRUE(bad) << error;
    for (std::size_t i = 0; i < picture.size(); ++i)
      EXPECT_NEAR(bad->pointErrors[i], i == 2 ? 2.0 : 0.0, 1e-6) << n << " point " << i;
    EXPECT_NEAR(bad->errorMax, 2.0, 1e-6);
    EXPECT_NEAR(bad->errorMean, 2.0 / n, 1e-6);
    EXPECT_TRUE(bad->warns());
    const std::string warning = counting::calibrationWarning(*bad);
    EXPECT_NE(warning.find("bad.txt"), std::string::npos) << warning;
    EXPECT_NE(warning.find("point 3 "), std::string::npos) << warning;
    EXPECT_NE(warning.find("2.00 m"), std::string::npos) << warning;

    const nlohmann::json json = counting::calibrationJson(*bad);
    EXPECT_EQ(json["points"], n);
    ASSERT_EQ(json["homography"].size(), 9u);
    for (int k = 0; k < 9; ++k)
      EXPECT_NEAR(json["homography"][k].get<double>(), kToGround(k / 3, k % 3),
                  1e-6 * (1 + std::abs(kToGround(k / 3, k % 3)))) << k;
    EXPECT_EQ(json["warning"], true);
    EXPECT_EQ(json["point_errors_m"].size(), static_cast<std::size_t>(n));
  }
}

// Samples of a motion x(t) every `step` seconds from `from` to `to`.
std::vector<GroundSample> samples(double from, double to, double step,
                                  const std::function<cv::Point2d(double)>& at) {
  std::vector<GroundSample> s;
  for (double t = from; t <= to + 1e-9; t += step)
    s.push_back({t, at(t), {}});
  return s;
}

TEST(GroundMotion, FitsTheSpeedAtTheCrossing) {
  const double fps = 25;
  // Steady, with the track going on well before and after.
  const auto steady = samples(0, 4, 1 / fps, [](double t) { return cv::Point2d(3 + 10 * t, -2 + 5 * t); });
  auto fit = counting::fitGroundMotion(steady, 2.0);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->velocity.x, 10, 1e-9);
  EXPECT_NEAR(fit->velocity.y, 5, 1e-9);
  EXPECT_NEAR(fit->speedKmh(), std::hypot(10, 5) * 3.6, 1e-9);

  // Braking at 4 m/s^2 from 20 m/s: the speed at the crossing itself.
  const auto braking = samples(0, 4, 1 / fps, [](double t) { return cv::Point2d(20 * t - 2 * t * t, 0); });
  fit = counting::fitGroundMotion(braking, 1.5);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->velocity.x, 20 - 4 * 1.5, 1e-6);

  // Frames dropped unevenly change nothing on a steady motion.
  std::vector<GroundSample> gappy;
  for (std::size_t i = 0; i < steady.size(); ++i)
    if (i % 3 != 1 && i % 7 != 2)
      gappy.push_back(steady[i]);
  fit = counting::fitGroundMotion(gappy, 2.0);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->velocity.x, 10, 1e-9);

  // A track that ends at the crossing still has half a second to fit.
  fit = counting::fitGroundMotion(samples(1.5, 2.0, 1 / fps, [](double t) { return cv::Point2d(7 * t, 0); }), 2.0);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->velocity.x, 7, 1e-9);

  // Too short to fit: four samples, or a fifth of a second.
  EXPECT_FALSE(counting::fitGroundMotion(samples(1.9, 2.02, 1 / fps, [](double t) { return cv::Point2d(t, 0); }), 2.0));
  EXPECT_FALSE(counting::fitGroundMotion(samples(1.9, 2.1, 1 / 50.0, [](double t) { return cv::Point2d(t, 0); }), 2.0));
  // Samples outside the window do not count.
  EXPECT_FALSE(counting::fitGroundMotion(samples(0, 1.2, 1 / fps, [](double t) { return cv::Point2d(t, 0); }), 2.0));
}

TEST(BoxGroundLength, AFlatVehicleMeasuresItsLengthSeenFromTheSideOrEndOn) {
  std::vector<cv::Point2d> picture, ground;
  gridPoints(4, picture, ground);
  std::string error;
  const auto calibration = counting::fitCalibration(picture, ground, error);
  ASSERT_TRUE(calibration) << error;
  const cv::Matx33d toPicture = kToGround.inv();
  // The box around the picture of a flat 5 x 2 m footprint centred on
  // `middle`, 5 m along `along` (a unit vector on the ground).
  const auto flatBox = [&](const cv::Point2d& middle, const cv::Point2d& along) {
    const cv::Point2d across(-along.y, along.x);
    double x0 = HUGE_VAL, y0 = HUGE_VAL, x1 = -HUGE_VAL, y1 = -HUGE_VAL;
    for (const double a : {-2.5, 2.5})
      for (const double b : {-1.0, 1.0}) {
        const cv::Point2d p = mapped(toPicture, middle + a * along + b * across);
        x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
      }
    return cv::Rect2d(x0, y0, x1 - x0, y1 - y0);
  };
  // The picture's rows are lines of the ground's y: driving along x is
  // across the picture, along y towards the horizon. End-on, the length is
  // exact anywhere; from the side, in front of the camera (x = 0), and off
  // to one side the far side's corner sticks out past the near one and
  // adds its share of the width.
  for (const cv::Point2d& middle : {cv::Point2d(0, 6), cv::Point2d(4, 6), cv::Point2d(-6, 9)}) {
    const auto side = counting::boxGroundLength(*calibration, flatBox(middle, {1, 0}), {1, 0});
    const auto endOn = counting::boxGroundLength(*calibration, flatBox(middle, {0, 1}), {0, 1});
    ASSERT_TRUE(side && endOn);
    EXPECT_NEAR(*endOn, 5, 1e-6) << middle;
    if (middle.x == 0)
      EXPECT_NEAR(*side, 5, 1e-6);
    else
      EXPECT_TRUE(*side > 5 && *side < 5.4) << middle << ": " << *side;
  }
}

TEST(LengthBins, ParsesEdgesAndNamesClasses) {
  std::string error;
  const auto bins = counting::parseLengthBins("5.5,12.5", error);
  ASSERT_TRUE(bins) << error;
  EXPECT_EQ(*bins, (std::vector<double>{5.5, 12.5}));
  for (const auto& [length, name] : std::vector<std::pair<double, std::string>>{
           {0.5, "L1"}, {5.49, "L1"}, {5.5, "L2"}, {12.49, "L2"}, {12.5, "L3"}, {40, "L3"}})
    EXPECT_EQ(counting::lengthClass(length, *bins), name) << length;
  for (const char* wrong : {"", "12.5,5.5", "5,5", "0,4", "-1", "a", "5,,6", "5,", "inf"}) {
    EXPECT_FALSE(counting::parseLengthBins(wrong, error)) << wrong;
    EXPECT_EQ(error.rfind("--length-bins \"" + std::string(wrong) + "\": ", 0), 0u) << error;
  }
}

// Receives what the stage hands on, with the frame it was handed on after.
struct Recorder : counting::CountSink {
  long long frame = -1;
  std::vector<std::pair<Crossing, long long>> got;
  void crossing(const Crossing& c, const counting::TrafficCounter&) override { got.emplace_back(c, frame); }
};

// Two vehicles driven on the ground of kToGround's camera past a line
// across the picture, their boxes (the ground point at the middle of the
// lower edge) given to the counter: the stage gives their speeds and
// lengths and hands them on in the order counted.
struct Drive {
  double speedA = 15, speedB = 10;  // m/s along the ground's x
  double maxSpeedKmh = 250;
  // Frames a second as they come; the stage is always told 25, as a camera
  // that declares 25 and sends more would tell it.
  double rate = 25;
  Recorder recorder;
  std::vector<Crossing> counted;

  void run() {
    std::vector<cv::Point2d> picture, ground;
    gridPoints(6, picture, ground);
    std::string error;
    const auto calibration = counting::fitCalibration(picture, ground, error);
    ASSERT_TRUE(calibration) << error;
    const cv::Matx33d toPicture = kToGround.inv();
    // The line: the picture of ground x = 0.
    const cv::Point2d a = mapped(toPicture, {0, 3}), b = mapped(toPicture, {0, 15});
    // Tracks end two frames after their vehicle is lost.
    counting::TrafficCounter counter({{"gate", a, b}}, {3, 2});
    counting::GroundSpeeds speeds(*calibration, {maxSpeedKmh, {5.5}, 25}, &recorder);
    // A, 4 m long, crosses x = 0 at 1 s and drives on; B, 12 m long,
    // crosses just after it and is lost 0.2 s later, its track ending
    // before A's half second is up.
    const auto box = [&](double x, double y, double length) {
      // Its ground footprint along x; the box spans the picture of both
      // ends of the near edge and stands 30 pixels tall.
      const cv::Point2d rear = mapped(toPicture, {x - length / 2, y}), front = mapped(toPicture, {x + length / 2, y});
      const double bottom = (rear.y + front.y) / 2;
      return cv::Rect(cv::Point(static_cast<int>(std::lround(std::min(rear.x, front.x))),
                                static_cast<int>(std::lround(bottom - 30))),
                      cv::Point(static_cast<int>(std::lround(std::max(rear.x, front.x))),
                                static_cast<int>(std::lround(bottom))));
    };
    for (int f = 0; f < static_cast<int>(3 * rate); ++f) {
      const double t = f / rate;
      std::vector<cv::Rect> boxes{box(speedA * (t - 1), 6, 4)};
      if (t <= 1.22)
        boxes.push_back(box(speedB * (t - 1.02), 12, 12));
      std::vector<Crossing> now;
      counter.addFrame(f, t, boxes, now);
      counted.insert(counted.end(), now.begin(), now.end());
      for (const Crossing& c : now)
        speeds.crossing(c, counter);
      recorder.frame = f;
      speeds.frameDone(f, t, counter);
    }
    speeds.finish(counter);
  }
};

TEST(GroundSpeeds, GivesSpeedsAndLengthsInTheOrderCounted) {
  // At the declared rate, and at six times it: the history the fit needs
  // is sized by the frames' times, not by the rate declared.
  for (const double rate : {25.0, 150.0}) {
    SCOPED_TRACE(rate);
    Drive drive;
    drive.rate = rate;
    drive.run();
    ASSERT_EQ(drive.counted.size(), 2u);
    ASSERT_EQ(drive.recorder.got.size(), 2u);
    const Crossing& a = drive.recorder.got[0].first;
    const Crossing& b = drive.recorder.got[1].first;
    EXPECT_EQ(a.track, drive.counted[0].track);
    EXPECT_EQ(b.track, drive.counted[1].track);
    ASSERT_TRUE(a.speedKmh && b.speedKmh && a.lengthM && b.lengthM);
    // Boxes in whole pixels: within a few tenths.
    EXPECT_NEAR(*a.speedKmh, 54, 0.5);
    EXPECT_NEAR(*b.speedKmh, 36, 0.5);
    EXPECT_NEAR(*a.lengthM, 4, 0.2);
    EXPECT_NEAR(*b.lengthM, 12, 0.3);
    // A waits for its half second; B, settled early when its track ended,
    // waits for A.
    EXPECT_GE(drive.recorder.got[0].second / rate, 1.48);
    EXPECT_EQ(drive.recorder.got[1].second, drive.recorder.got[0].second);
  }
}

TEST(GroundSpeeds, LeavesOutSpeedsAboveTheLimit) {
  Drive drive;
  drive.maxSpeedKmh = 40;
  drive.run();
  ASSERT_EQ(drive.recorder.got.size(), 2u);
  EXPECT_FALSE(drive.recorder.got[0].first.speedKmh);
  EXPECT_FALSE(drive.recorder.got[0].first.lengthM);
  ASSERT_TRUE(drive.recorder.got[1].first.speedKmh);
  EXPECT_NEAR(*drive.recorder.got[1].first.speedKmh, 36, 0.5);
}

} // namespace
