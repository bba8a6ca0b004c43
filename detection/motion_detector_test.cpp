// The motion detector on a small made-up scene: a textured, noisy, still
// background with a coloured rectangle driving across it.
#include "motion_detector.h"

#include "detector_set.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <memory>
#include <stdexcept>

namespace {

using detection::Detection;
using detection::MotionDetector;
using detection::MotionSettings;

const cv::Size kSize(320, 240);
const cv::Size kCar(40, 24);  // 960 pixels

// The car drives in from frame kEnters, a little before the warm-up ends.
constexpr int kEnters = 6;
cv::Rect carAt(int frame) { return {4 * frame - 4, 100, kCar.width, kCar.height}; }

// Frame `frame`: the background, the car where carAt() puts it from frame
// kEnters (none when `car` is false), the whole picture times `light`,
// fresh noise.
cv::Mat frameOf(int frame, bool car = true, double light = 1.0) {
  static const cv::Mat background = [] {
    cv::Mat b(kSize, CV_8UC3);
    cv::RNG rng(5);
    rng.fill(b, cv::RNG::UNIFORM, 70, 130);
    cv::GaussianBlur(b, b, cv::Size(5, 5), 1.5);
    return b;
  }();
  cv::Mat picture = background.clone();
  if (car && frame >= kEnters)
    cv::rectangle(picture, carAt(frame), cv::Scalar(40, 60, 220), cv::FILLED);
  picture.convertTo(picture, -1, light);
  cv::Mat noise(kSize, CV_16SC3);
  cv::RNG rng(static_cast<std::uint64_t>(100 + frame));
  rng.fill(noise, cv::RNG::NORMAL, 0, 2);
  cv::add(picture, noise, picture, cv::noArray(), CV_8U);
  return picture;
}

MotionSettings quick() {
  MotionSettings s;
  s.warmup = 10;
  return s;
}

// Runs frames 0..last through `detector`; what it found in each.
std::vector<std::vector<Detection>> run(MotionDetector& detector, int last, double light = 1.0) {
  std::vector<std::vector<Detection>> all;
  std::vector<Detection> found;
  for (int f = 0; f <= last; ++f) {
    detector.detect(frameOf(f, true, f > 12 ? light : 1.0), found);
    all.push_back(found);
  }
  return all;
}

TEST(MotionDetector, NothingDuringTheWarmupThenOneBoxOnTheCar) {
  MotionDetector detector(quick());
  EXPECT_TRUE(detector.sequential());
  // The last run's frame follows a step of the whole picture's brightness
  // by 30%, which is levelled away.
  for (const double light : {1.0, 0.7}) {
    MotionDetector fresh(quick());
    const auto all = run(fresh, 30, light);
    for (int f = 0; f < 10; ++f)
      EXPECT_TRUE(all[static_cast<std::size_t>(f)].empty()) << "frame " << f;
    for (int f = 10; f <= 30; ++f) {
      const auto& found = all[static_cast<std::size_t>(f)];
      ASSERT_EQ(found.size(), 1u) << "frame " << f << ", light " << light;
      const cv::Rect car = carAt(f);
      EXPECT_LE(std::abs(found[0].box.x - car.x), 1) << f;
      EXPECT_LE(std::abs(found[0].box.y - car.y), 1) << f;
      EXPECT_LE(std::abs(found[0].box.br().x - car.br().x), 1) << f;
      EXPECT_LE(std::abs(found[0].box.br().y - car.br().y), 1) << f;
      EXPECT_EQ(found[0].label, "motion");
      // The solid car fills its box; its 960 pixels against the least
      // area, 0.05% of the frame (38.4 pixels), score 960 / 998.4.
      EXPECT_NEAR(found[0].score, 960 / 998.4, 0.05);
    }
  }
}

TEST(MotionDetector, BlobsOutsideTheAreaLimitsOrUnderTheMaskAreNotReported) {
  const double area = kCar.area();
  struct Case {
    const char* what;
    double minArea, maxArea;
    bool masked;
    bool found;
  };
  const Case cases[] = {
      {"within the limits", area * 0.8, area * 1.2, false, true},
      {"smaller than the least", area * 1.2, 0, false, false},
      {"larger than the most", 0, area * 0.8, false, false},
      {"under the mask", 0, 0, true, false},
  };
  // The car's whole path, frames 10 to 30, lies left of x = 180.
  cv::Mat mask(kSize, CV_8U, cv::Scalar(255));
  mask.colRange(0, 180).setTo(0);
  for (const Case& c : cases) {
    MotionSettings s = quick();
    s.minArea = c.minArea;
    s.maxArea = c.maxArea;
    MotionDetector detector(s, c.masked ? mask : cv::Mat());
    const auto all = run(detector, 30);
    for (int f = 10; f <= 30; ++f) {
      const auto& found = all[static_cast<std::size_t>(f)];
      ASSERT_EQ(found.size(), c.found ? 1u : 0u) << c.what << ", frame " << f;
      // Just over the least area taken: little surer than a speck of noise.
      if (c.found) {
        EXPECT_NEAR(found[0].score, area / (area + c.minArea), 0.05) << c.what << ", frame " << f;
      }
    }
  }
}

TEST(MotionDetector, ShadowsAreLeftOutUnlessTheyCount) {
  // A shadow (the background at 60% of its light) sweeps across instead of a car.
  for (const bool shadows : {true, false}) {
    MotionSettings s = quick();
    s.shadows = shadows;
    MotionDetector detector(s);
    std::vector<Detection> found;
    std::size_t most = 0;
    for (int f = 0; f <= 30; ++f) {
      cv::Mat picture = frameOf(f, false);
      if (f >= kEnters) {
        cv::Mat region = picture(carAt(f));
        region.convertTo(region, -1, 0.6);
      }
      detector.detect(picture, found);
      most = std::max(most, found.size());
    }
    EXPECT_EQ(most, shadows ? 0u : 1u) << "shadows left out: " << shadows;
  }
}

// A network's box at the car, with a fixed probability.
class SureOfTheCar : public detection::Detector {
public:
  explicit SureOfTheCar(double probability) : probability_(probability) {}
  void detect(const cv::Mat&, std::vector<Detection>& found) override {
    found.assign(1, {carAt(frame_++), "car", probability_});
  }

private:
  double probability_;
  int frame_ = 0;
};

TEST(MotionDetector, ItsBlobWeighsAgainstANetworksProbabilityOnOneScale) {
  // The motion detector and a network both find the car; the surer box
  // stands for it. The car's blob scores 0.96 with the default least area,
  // 0.56 when the least is 0.8 of the car.
  const double area = kCar.area();
  const struct {
    double minArea, probability;
    const char* kept;
  } cases[] = {
      {0, 0.8, "motion"},
      {0, 0.99, "car"},
      {area * 0.8, 0.9, "car"},
      {area * 0.8, 0.4, "motion"},
  };
  for (const auto& c : cases) {
    MotionSettings s = quick();
    s.minArea = c.minArea;
    std::vector<std::unique_ptr<detection::Detector>> members;
    members.push_back(std::make_unique<MotionDetector>(s));
    members.push_back(std::make_unique<SureOfTheCar>(c.probability));
    detection::DetectorSet both(std::move(members));
    std::vector<Detection> found;
    for (int f = 0; f <= 30; ++f) {
      both.detect(frameOf(f), found);
      if (f < 10)
        continue;
      ASSERT_EQ(found.size(), 1u) << c.minArea << " against " << c.probability << ", frame " << f;
      EXPECT_EQ(found[0].label, c.kept) << c.minArea << " against " << c.probability << ", frame " << f;
    }
  }
}

TEST(MotionDetector, RefusesBadSettingsAndPicturesOfAnotherSize) {
  for (const auto& bad : {[] { MotionSettings s; s.history = 0; return s; }(),
                          [] { MotionSettings s; s.varThreshold = 0; return s; }(),
                          [] { MotionSettings s; s.warmup = -1; return s; }(),
                          [] { MotionSettings s; s.minArea = 50; s.maxArea = 10; return s; }()})
    EXPECT_THROW(MotionDetector{bad}, std::invalid_argument);
  EXPECT_THROW(MotionDetector(quick(), cv::Mat(kSize, CV_8UC3)), std::invalid_argument);

  std::vector<Detection> found;
  MotionDetector masked(quick(), cv::Mat(cv::Size(100, 100), CV_8U, cv::Scalar(255)));
  try {
    masked.detect(frameOf(0), found);
    ADD_FAILURE() << "a mask of another size was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the mask is 100x100 but the video is 320x240");
  }
  MotionDetector detector(quick());
  detector.detect(frameOf(0), found);
  cv::Mat smaller;
  cv::resize(frameOf(1), smaller, cv::Size(160, 120));
  EXPECT_THROW(detector.detect(smaller, found), std::runtime_error);
}

} // namespace

// The background it has learnt is the road without the car that crossed it,
// in both bands of rows; nothing before the first frame.
TEST(MotionDetector, BackgroundImageLeavesOutWhatPasses) {
  MotionDetector detector(quick());
  cv::Mat background;
  detector.backgroundImage(background);
  EXPECT_TRUE(background.empty());
  run(detector, 40);
  detector.backgroundImage(background);
  ASSERT_EQ(background.size(), kSize);
  ASSERT_EQ(background.type(), CV_8UC3);
  const cv::Mat road = frameOf(0, false);
  cv::Mat difference;
  cv::absdiff(background, road, difference);
  // Where the car drove (row 100 to 124, across), as everywhere: within noise.
  EXPECT_LT(cv::mean(difference(cv::Rect(0, 100, kSize.width, kCar.height)))[2], 3.0);
  double worst = 0;
  cv::minMaxLoc(difference.reshape(1), nullptr, &worst);
  EXPECT_LT(worst, 20.0);
}

namespace {

// Blobs that do not last `persist` frames never reach the tracker: a splash
// (a bright disc over the road for `life` frames) is reported from its
// persist-th frame on, and not at all when it is gone before.
TEST(MotionDetector, BlobsAreReportedOnceTheyHaveLasted) {
  const struct {
    int persist, life;
    int reported;  // frames in which it is
  } cases[] = {{1, 2, 2}, {3, 2, 0}, {3, 3, 1}, {3, 6, 4}};
  for (const auto& c : cases) {
    MotionSettings s = quick();
    s.persist = c.persist;
    MotionDetector detector(s);
    std::vector<Detection> found;
    int reported = 0;
    for (int f = 0; f <= 30; ++f) {
      cv::Mat picture = frameOf(f, false);
      if (f >= 20 && f < 20 + c.life)
        cv::circle(picture, cv::Point(160, 120), 9, cv::Scalar(230, 230, 230), cv::FILLED);
      detector.detect(picture, found);
      reported += !found.empty();
    }
    EXPECT_EQ(reported, c.reported) << "persist " << c.persist << ", life " << c.life;
  }
  MotionSettings none = quick();
  none.persist = 0;
  EXPECT_THROW(MotionDetector{none}, std::invalid_argument);
}

// A night road, 320 x 240: dark, noisy, with street lamps and a lit sign
// that stay. From frame kEnters a car comes nearer (its head lamps a pair,
// wider apart and larger frame by frame, their beam a soft glow ahead of
// them and each with a short clipped reflection straight below it on the
// wet road), and a far car drives away (two small tail lights).
struct NightCar {
  cv::Point2d left, right;  // lamp centres
  double radius;
};
NightCar headLamps(int frame) {
  const double t = frame - kEnters;
  const double spacing = 24 + t, y = 120 + 2 * t;
  return {{100 - spacing / 2, y}, {100 + spacing / 2, y}, 2.5 + 0.08 * t};
}
NightCar tailLights(int frame) {
  const double t = frame - kEnters;
  return {{220 - 0.5 * t, 90 - t}, {236 - 0.5 * t, 90 - t}, 2.0};
}

cv::Mat nightFrame(int frame) {
  cv::Mat picture(kSize, CV_8UC3, cv::Scalar(18, 18, 20));
  cv::RNG grain(9);
  cv::Mat texture(kSize, CV_16SC3);
  grain.fill(texture, cv::RNG::NORMAL, 0, 6);
  cv::add(picture, texture, picture, cv::noArray(), CV_8U);
  // Two street lamps across the road, as alike and as far apart as a
  // car's lamps; a sign as wide as a far pair melted together.
  for (const int x : {30, 60})
    cv::circle(picture, cv::Point(x, 30), 4, cv::Scalar(230, 250, 255), cv::FILLED);
  cv::rectangle(picture, cv::Rect(250, 15, 28, 10), cv::Scalar(250, 250, 250), cv::FILLED);
  cv::rectangle(picture, cv::Rect(254, 19, 16, 2), cv::Scalar(160, 80, 20), cv::FILLED);
  if (frame >= kEnters) {
    const NightCar head = headLamps(frame), tail = tailLights(frame);
    cv::Mat glow = cv::Mat::zeros(kSize, CV_8UC3);
    const cv::Point2d middle = (head.left + head.right) / 2;
    cv::ellipse(glow, middle + cv::Point2d(0, 30), cv::Size(40, 22), 0, 0, 360, cv::Scalar(90, 100, 105),
                cv::FILLED);
    cv::GaussianBlur(glow, glow, cv::Size(), 6);
    cv::add(picture, glow, picture);
    for (const cv::Point2d& lamp : {head.left, head.right}) {
      cv::circle(picture, lamp, static_cast<int>(head.radius), cv::Scalar(240, 250, 255), cv::FILLED);
      cv::ellipse(picture, lamp + cv::Point2d(0, 4 * head.radius), cv::Size(3, 4), 0, 0, 360,
                  cv::Scalar(235, 245, 255), cv::FILLED);
    }
    for (const cv::Point2d& lamp : {tail.left, tail.right})
      cv::circle(picture, lamp, static_cast<int>(tail.radius), cv::Scalar(40, 30, 255), cv::FILLED);
  }
  cv::Mat noise(kSize, CV_16SC3);
  cv::RNG rng(static_cast<std::uint64_t>(300 + frame));
  rng.fill(noise, cv::RNG::NORMAL, 0, 2);
  cv::add(picture, noise, picture, cv::noArray(), CV_8U);
  return picture;
}

// Whether `box` holds both lamps of `car` and not much more.
bool around(const cv::Rect& box, const NightCar& car) {
  const cv::Rect2d lamps(car.left - cv::Point2d(car.radius, car.radius),
                         car.right + cv::Point2d(car.radius, car.radius));
  const cv::Rect2d b(box);
  return (b & lamps).area() >= 0.8 * lamps.area() && std::abs(b.width - lamps.width) <= 4;
}

TEST(MotionDetector, AtNightEachPairOfLampsIsOneVehicleAndNothingElseIs) {
  MotionSettings s = quick();
  s.night = true;
  MotionDetector night(s);
  EXPECT_TRUE(night.night());
  MotionDetector day(quick());
  std::vector<Detection> found, byDay;
  int dayRight = 0;
  for (int f = 0; f <= 40; ++f) {
    const cv::Mat picture = nightFrame(f);
    night.detect(picture, found);
    day.detect(picture, byDay);
    if (f < 10)
      continue;
    // One box around each pair: not the reflections (which pair up too),
    // the beam, the street lamp or the sign.
    ASSERT_EQ(found.size(), 2u) << "frame " << f;
    // Top to bottom: the far car's tail lights, then the near car's head lamps.
    const Detection& tail = found[0];
    const Detection& head = found[1];
    EXPECT_TRUE(around(head.box, headLamps(f))) << "frame " << f << ": " << head.box;
    EXPECT_TRUE(around(tail.box, tailLights(f))) << "frame " << f << ": " << tail.box;
    EXPECT_EQ(head.label, "motion");
    dayRight += byDay.size() == 2 && around(byDay[0].box, tailLights(f));
  }
  // By day's rule the beam and the lamps make other blobs.
  EXPECT_EQ(dayRight, 0);
}

// The run may switch night mode at any frame: the background model learns
// alike in both modes, so from a few frames after a switch (the blobs must
// last again) the detector sees what one in that mode from the start sees.
TEST(MotionDetector, NightModeSwitchesAtAnyFrame) {
  MotionSettings nightly = quick();
  nightly.night = true;
  MotionDetector switched(quick()), alwaysNight(nightly), alwaysDay(quick());
  std::vector<Detection> found, night, day;
  for (int f = 0; f <= 40; ++f) {
    if (f == 15)
      switched.setNight(true);
    if (f == 28)
      switched.setNight(false);
    const cv::Mat picture = nightFrame(f);
    switched.detect(picture, found);
    alwaysNight.detect(picture, night);
    alwaysDay.detect(picture, day);
    const std::vector<Detection>* same = nullptr;
    if (f < 15 || f >= 28 + 2)
      same = &day;
    else if (f >= 15 + 2 && f < 28)
      same = &night;
    if (!same)
      continue;
    ASSERT_EQ(found.size(), same->size()) << "frame " << f;
    for (std::size_t i = 0; i < found.size(); ++i)
      EXPECT_EQ(found[i].box, (*same)[i].box) << "frame " << f;
  }
  EXPECT_FALSE(switched.night());
}

} // namespace
