#include "motion_scenes.h"

#include "road_scene.h"
#include "whole_file.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <tuple>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace sample_data {
namespace {

// The road in its own plane: u along it (0 at the picture's left edge, 800
// at its right edge), v across it, four lanes of 40. The camera stands
// above the near verge on the left, so the road narrows to the right.
constexpr double kLane = 40;
constexpr double kRoadWide = 4 * kLane;
constexpr double kCarWidth = 28;
constexpr double kShade = 0.55;     // a shadow keeps this much of the light
constexpr double kNoise = 2.5;      // sensor noise, grey levels (standard deviation)
constexpr int kQuality = 80;        // Motion JPEG quality
const cv::Rect kCanopy(0, 0, 170, 115);  // the leaves stay in here

const cv::Scalar kWhite(235, 235, 235), kYellow(40, 210, 240), kOrange(30, 140, 250),
    kSky(230, 180, 90), kRed(60, 60, 230), kGreen(80, 200, 80), kSilver(190, 190, 190),
    kBlue(150, 70, 40), kRim(28, 28, 28), kGlass(45, 40, 40);

// How the camera sees the road plane: the homography from road units to
// pixels, and the nearest u drawn (what lies nearer is below the picture,
// where a camera looking along the road has its horizon behind it).
struct View {
  cv::Matx33d h;
  double nearest;
};

View viewOf(const cv::Point2f (&picture)[4], double length, double nearest) {
  const cv::Point2f road[4] = {{0, 0}, {static_cast<float>(length), 0}, {static_cast<float>(length), 160}, {0, 160}};
  return {cv::Matx33d(cv::getPerspectiveTransform(road, picture)), nearest};
}

// From above the near verge, across the road (near on the left).
const View& sideView() {
  static const View view = viewOf({{0, 140}, {640, 178}, {640, 272}, {0, 330}}, 800, -1e9);
  return view;
}

// From a mast above the road, looking along it: u = 0 at the picture's
// bottom edge, 500 far up the road, lanes 0 and 1 on the left.
const View& alongView() {
  static const View view = viewOf({{-40, 360}, {250, 70}, {390, 70}, {680, 360}}, 500, -40);
  return view;
}

cv::Point2d toPicture(const View& view, double u, double v) {
  const cv::Vec3d p = view.h * cv::Vec3d(std::max(u, view.nearest), v, 1);
  return {p[0] / p[2], p[1] / p[2]};
}

// Pixels per road unit across the road at `u`.
double scaleAt(const View& view, double u) {
  return toPicture(view, u, 1).x - toPicture(view, u, 0).x;
}

// A rectangle of the road plane, as the picture's quadrilateral in 1/16
// pixels (for fillConvexPoly with shift 4).
std::array<cv::Point, 4> quad(const View& view, double u0, double v0, double u1, double v1) {
  const cv::Point2d c[4] = {toPicture(view, u0, v0), toPicture(view, u1, v0), toPicture(view, u1, v1),
                            toPicture(view, u0, v1)};
  std::array<cv::Point, 4> q;
  for (int i = 0; i < 4; ++i)
    q[static_cast<std::size_t>(i)] = cv::Point(static_cast<int>(std::lround(c[i].x * 16)),
                                               static_cast<int>(std::lround(c[i].y * 16)));
  return q;
}

void fillRoadRect(cv::Mat& picture, const View& view, double u0, double v0, double u1, double v1,
                  const cv::Scalar& colour) {
  const auto q = quad(view, u0, v0, u1, v1);
  cv::fillConvexPoly(picture, q.data(), 4, colour, cv::LINE_8, 4);
}

using Keys = std::vector<std::pair<int, double>>;


// A vehicle: the u of its centre at key frames; lanes 0 and 1 (the far
// side) drive left, 2 and 3 right.
struct Actor {
  int lane;
  double length;
  cv::Scalar colour;
  Keys keys;
};

// A lorry passing right in front of the camera, below the road: drawn in
// the picture, not on the road plane, its side filling the picture's lower
// part; its middle at the picture's middle at frame `middle`.
struct NearLorry {
  int middle = -1;  // none when negative
  double speed = 0; // pixels per frame, rightward
  double length = 0, top = 0;  // pixels; its side reaches from `top` to the picture's bottom
};

// Enters at frame `start` at u0 and keeps `speed` (road units per frame)
// until it is well out of the picture.
Keys drive(int start, double u0, double speed) {
  const int frames = static_cast<int>(std::ceil((speed > 0 ? 920 - u0 : u0 + 120) / std::abs(speed)));
  return {{start, u0}, {start + frames, u0 + speed * frames}};
}
Keys rightward(int start, double speed) { return drive(start, -60, speed); }
Keys leftward(int start, double speed) { return drive(start, 880, -speed); }

// Along the road (alongView): towards the camera in lanes 0 and 1 from far
// up the road to below the picture, away from it in lanes 2 and 3.
Keys toward(int start, double speed) {
  const int frames = static_cast<int>(std::ceil(700 / speed));
  return {{start, 650}, {start + frames, 650 - speed * frames}};
}
Keys away(int start, double speed) {
  const int frames = static_cast<int>(std::ceil(720 / speed));
  return {{start, -70}, {start + frames, -70 + speed * frames}};
}

// A drop close to the lens: a blurred streak that falls across the
// picture from `from` in a few frames, starting at frame `start`.
struct LensDrop {
  int start;
  cv::Point2d from;
};

struct Script {
  std::vector<Actor> actors;
  cv::Point2d shadow;  // where a vehicle's shadow reaches, road units; none when zero
  Keys light;          // the picture's brightness factor at key frames; 1 when empty
  double stopLine = 0; // u of a stop line across the right-bound lanes; none when 0
  bool leaves = false;
  bool along = false;  // seen along the road (alongView), else across it (sideView)
  // Night: the road dark but for street lamps and their pools of light, a
  // lit sign, and the vehicles' lamps with their beams; the road is wet
  // and mirrors every lamp.
  bool night = false;
  // Rain: fine drops everywhere, splashes on the road, and these drops on
  // the lens.
  bool rain = false;
  std::vector<LensDrop> lensDrops;
  // A windy day: shadows of clouds drifting over road and verges, the
  // mast swaying the whole view by up to `sway` pixels, and a lorry close by.
  bool clouds = false;
  double sway = 0;
  NearLorry lorry;
};

const View& viewOf(const Script& script) { return script.along ? alongView() : sideView(); }

double laneMiddle(int lane) { return kLane * (lane + 0.5); }

// Rush hour at ten frames a second, for the busy road's health scene:
// every lane full, vehicles a second or two apart; a jam standing in lane 1
// from the first frame until 70 s, and a queue in lane 2 at its stop line
// from 35 s until 125 s (each leaves a vehicle after the other); a lorry
// passing close to the camera at 150 s; cloud shadows, a cloud over the sun
// and a step of the exposure; the mast swaying in the wind.
constexpr int kBusyFrames = 2300;

Script busyScript() {
  Script busy;
  busy.stopLine = 600;
  busy.clouds = true;
  busy.sway = 1.5;
  busy.lorry = {1500, 18, 600, 70};
  // The sun behind a cloud from 80 s to 110 s; the exposure a step up from
  // 180 s to 195 s.
  busy.light = {{0, 1.0},      {800, 1.0},    {830, 0.72},   {1100, 0.72}, {1130, 1.0},
                {1800, 1.0},   {1801, 1.2},   {1950, 1.2},   {1951, 1.0},  {kBusyFrames, 1.0}};
  const cv::Scalar colours[] = {kRed, kWhite, kSilver, kSky, kYellow, kGreen, kOrange, kBlue};
  cv::RNG rng(5150);
  std::vector<Actor>& actors = busy.actors;
  const auto car = [&](int lane, Keys keys) {
    const double length = rng.uniform(0, 4) == 0 ? 84 : rng.uniform(56.0, 72.0);
    actors.push_back({lane, length, colours[rng.uniform(0, 8)], std::move(keys)});
    return length;
  };
  // Free-flowing traffic entering a lane from frame `from` until `to`,
  // a second or three apart at the lane's speed.
  const auto flow = [&](int lane, double speed, int from, int to) {
    for (int at = from; at < to; at += rng.uniform(12, 30))
      car(lane, lane < 2 ? leftward(at, speed) : rightward(at, speed));
  };
  constexpr double kGap = 14;  // between two standing vehicles
  constexpr int kStagger = 9;  // frames between two leaving a queue

  // Lane 1: a jam across the whole picture from the first frame, leaving at
  // 70 s one after the other, then traffic.
  {
    const double speed = 11;
    double back = 120;  // the front of the next vehicle in the jam
    for (int k = 0; back < 900; ++k) {
      const double length = rng.uniform(56.0, 72.0);
      const double u = back + length / 2;
      const int leaves = 700 + k * kStagger;
      Keys keys = {{0, u}, {leaves, u}};
      const Keys on = drive(leaves, u, -speed);
      keys.push_back(on.back());
      actors.push_back({1, length, colours[rng.uniform(0, 8)], keys});
      back += length + kGap;
    }
    flow(1, speed, 900, kBusyFrames);
  }
  // Lane 2: traffic until the light turns red at 35 s; the queue at the
  // stop line until 125 s; traffic again.
  {
    const double speed = 11;
    flow(2, speed, 0, 250);
    double front = busy.stopLine;  // where the next vehicle of the queue stops
    for (int k = 0; k < 8; ++k) {
      const int enters = 350 + k * 22;
      const double length = rng.uniform(56.0, 72.0);
      const double u = front - length / 2;
      const int stops = enters + static_cast<int>(std::ceil((u + 60) / speed));
      const int leaves = 1250 + k * kStagger;
      Keys keys = {{enters, -60}, {stops, u}, {leaves, u}};
      keys.push_back(drive(leaves, u, speed).back());
      actors.push_back({2, length, colours[rng.uniform(0, 8)], keys});
      front -= length + kGap;
    }
    flow(2, speed, 1250 + 8 * kStagger + 20, kBusyFrames);
  }
  flow(0, 12, -60, kBusyFrames);
  flow(3, 13, -60, kBusyFrames);
  return busy;
}

const std::map<std::string, Script>& scripts() {
  static const std::map<std::string, Script> all = [] {
    std::map<std::string, Script> s;

    // A cloud takes 30% of the light over two seconds and gives it back;
    // later the camera's exposure steps up by a quarter and back down.
    // Vehicles cross while it darkens, in the dark, while it brightens and
    // on both steps.
    Script& light = s["motion_light"];
    light.light = {{0, 1.0},   {100, 1.0},  {150, 0.7},  {200, 0.7}, {250, 1.0},
                   {330, 1.0}, {331, 1.25}, {400, 1.25}, {401, 1.0}};
    light.actors = {
        {2, 64, kRed, rightward(60, 6)},     {1, 60, kWhite, leftward(90, 5)},
        {3, 70, kSilver, rightward(130, 7)}, {0, 64, kSky, leftward(150, 6)},
        {2, 60, kYellow, rightward(280, 6)}, {1, 72, kGreen, leftward(300, 7)},
        {3, 64, kOrange, rightward(345, 6)}, {0, 60, kBlue, leftward(330, 6)},
    };

    // A low sun: every vehicle's shadow reaches well into the lane nearer
    // the camera, over vehicles driving beside it.
    Script& shadows = s["motion_shadows"];
    shadows.shadow = {12, 30};
    shadows.actors = {
        {2, 64, kRed, rightward(60, 6)},     {3, 60, kWhite, rightward(62, 6)},
        {0, 64, kSky, leftward(90, 5)},      {1, 70, kSilver, leftward(92, 5)},
        {1, 60, kYellow, leftward(140, 6)},  {2, 64, kGreen, rightward(187, 6)},
        {3, 72, kOrange, rightward(200, 6)},
    };

    // A vehicle drives up to the stop line, waits ten seconds and drives
    // on over the counting line; traffic passes it in the next lane and the
    // other way while it waits.
    Script& stop = s["motion_stop"];
    stop.stopLine = 198;
    stop.actors = {
        {2, 64, kRed,
         {{55, -60}, {80, 90}, {90, 135}, {100, 155}, {108, 163}, {358, 163}, {368, 168},
          {378, 185}, {388, 215}, {398, 255}, {408, 305}, {430, 420}}},
        {3, 60, kWhite, rightward(150, 7)},  {1, 64, kSky, leftward(120, 5)},
        {0, 70, kSilver, leftward(250, 6)},  {3, 64, kYellow, rightward(300, 6)},
    };

    // A vehicle already in view in the first frame; two vehicles bumper to
    // bumper until the first pulls away; leaves swaying over the corner.
    Script& platoon = s["motion_platoon"];
    platoon.leaves = true;
    platoon.actors = {
        {2, 64, kSky, drive(0, 40, 3.5)},
        {3, 64, kRed, {{40, -40}, {70, 110}, {150, 830}}},
        {3, 64, kSilver, {{40, -105}, {250, 945}}},
        {0, 60, kYellow, leftward(80, 6)},
        {1, 70, kWhite, leftward(120, 5)},
    };

    // Night along a wet road, traffic both ways: vehicles meet and pass
    // beside each other, two drive side by side, one follows another close.
    Script& night = s["motion_night"];
    night.along = true;
    night.night = true;
    night.actors = {
        {1, 60, kRed, toward(20, 5)},     {2, 64, kWhite, away(40, 5)},
        {0, 60, kSilver, toward(90, 6)},  {3, 70, kSky, away(110, 6)},
        {1, 64, kYellow, toward(150, 5)}, {2, 60, kGreen, away(185, 5)},
        {0, 72, kBlue, toward(215, 5)},   {1, 60, kOrange, toward(218, 5)},
        {3, 60, kWhite, away(260, 5)},    {2, 64, kRed, away(268, 5)},
    };

    // Rain on a grey day: drops in the air, splashes on the road, and now
    // and then a drop across the lens, some over the counting line.
    Script& rain = s["motion_rain"];
    rain.rain = true;
    rain.light = {{0, 0.8}, {400, 0.8}};
    rain.actors = {
        {2, 64, kRed, rightward(40, 6)},     {1, 60, kWhite, leftward(70, 5)},
        {3, 70, kSilver, rightward(110, 7)}, {0, 64, kSky, leftward(150, 6)},
        {2, 60, kYellow, rightward(220, 6)}, {1, 72, kGreen, leftward(250, 7)},
    };
    // Traffic both ways for a minute at ten frames a second, each vehicle
    // crossing the whole picture: the road of the bumped camera's scene.
    Script& bumped = s["health_bumped_road"];
    bumped.actors = {
        {2, 64, kRed, rightward(35, 12)},     {1, 60, kWhite, leftward(30, 11)},
        {3, 70, kSilver, rightward(60, 13)},  {0, 64, kSky, leftward(85, 12)},
        {2, 60, kYellow, rightward(120, 12)}, {1, 72, kGreen, leftward(150, 11)},
        {3, 64, kOrange, rightward(175, 12)}, {0, 60, kBlue, leftward(215, 12)},
        {2, 64, kWhite, rightward(250, 11)},  {1, 64, kRed, leftward(280, 12)},
        {3, 70, kSky, rightward(300, 13)},    {0, 60, kSilver, leftward(330, 11)},
        {2, 72, kGreen, rightward(360, 12)},  {1, 60, kYellow, leftward(390, 12)},
        {3, 64, kBlue, rightward(420, 12)},   {0, 64, kOrange, leftward(450, 12)},
        {2, 60, kSilver, rightward(480, 13)}, {1, 70, kWhite, leftward(500, 12)},
    };

    s["health_busy_road"] = busyScript();
    Script calm = busyScript();
    calm.sway = 0;
    s["health_busy_calm_road"] = calm;

    rain.lensDrops = {{60, {290, 60}},   {95, {280, 150}}, {140, {300, 20}}, {175, {290, 90}},
                      {205, {285, 200}}, {290, {295, 40}}, {320, {280, 170}}, {350, {290, 110}}};
    return s;
  }();
  return all;
}

const Script& scriptOf(const MotionScene& scene) {
  const auto it = scripts().find(scene.scene.name);
  if (it == scripts().end())
    throw std::runtime_error("no motion scene named " + scene.scene.name);
  return it->second;
}

// Street lamps at the road's sides (road units) and their height, and the
// lit sign's place in the picture, of the night scene.
const cv::Point2d kStreetLamps[] = {{25, -14}, {120, 174}, {230, -14}, {380, 174}};
constexpr double kLampPost = 55;
const cv::Rect kSign(556, 34, 72, 30);

// Light added to a picture: drawn on a layer of its own, softened, added.
void addGlow(cv::Mat& picture, cv::Mat& glow, double blur) {
  cv::GaussianBlur(glow, glow, cv::Size(), blur);
  cv::add(picture, glow, picture);
}

// The night's still part: the daylit road at a fifth of its light, a dark
// sky, street lamps with their pools of light and their reflections on the
// wet road, and a lit sign.
void drawNightSide(cv::Mat& picture, const View& view) {
  picture.convertTo(picture, -1, 0.2);
  cv::rectangle(picture, cv::Rect(0, 0, kRoadWidth, 16), cv::Scalar(14, 8, 6), cv::FILLED);
  cv::Mat glow = cv::Mat::zeros(picture.size(), CV_8UC3);
  std::vector<std::pair<cv::Point2d, double>> heads;
  for (const cv::Point2d& lamp : kStreetLamps) {
    const double scale = scaleAt(view, lamp.x);
    const cv::Point2d foot = toPicture(view, lamp.x, lamp.y);
    const cv::Point2d head = foot - cv::Point2d(0, kLampPost * scale);
    cv::line(picture, foot, head, cv::Scalar(26, 26, 30), std::max(1, static_cast<int>(scale)));
    const cv::Point pool = toPicture(view, lamp.x, lamp.y < 0 ? 20 : kRoadWide - 20);
    cv::ellipse(glow, pool, cv::Size(static_cast<int>(30 * scale), static_cast<int>(12 * scale)), 0, 0, 360,
                cv::Scalar(30, 42, 52), cv::FILLED);
    cv::ellipse(glow, pool + cv::Point(0, static_cast<int>(16 * scale)),
                cv::Size(static_cast<int>(2.5 * scale) + 1, static_cast<int>(16 * scale)), 0, 0, 360,
                cv::Scalar(90, 130, 160), cv::FILLED);
    heads.emplace_back(head, 2.5 * scale);
  }
  addGlow(picture, glow, 4);
  for (const auto& [head, radius] : heads) {
    cv::circle(picture, head, static_cast<int>(radius * 2.5), cv::Scalar(60, 110, 150), cv::FILLED);
    cv::circle(picture, head, static_cast<int>(radius), cv::Scalar(190, 240, 255), cv::FILLED);
  }
  cv::rectangle(picture, kSign, cv::Scalar(250, 246, 240), cv::FILLED);
  for (int row = 0; row < 2; ++row)
    cv::rectangle(picture, cv::Rect(kSign.x + 6, kSign.y + 6 + 11 * row, kSign.width - 12 - 14 * row, 6),
                  cv::Scalar(170, 90, 30), cv::FILLED);
}

// A vehicle's lamps at night, facing the camera (head lamps coming towards
// it, tail lights going away): the lamps' glow, their beams on the road
// ahead and their reflections on the wet road onto `glow`, their cores
// (centre, radius, red) into `cores`.
void drawLamps(cv::Mat& glow, std::vector<std::tuple<cv::Point2d, double, bool>>& cores, const View& view,
               const Actor& actor, double u) {
  const bool heads = actor.lane < 2;
  const double v0 = laneMiddle(actor.lane) - kCarWidth / 2;
  const double facing = u - actor.length / 2;  // the end towards the camera
  const double front = heads ? facing : u + actor.length / 2;
  const double ahead = heads ? -1 : 1;
  // The beam: brighter near the lamps, spread and fading further on.
  const cv::Scalar beam(35, 40, 45);
  for (const auto& [from, to, spread, times] :
       {std::tuple{0.0, 110.0, 10.0, 1.0}, std::tuple{0.0, 45.0, 4.0, 1.5}}) {
    const auto q = quad(view, front + ahead * from, v0 - spread, front + ahead * to, v0 + kCarWidth + spread);
    cv::fillConvexPoly(glow, q.data(), 4, beam * times, cv::LINE_8, 4);
  }
  const double scale = scaleAt(view, facing);
  const double radius = 2.2 * scale;
  const cv::Scalar halo = heads ? cv::Scalar(60, 70, 75) : cv::Scalar(15, 15, 80);
  const cv::Scalar mirrored = heads ? cv::Scalar(100, 115, 120) : cv::Scalar(25, 25, 120);
  for (const double v : {v0 + 4, v0 + kCarWidth - 4}) {
    const cv::Point2d at = toPicture(view, facing, v) - cv::Point2d(0, radius);
    cv::circle(glow, at, static_cast<int>(3 * radius), halo, cv::FILLED);
    cv::ellipse(glow, at + cv::Point2d(0, 4 * radius + 8 * scale),
                cv::Size(static_cast<int>(1.2 * radius) + 1, static_cast<int>(8 * scale)), 0, 0, 360, mirrored,
                cv::FILLED);
    cores.emplace_back(at, radius, !heads);
  }
}

// Rain over frame `frame`: splashes on the road, each a crown widening over
// four frames; drops on the lens, each a blurred streak falling across the
// picture in four frames; fine drops in the air, a new pattern each frame.
void drawRain(cv::Mat& picture, const View& view, const Script& script, int frame) {
  cv::Mat wet = cv::Mat::zeros(picture.size(), CV_8UC3);
  cv::RNG splashes(4242);
  for (int i = 0; i < 400; ++i) {
    const int start = splashes.uniform(0, 400);
    const double u = splashes.uniform(0.0, 800.0), v = splashes.uniform(0.0, kRoadWide);
    const int age = frame - start;
    if (age < 0 || age >= 4)
      continue;
    const double scale = scaleAt(view, u);
    cv::ellipse(wet, toPicture(view, u, v),
                cv::Size(static_cast<int>((5 + 1.5 * age) * scale), static_cast<int>((3 + age) * scale)), 0, 0,
                360, cv::Scalar(60, 60, 60), cv::FILLED);
  }
  const cv::Point2d fall(10, 24);  // pixels per frame
  for (const LensDrop& drop : script.lensDrops) {
    const int age = frame - drop.start;
    if (age < 0 || age >= 4)
      continue;
    const cv::Point2d from = drop.from + fall * age;
    cv::line(wet, from, from + fall * 1.6, cv::Scalar(75, 75, 75), 7);
  }
  addGlow(picture, wet, 1.5);
  cv::RNG drops(static_cast<std::uint64_t>(7000 + frame));
  for (int i = 0; i < 200; ++i) {
    const cv::Point from(drops.uniform(0, kRoadWidth), drops.uniform(0, kRoadHeight));
    const cv::Point to = from + cv::Point(drops.uniform(2, 4), drops.uniform(8, 14));
    cv::line(picture, from, to, cv::Scalar(150, 150, 150), 1, cv::LINE_AA);
  }
}

// The empty road of a scene with its texture, drawn once.
cv::Mat drawBackground(const Script& script) {
  const View& view = viewOf(script);
  cv::Mat picture(kRoadHeight, kRoadWidth, CV_8UC3, cv::Scalar(70, 125, 80));
  cv::rectangle(picture, cv::Rect(0, 0, kRoadWidth, 70), cv::Scalar(55, 95, 65), cv::FILLED);
  fillRoadRect(picture, view, -300, kRoadWide + 6, 3000, kRoadWide + 40, cv::Scalar(150, 152, 148));
  fillRoadRect(picture, view, -300, 0, 3000, kRoadWide, cv::Scalar(96, 96, 96));
  const cv::Scalar marking(225, 225, 225);
  fillRoadRect(picture, view, -300, -1.5, 3000, 1.5, marking);
  fillRoadRect(picture, view, -300, kRoadWide - 1.5, 3000, kRoadWide + 1.5, marking);
  for (int lane = 1; lane < 4; ++lane)
    for (double u = -200; u < 1200; u += 60)
      fillRoadRect(picture, view, u, lane * kLane - 1, u + 30, lane * kLane + 1, marking);
  if (script.stopLine > 0)
    fillRoadRect(picture, view, script.stopLine, 2 * kLane, script.stopLine + 5, kRoadWide, marking);
  if (script.night)
    drawNightSide(picture, view);
  if (script.leaves) {
    cv::rectangle(picture, cv::Rect(62, 60, 14, 50), cv::Scalar(40, 60, 80), cv::FILLED);
    cv::ellipse(picture, cv::Point(75, 42), cv::Size(70, 38), 0, 0, 360, cv::Scalar(30, 80, 40), cv::FILLED);
  }
  // Grain of the asphalt and the grass: fixed, so part of the background.
  cv::Mat grain(picture.size(), CV_16SC3);
  cv::RNG rng(20240611);
  rng.fill(grain, cv::RNG::NORMAL, 0, 9);
  cv::GaussianBlur(grain, grain, cv::Size(3, 3), 0.8);
  cv::add(picture, grain, picture, cv::noArray(), CV_8U);
  return picture;
}

const cv::Mat& background(const MotionScene& scene) {
  static std::mutex lock;
  static std::map<std::string, cv::Mat> drawn;
  const std::lock_guard<std::mutex> hold(lock);
  cv::Mat& picture = drawn[scene.scene.name];
  if (picture.empty())
    picture = drawBackground(scriptOf(scene));
  return picture;
}

// `light`: the share of the daylight the vehicle's body gets.
void drawCar(cv::Mat& picture, const View& view, const Actor& actor, double u, double light) {
  // As drawVehicle draws one, on the road plane: rim, body, two windows.
  const double v0 = laneMiddle(actor.lane) - kCarWidth / 2;
  const double u0 = u - actor.length / 2;
  auto along = [&](double units) { return u0 + actor.length * units / 24; };
  auto across = [&](double units) { return v0 + kCarWidth * units / 12; };
  fillRoadRect(picture, view, along(0), across(0), along(24), across(12), kRim * light);
  fillRoadRect(picture, view, along(3), across(3), along(21), across(9), actor.colour * light);
  fillRoadRect(picture, view, along(6), across(4), along(9), across(8), kGlass * light);
  fillRoadRect(picture, view, along(15), across(4), along(18), across(8), kGlass * light);
}

// The box around what the picture shows of a vehicle.
std::optional<cv::Rect2d> carBox(const View& view, const Actor& actor, double u) {
  const double v0 = laneMiddle(actor.lane) - kCarWidth / 2;
  const cv::Point2d c[4] = {toPicture(view, u - actor.length / 2, v0), toPicture(view, u + actor.length / 2, v0),
                            toPicture(view, u + actor.length / 2, v0 + kCarWidth),
                            toPicture(view, u - actor.length / 2, v0 + kCarWidth)};
  double x0 = c[0].x, x1 = c[0].x, y0 = c[0].y, y1 = c[0].y;
  for (const cv::Point2d& p : c) {
    x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  }
  const cv::Rect2d box = cv::Rect2d(x0, y0, x1 - x0, y1 - y0) & cv::Rect2d(0, 0, kRoadWidth, kRoadHeight);
  if (box.width < 1 || box.height < 1)
    return std::nullopt;
  return box;
}

void drawLeaves(cv::Mat& picture, int frame) {
  // Clumps of leaves that sway, each at its own pace, inside the canopy.
  cv::RNG rng(77);
  for (int i = 0; i < 45; ++i) {
    const double x = rng.uniform(20.0, 140.0), y = rng.uniform(12.0, 80.0);
    const double period = rng.uniform(18.0, 40.0), phase = rng.uniform(0.0, 6.3);
    const double sway = 5 * std::sin(2 * CV_PI * frame / period + phase);
    const cv::Scalar colour = i % 3 ? cv::Scalar(60, 150, 90) : cv::Scalar(90, 190, 140);
    const cv::Point centre(static_cast<int>(std::lround(x + sway)),
                           static_cast<int>(std::lround(y + sway / 3)));
    cv::ellipse(picture, centre, cv::Size(9, 6), 30 * sway, 0, 360, colour, cv::FILLED);
  }
}

// The shade of cloud shadows drifting rightward over the picture at frame
// `frame`: 1 where the light is full, down to 0.55 under the thickest
// part. A sum of soft blobs on a band twice the picture's width that
// repeats, worked out coarse and smoothed up.
cv::Mat cloudShade(int frame) {
  constexpr int kStep = 8;
  constexpr double kBand = 2.0 * kRoadWidth, kDrift = 3;  // pixels per frame
  struct Blob {
    double x, y, wide, high, thick;
  };
  static const std::vector<Blob> blobs = [] {
    std::vector<Blob> b;
    cv::RNG rng(31);
    for (int i = 0; i < 6; ++i)
      b.push_back({rng.uniform(0.0, kBand), rng.uniform(-40.0, 400.0), rng.uniform(70.0, 150.0),
                   rng.uniform(40.0, 90.0), rng.uniform(0.5, 1.0)});
    return b;
  }();
  cv::Mat coarse(kRoadHeight / kStep + 1, kRoadWidth / kStep + 1, CV_32F);
  for (int r = 0; r < coarse.rows; ++r)
    for (int c = 0; c < coarse.cols; ++c) {
      double cover = 0;
      for (const Blob& blob : blobs) {
        double dx = std::fmod(c * kStep - blob.x - kDrift * frame, kBand);
        if (dx < -kBand / 2)
          dx += kBand;
        if (dx > kBand / 2)
          dx -= kBand;
        const double dy = r * kStep - blob.y;
        cover += blob.thick * std::exp(-(dx * dx / (blob.wide * blob.wide) + dy * dy / (blob.high * blob.high)));
      }
      coarse.at<float>(r, c) = static_cast<float>(1 - 0.45 * std::min(1.0, cover));
    }
  cv::Mat shade;
  cv::resize(coarse, shade, cv::Size(kRoadWidth + kStep, kRoadHeight + kStep), 0, 0, cv::INTER_LINEAR);
  return shade(cv::Rect(0, 0, kRoadWidth, kRoadHeight)).clone();
}

// The lorry close by, if it is in view at `frame`: a cab and a box body
// with ribbed sides and a stripe, its wheels at the picture's bottom.
void drawNearLorry(cv::Mat& picture, const NearLorry& lorry, int frame) {
  const double middle = kRoadWidth / 2.0 + lorry.speed * (frame - lorry.middle);
  const double back = middle - lorry.length / 2, front = middle + lorry.length / 2;
  if (front < 0 || back > kRoadWidth)
    return;
  const auto x = [&](double along) { return static_cast<int>(std::lround(back + along)); };
  const int top = static_cast<int>(lorry.top), bottom = kRoadHeight;
  const double cab = 120;
  const cv::Scalar body(205, 212, 218), ribs(178, 186, 192), stripe(40, 50, 170), cabPaint(150, 70, 40);
  cv::rectangle(picture, cv::Point(x(0), top), cv::Point(x(lorry.length - cab - 8), bottom), kRim, cv::FILLED);
  cv::rectangle(picture, cv::Point(x(4), top + 4), cv::Point(x(lorry.length - cab - 12), bottom - 40), body,
                cv::FILLED);
  for (double along = 16; along < lorry.length - cab - 16; along += 14)
    cv::line(picture, cv::Point(x(along), top + 6), cv::Point(x(along), bottom - 42), ribs, 2);
  cv::rectangle(picture, cv::Point(x(4), top + 120), cv::Point(x(lorry.length - cab - 12), top + 150), stripe,
                cv::FILLED);
  cv::rectangle(picture, cv::Point(x(lorry.length - cab), top + 60), cv::Point(x(lorry.length), bottom),
                cabPaint, cv::FILLED);
  cv::rectangle(picture, cv::Point(x(lorry.length - cab + 14), top + 72), cv::Point(x(lorry.length - 10), top + 140),
                kGlass, cv::FILLED);
  for (const double along : {60.0, 130.0, lorry.length - cab - 90, lorry.length - 60}) {
    cv::circle(picture, cv::Point(x(along), bottom - 8), 34, kRim, cv::FILLED);
    cv::circle(picture, cv::Point(x(along), bottom - 8), 14, kSilver, cv::FILLED);
  }
}

} // namespace

const std::vector<MotionScene>& motionScenes() {
  static const std::vector<MotionScene> scenes = {
      {{"motion_light",
        "a cloud dims the picture by 30% over two seconds and lifts; the exposure steps up and "
        "back down; vehicles cross all the while",
        450,
        {"320,120,320,350,middle"}},
       false},
      {{"motion_shadows", "a low sun: every vehicle's shadow reaches over the next lane, beside other vehicles",
        300,
        {"320,120,320,350,middle"}},
       false},
      {{"motion_stop", "a vehicle waits ten seconds at a stop line and drives on over the counting line",
        440,
        {"320,120,320,350,middle"}},
       false},
      {{"motion_platoon",
        "a vehicle in view from the first frame; two vehicles bumper to bumper that separate; "
        "swaying leaves in a corner, masked",
        260,
        {"320,120,320,350,middle"}},
       true},
      {{"motion_night",
        "night along a wet road, traffic both ways: head lamps and tail lights, beams on the road, "
        "reflections, street lamps and a lit sign",
        480,
        {"0,160,640,160,far", "0,240,640,240,near"}},
       false,
       true},
      {{"motion_rain",
        "rain on a grey day: fine drops, splashes on the road, drops across the lens over the line",
        400,
        {"320,120,320,350,middle"}},
       false},
  };
  return scenes;
}

// A busy road's scene: rush hour, told as `what`, on the busy lines.
static MotionScene busyScene(const std::string& name, const std::string& what) {
  return {{name, what, kBusyFrames, {"200,120,200,350,west", "440,120,440,350,east"}}, false};
}

const MotionScene& busyRoad() {
  static const MotionScene scene =
      busyScene("health_busy_road",
                "rush hour: every lane full, a jam and a queue standing for over a minute, a lorry close by, "
                "cloud shadows and the sun's changes, the mast swaying");
  return scene;
}

const MotionScene& busyCalmRoad() {
  static const MotionScene scene =
      busyScene("health_busy_calm_road",
                "rush hour on a calm day: every lane full, a jam and a queue standing for over a minute, a lorry "
                "close by, cloud shadows and the sun's changes, the mast still");
  return scene;
}

const MotionScene& bumpedRoad() {
  static const MotionScene scene = {{"health_bumped_road",
                                     "traffic both ways for a minute, every vehicle crossing both lines whole",
                                     600,
                                     {"200,120,200,350,west", "440,120,440,350,east"}},
                                    false};
  return scene;
}

void renderMotionFrame(const MotionScene& scene, int frame, cv::Mat& picture) {
  const Script& script = scriptOf(scene);
  const View& view = viewOf(script);
  background(scene).copyTo(picture);
  if (script.shadow != cv::Point2d()) {
    for (const Actor& actor : script.actors)
      if (const auto u = keyedValue(actor.keys, frame)) {
        const double v0 = laneMiddle(actor.lane) - kCarWidth / 2;
        std::vector<cv::Point> corners;
        for (const cv::Point2d& at : {cv::Point2d(), script.shadow}) {
          const auto q = quad(view, *u - actor.length / 2 + at.x, v0 + at.y, *u + actor.length / 2 + at.x,
                              v0 + kCarWidth + at.y);
          corners.insert(corners.end(), q.begin(), q.end());
        }
        std::vector<cv::Point> hull;
        cv::convexHull(corners, hull);
        // Darkens what lies under the shadow's outline, within its box.
        const cv::Rect box = cv::boundingRect(hull);
        const cv::Rect inside = cv::Rect(box.x / 16, box.y / 16, box.width / 16 + 2, box.height / 16 + 2) &
                                cv::Rect(0, 0, picture.cols, picture.rows);
        if (inside.empty())
          continue;
        cv::Mat outline = cv::Mat::zeros(inside.size(), CV_8U);
        for (cv::Point& p : hull)
          p -= cv::Point(inside.x * 16, inside.y * 16);
        cv::fillConvexPoly(outline, hull, 255, cv::LINE_8, 4);
        cv::Mat region = picture(inside);
        cv::Mat darker;
        region.convertTo(darker, -1, kShade);
        darker.copyTo(region, outline);
      }
  }
  for (const Actor& actor : script.actors)
    if (const auto u = keyedValue(actor.keys, frame))
      drawCar(picture, view, actor, *u, script.night ? 0.2 : 1.0);
  if (script.night) {
    cv::Mat glow = cv::Mat::zeros(picture.size(), CV_8UC3);
    std::vector<std::tuple<cv::Point2d, double, bool>> cores;
    for (const Actor& actor : script.actors)
      if (const auto u = keyedValue(actor.keys, frame))
        drawLamps(glow, cores, view, actor, *u);
    addGlow(picture, glow, 3);
    for (const auto& [at, radius, red] : cores)
      cv::circle(picture, at, std::max(1, static_cast<int>(std::lround(radius))),
                 red ? cv::Scalar(50, 40, 255) : cv::Scalar(235, 250, 255), cv::FILLED, cv::LINE_AA);
  }
  if (script.rain)
    drawRain(picture, view, script, frame);
  if (script.leaves)
    drawLeaves(picture, frame);
  if (script.clouds) {
    cv::Mat shade, lit;
    cv::cvtColor(cloudShade(frame), shade, cv::COLOR_GRAY2BGR);
    picture.convertTo(lit, CV_32F);
    cv::multiply(lit, shade, lit);
    lit.convertTo(picture, CV_8U);
  }
  if (script.lorry.middle >= 0)
    drawNearLorry(picture, script.lorry, frame);
  if (script.sway > 0) {
    // The whole view, lorry and all, moved by the mast's sway: two slow
    // swings of their own periods, along and across.
    const double dx = script.sway * std::sin(2 * CV_PI * frame / 37.0);
    const double dy = 0.5 * script.sway * std::sin(2 * CV_PI * frame / 53.0 + 1);
    const cv::Matx23d move(1, 0, dx, 0, 1, dy);
    cv::Mat swayed;
    cv::warpAffine(picture, swayed, move, picture.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    picture = swayed;
  }
  if (const auto gain = keyedValue(script.light, frame))
    picture.convertTo(picture, -1, *gain);
  cv::Mat noise(picture.size(), CV_16SC3);
  cv::RNG rng(static_cast<std::uint64_t>(1000 + frame));
  rng.fill(noise, cv::RNG::NORMAL, 0, kNoise);
  cv::add(picture, noise, picture, cv::noArray(), CV_8U);
}

cv::Mat motionMask(const MotionScene& scene) {
  cv::Mat mask(kRoadHeight, kRoadWidth, CV_8U, cv::Scalar(255));
  if (scriptOf(scene).leaves)
    mask(kCanopy).setTo(0);
  return mask;
}

std::vector<cv::Rect2d> motionBoxes(const MotionScene& scene, int frame) {
  std::vector<cv::Rect2d> boxes;
  const Script& script = scriptOf(scene);
  for (const Actor& actor : script.actors)
    if (const auto u = keyedValue(actor.keys, frame))
      if (const auto box = carBox(viewOf(script), actor, *u))
        boxes.push_back(*box);
  return boxes;
}

std::vector<TrueCrossing> motionTruth(const MotionScene& scene) {
  const Script& script = scriptOf(scene);
  std::vector<TrueCrossing> truth;
  std::vector<std::optional<cv::Point2d>> path(static_cast<std::size_t>(scene.scene.frames));
  for (const std::string& line : scene.scene.lines)
    for (const Actor& actor : script.actors) {
      for (int f = 0; f < scene.scene.frames; ++f) {
        auto& at = path[static_cast<std::size_t>(f)];
        at.reset();
        if (const auto u = keyedValue(actor.keys, f))
          if (const auto box = carBox(viewOf(script), actor, *u))
            at = (box->tl() + box->br()) * 0.5;
      }
      const std::vector<TrueCrossing> crossings = lineCrossings(line, path);
      truth.insert(truth.end(), crossings.begin(), crossings.end());
    }
  std::stable_sort(truth.begin(), truth.end(),
                   [](const TrueCrossing& a, const TrueCrossing& b) { return a.frame < b.frame; });
  return truth;
}

void writeMotionScene(const MotionScene& scene, const std::string& dir) {
  const std::string& name = scene.scene.name;
  writeRenderedVideo(dir + "/" + name + ".avi", scene.scene.frames, kQuality,
                     [&](int i, cv::Mat& frame) { renderMotionFrame(scene, i, frame); });
  std::string error;
  std::string extra;
  if (scene.masked) {
    std::vector<uchar> png;
    cv::imencode(".png", motionMask(scene), png);
    if (!runtime::writeWholeFile(dir + "/" + name + ".mask.png", std::string(png.begin(), png.end()), error))
      throw std::runtime_error(error);
    extra = ",\n  \"mask\": \"" + name + ".mask.png\"";
  }
  const std::string truth = truthJson(scene.scene, static_cast<int>(scriptOf(scene).actors.size()),
                                      motionTruth(scene), extra);
  if (!runtime::writeWholeFile(dir + "/" + name + ".truth.json", truth, error))
    throw std::runtime_error(error);
}

void writeMotionSamples(const std::string& dir) {
  for (const MotionScene& scene : motionScenes())
    writeMotionScene(scene, dir);
}

} // namespace sample_data
