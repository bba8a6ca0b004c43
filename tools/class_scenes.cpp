#include "class_scenes.h"

#include "mast_camera.h"
#include "road_scene.h"
#include "whole_file.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace sample_data {
namespace {

// The street, in metres: X along it, Y across it, Z up. The near footway
// from Y = -3.5 to the kerb at 0, two lanes of 3.5 m (the near one towards
// +X, the far one towards -X), the far footway from 7 to 10.5, a hedge
// beyond. The zebra crossing spans X = -2 to 2; the counting lines cross
// everything at X = -5 ("west") and 5 ("east").
constexpr double kNearWalk = -3.5, kKerb = 0, kFarKerb = 7, kFarWalk = 10.5, kHedge = 12;
constexpr double kZebra = 2;
constexpr double kLineX = 5;
constexpr double kEnd = 34;          // paths run from -kEnd to kEnd
constexpr double kFps = 10;
constexpr int kWidth = 480, kHeight = 270;
constexpr double kNoise = 2.5;
constexpr int kQuality = 80;
constexpr double kShade = 0.7;       // a shadow keeps this much of the light
constexpr int kWarmup = 50;          // frames with an empty street while a background is learnt
constexpr int kPerKindAndWay = 20;   // objects of each kind going each way
constexpr int kCrossers = 4;         // people who cross the street on the zebra
constexpr int kSpread = 6000;      // frames over which objects are first put
constexpr int kLinger = 5;         // frames either side in which that holds too
constexpr int kGap = 5;              // pixels kept between any two objects' boxes

const MastCamera& camera() {
  static const MastCamera c({kWidth, kHeight}, {0, -12, 6.5}, {0, 5, 0}, 330);
  return c;
}

// The sun: where it lies seen from the street (towards the camera's side,
// high), and how far a shadow reaches per metre of height (away from the
// camera, so that shadows fall mostly behind what casts them).
const cv::Vec3d kSun = cv::normalize(cv::Vec3d(-0.25, -0.35, 0.9));
const cv::Point2d kShadowPerMetre(-kSun[0] / kSun[2], -kSun[1] / kSun[2]);

// One box-shaped part of an object, in the object's own frame: x from its
// rear to its front, y to its left, z up. A band (windows) shows its
// upright faces only, laid on the body it stands a little out of.
struct Part {
  double x0, x1, y0, y1, z0, z1;
  cv::Scalar colour;
  bool band = false;
};

enum Kind { Car, Van, Lorry, Bus, Bicycle, Person, Kinds };

const cv::Scalar kGlass(62, 55, 50), kTyre(30, 30, 32), kSkin(120, 150, 200);

struct Object {
  Kind kind = Car;
  double length = 0, width = 0, height = 0;
  std::vector<Part> parts;
  std::vector<cv::Point2d> way;  // waypoints on the ground, walked at `speed`
  double speed = 0;              // metres a second
  int start = 0;                 // frame in which it is at the first waypoint
};

cv::Scalar randomColour(cv::RNG& rng, bool bright) {
  // Every hue, light and dark, none as grey-dark as the asphalt.
  const double hue = rng.uniform(0.0, 180.0), sat = rng.uniform(bright ? 120.0 : 40.0, 255.0),
               val = rng.uniform(bright ? 150.0 : 120.0, 250.0);
  cv::Mat hsv(1, 1, CV_8UC3, cv::Scalar(hue, sat, val)), bgr;
  cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
  const cv::Vec3b c = bgr.at<cv::Vec3b>(0, 0);
  return {static_cast<double>(c[0]), static_cast<double>(c[1]), static_cast<double>(c[2])};
}

Object makeObject(Kind kind, cv::RNG& rng) {
  Object o;
  o.kind = kind;
  const cv::Scalar c = randomColour(rng, false);
  const auto add = [&o](Part p) { o.parts.push_back(p); };
  switch (kind) {
  case Car: {
    const double L = rng.uniform(3.8, 4.7), W = rng.uniform(1.7, 1.85), H = rng.uniform(1.4, 1.55);
    o.length = L, o.width = W, o.height = H;
    add({-L / 2 + 0.4, L / 2 - 0.4, -W / 2 + 0.1, W / 2 - 0.1, 0, 0.3, kTyre});
    add({-L / 2, L / 2, -W / 2, W / 2, 0.3, 0.62 * H, c});
    add({-0.32 * L, 0.2 * L, -0.43 * W, 0.43 * W, 0.62 * H, H - 0.06, kGlass});
    add({-0.3 * L, 0.16 * L, -0.43 * W, 0.43 * W, H - 0.06, H, c});
    o.speed = rng.uniform(26.0, 36.0) / 3.6;
    break;
  }
  case Van: {
    const double L = rng.uniform(4.8, 5.6), W = rng.uniform(1.9, 2.05), H = rng.uniform(2.2, 2.6);
    o.length = L, o.width = W, o.height = H;
    add({-L / 2 + 0.4, L / 2 - 0.4, -W / 2 + 0.1, W / 2 - 0.1, 0, 0.32, kTyre});
    add({-L / 2, L / 2 - 0.9, -W / 2, W / 2, 0.32, H, c});
    add({L / 2 - 0.9, L / 2, -W / 2, W / 2, 0.32, 0.45 * H, c});
    add({L / 2 - 1.5, L / 2 - 0.9, -W / 2 - 0.02, W / 2 + 0.02, 0.55 * H, 0.88 * H, kGlass, true});
    o.speed = rng.uniform(25.0, 35.0) / 3.6;
    break;
  }
  case Lorry: {
    const double L = rng.uniform(8.5, 11.0), W = 2.5, H = rng.uniform(3.4, 3.9);
    o.length = L, o.width = W, o.height = H;
    const cv::Scalar cargo = rng.uniform(0, 2) ? randomColour(rng, true) : cv::Scalar(225, 225, 225);
    add({-L / 2 + 0.5, L / 2 - 0.5, -W / 2 + 0.15, W / 2 - 0.15, 0, 0.9, kTyre});
    add({L / 2 - 2.2, L / 2, -W / 2, W / 2, 0.6, 3.0, c});
    add({L / 2 - 1.6, L / 2 - 0.25, -W / 2 - 0.02, W / 2 + 0.02, 1.9, 2.7, kGlass, true});
    add({-L / 2, L / 2 - 2.5, -W / 2, W / 2, 0.9, H, cargo});
    o.speed = rng.uniform(22.0, 30.0) / 3.6;
    break;
  }
  case Bus: {
    const double L = rng.uniform(10.5, 12.5), W = 2.55, H = rng.uniform(3.0, 3.3);
    o.length = L, o.width = W, o.height = H;
    add({-L / 2 + 0.5, L / 2 - 0.5, -W / 2 + 0.1, W / 2 - 0.1, 0, 0.45, kTyre});
    add({-L / 2, L / 2, -W / 2, W / 2, 0.45, H, randomColour(rng, true)});
    add({-L / 2 + 0.5, L / 2 - 0.15, -W / 2 - 0.02, W / 2 + 0.02, 1.2, H - 0.4, kGlass, true});
    o.speed = rng.uniform(22.0, 30.0) / 3.6;
    break;
  }
  case Bicycle: {
    const double H = rng.uniform(1.65, 1.85);
    o.length = 1.75, o.width = 0.55, o.height = H;
    add({-0.45, 0.45, -0.04, 0.04, 0.35, 1.0, randomColour(rng, true)});
    add({-0.15, 0.15, -0.18, 0.18, 0.35, 1.0, randomColour(rng, false) * 0.75});
    add({-0.25, 0.15, -0.2, 0.2, 0.95, H - 0.25, c});
    add({-0.12, 0.12, -0.11, 0.11, H - 0.27, H, kSkin});
    o.speed = rng.uniform(13.0, 20.0) / 3.6;
    break;
  }
  case Person:
  case Kinds: {
    const double H = rng.uniform(1.6, 1.9);
    o.length = 0.4, o.width = 0.45, o.height = H;
    add({-0.12, 0.12, -0.16, 0.16, 0, 0.48 * H, randomColour(rng, false) * 0.75});
    add({-0.15, 0.15, -0.22, 0.22, 0.48 * H, 0.86 * H, c});
    add({-0.1, 0.1, -0.1, 0.1, 0.86 * H, H, kSkin});
    o.speed = rng.uniform(4.3, 5.8) / 3.6;
    break;
  }
  }
  return o;
}

// Where an object is `s` metres along its way, and its heading.
void placeOnWay(const Object& o, double s, cv::Point2d& at, double& heading) {
  for (std::size_t i = 1; i < o.way.size(); ++i) {
    const cv::Point2d d = o.way[i] - o.way[i - 1];
    const double n = cv::norm(d);
    if (s <= n || i + 1 == o.way.size()) {
      at = o.way[i - 1] + d * (std::min(s, n) / n);
      heading = std::atan2(d.y, d.x);
      return;
    }
    s -= n;
  }
}

double wayLength(const Object& o) {
  double n = 0;
  for (std::size_t i = 1; i < o.way.size(); ++i)
    n += cv::norm(o.way[i] - o.way[i - 1]);
  return n;
}

// The world corners of a part of `o` standing at `at` with `heading`.
std::array<cv::Vec3d, 8> cornersOf(const Part& p, const cv::Point2d& at, double heading) {
  const double c = std::cos(heading), s = std::sin(heading);
  std::array<cv::Vec3d, 8> k;
  const double xs[4] = {p.x0, p.x1, p.x1, p.x0}, ys[4] = {p.y0, p.y0, p.y1, p.y1};
  for (int i = 0; i < 4; ++i) {
    const cv::Vec3d g(at.x + xs[i] * c - ys[i] * s, at.y + xs[i] * s + ys[i] * c, 0);
    k[static_cast<std::size_t>(i)] = g + cv::Vec3d(0, 0, p.z0);
    k[static_cast<std::size_t>(i + 4)] = g + cv::Vec3d(0, 0, p.z1);
  }
  return k;
}

// Where object `o` is in frame `frame`, or false when it is not on its way.
bool poseAt(const Object& o, int frame, cv::Point2d& at, double& heading) {
  const double s = (frame - o.start) / kFps * o.speed;
  if (s < 0 || s > wayLength(o))
    return false;
  placeOnWay(o, s, at, heading);
  return true;
}

// The picture box of `o` at a pose, clipped; empty when out of view.
cv::Rect boxAt(const Object& o, const cv::Point2d& at, double heading) {
  double x0 = HUGE_VAL, y0 = HUGE_VAL, x1 = -HUGE_VAL, y1 = -HUGE_VAL;
  for (const Part& p : o.parts)
    for (const cv::Vec3d& k : cornersOf(p, at, heading)) {
      const auto q = camera().project(k);
      if (!q)
        return {};
      x0 = std::min(x0, q->x), x1 = std::max(x1, q->x), y0 = std::min(y0, q->y), y1 = std::max(y1, q->y);
    }
  const cv::Rect box = cv::Rect(cv::Point(static_cast<int>(std::floor(x0)), static_cast<int>(std::floor(y0))),
                                cv::Point(static_cast<int>(std::ceil(x1)), static_cast<int>(std::ceil(y1)))) &
                       cv::Rect(0, 0, kWidth, kHeight);
  return box.width >= 2 && box.height >= 2 ? box : cv::Rect();
}

// The picture box of the shadow `o` casts at a pose (unclipped; empty when
// none of it is in front of the camera).
cv::Rect shadowBoxAt(const Object& o, const cv::Point2d& at, double heading) {
  std::vector<cv::Point2f> points;
  for (const Part& p : o.parts)
    for (const cv::Vec3d& k : cornersOf(p, at, heading))
      if (const auto q = camera().project({k[0] + k[2] * kShadowPerMetre.x, k[1] + k[2] * kShadowPerMetre.y, 0}))
        points.emplace_back(static_cast<float>(q->x), static_cast<float>(q->y));
  return points.empty() ? cv::Rect() : cv::boundingRect(points);
}

// The street's objects, timed. Each kind goes each way kPerKindAndWay
// times: vehicles in their lane, bicycles near the kerb of theirs, people
// on either footway; a few people walk along one footway, cross on the
// zebra and go on along the other. Slow objects are placed first (they hold
// the street longest), each at a time drawn over the video's first part,
// or as soon after it as it can go without it or its shadow coming within
// kGap pixels of one already placed, or of its shadow, in any frame or the
// kLinger frames either side.
struct Street {
  std::vector<Object> objects;
  std::vector<StreetObject> views;
  int frames = 0;
};

Street makeStreet() {
  cv::RNG rng(20261214);
  std::vector<Object> todo;
  for (int kind = Car; kind < Kinds; ++kind)
    for (int way = 0; way < 2; ++way)
      for (int n = 0; n < kPerKindAndWay; ++n) {
        Object o = makeObject(static_cast<Kind>(kind), rng);
        const double dir = way == 0 ? 1 : -1;
        double y = 0;
        if (kind == Person)
          y = rng.uniform(0, 2) ? rng.uniform(-2.6, -1.0) : rng.uniform(7.9, 9.6);
        else if (kind == Bicycle)
          y = way == 0 ? 0.8 : kFarKerb - 0.8;
        else
          y = way == 0 ? 1.75 : kFarKerb - 1.75;
        o.way = {{-dir * kEnd, y}, {dir * kEnd, y}};
        todo.push_back(o);
      }
  for (int n = 0; n < kCrossers; ++n) {
    Object o = makeObject(Person, rng);
    const double near = rng.uniform(-2.4, -1.2), far = rng.uniform(8.0, 9.4), x = rng.uniform(-1.0, 1.0);
    if (n % 2 == 0)
      o.way = {{-kEnd, near}, {x, near}, {x, far}, {kEnd, far}};
    else
      o.way = {{kEnd, far}, {x, far}, {x, near}, {-kEnd, near}};
    todo.push_back(o);
  }
  std::stable_sort(todo.begin(), todo.end(), [](const Object& a, const Object& b) { return a.speed < b.speed; });

  Street street;
  std::vector<std::vector<cv::Rect>> taken;  // per frame, the boxes placed, widened by kGap
  for (Object& o : todo) {
    // Its boxes relative to its start, and what it and its shadow cover.
    std::vector<cv::Rect> boxes, covers;
    int firstSeen = -1;
    const int life = static_cast<int>(std::ceil(wayLength(o) / o.speed * kFps));
    for (int f = 0; f <= life; ++f) {
      cv::Point2d at;
      double heading = 0;
      o.start = 0;
      const bool placed = poseAt(o, f, at, heading);
      const cv::Rect box = placed ? boxAt(o, at, heading) : cv::Rect();
      if (box.empty() && firstSeen < 0)
        continue;
      if (firstSeen < 0)
        firstSeen = f;
      boxes.push_back(box);
      covers.push_back(box.empty() ? box : (box | shadowBoxAt(o, at, heading)) & cv::Rect(0, 0, kWidth, kHeight));
    }
    while (!boxes.empty() && boxes.back().empty()) {
      boxes.pop_back();
      covers.pop_back();
    }
    const auto fits = [&](int start) {
      for (std::size_t i = 0; i < boxes.size(); ++i) {
        const std::size_t f = static_cast<std::size_t>(start + firstSeen) + i;
        if (f >= taken.size())
          return true;
        for (const cv::Rect& t : taken[f])
          if ((t & covers[i]).area() > 0)
            return false;
      }
      return true;
    };
    int start = static_cast<int>(rng.uniform(kWarmup, kSpread)) - firstSeen;
    while (!fits(start))
      start += 2;
    o.start = start;
    // What it covers is kept for a few frames either side too: one object
    // leaving the picture where another comes in at that moment would be
    // the same track to any tracker.
    const std::size_t end = static_cast<std::size_t>(start + firstSeen) + boxes.size() + kLinger;
    if (taken.size() < end)
      taken.resize(end);
    for (std::size_t i = 0; i < boxes.size(); ++i)
      for (int d = -kLinger; d <= kLinger; ++d) {
        const int f = start + firstSeen + static_cast<int>(i) + d;
        if (f >= 0 && !covers[i].empty())
          taken[static_cast<std::size_t>(f)].push_back(covers[i] + cv::Point(-kGap, -kGap) +
                                                       cv::Size(2 * kGap, 2 * kGap));
      }
    street.objects.push_back(o);
    street.views.push_back({streetKinds()[static_cast<std::size_t>(o.kind)], start + firstSeen, boxes});
  }
  street.frames = static_cast<int>(taken.size()) + static_cast<int>(2 * kFps);
  // In the order they come into view.
  std::vector<std::size_t> order(street.objects.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return street.views[a].firstFrame < street.views[b].firstFrame;
  });
  Street sorted;
  sorted.frames = street.frames;
  for (const std::size_t i : order) {
    sorted.objects.push_back(street.objects[i]);
    sorted.views.push_back(street.views[i]);
  }
  return sorted;
}

const Street& street() {
  static std::once_flag once;
  static Street made;
  std::call_once(once, [] { made = makeStreet(); });
  return made;
}

// The colour of street point (x, y), without grain.
cv::Vec3d groundColour(double x, double y) {
  const cv::Vec3d asphalt(88, 90, 93), paint(226, 228, 228), slab(150, 158, 164), joint(112, 118, 122),
      kerb(185, 188, 190), hedge(40, 92, 52), grass(72, 130, 86);
  const auto within = [](double v, double a, double b) { return v >= a && v <= b; };
  if (within(y, kKerb - 0.15, kKerb) || within(y, kFarKerb, kFarKerb + 0.15))
    return kerb;
  if (within(y, kNearWalk, kKerb) || within(y, kFarKerb, kFarWalk)) {
    const double u = x - 0.6 * std::floor(x / 0.6), v = y - 0.6 * std::floor(y / 0.6);
    return u < 0.04 || v < 0.04 ? joint : slab;
  }
  if (within(y, kKerb, kFarKerb)) {
    if (within(x, -kZebra, kZebra) && within(y, 0.3, kFarKerb - 0.3) && x - std::floor(x) < 0.5)
      return paint;
    if (within(y, 3.5 - 0.06, 3.5 + 0.06) && x - 9 * std::floor(x / 9) < 3 && !within(x, -kZebra - 1, kZebra + 1))
      return paint;
    if (within(y, kKerb + 0.25, kKerb + 0.37) || within(y, kFarKerb - 0.37, kFarKerb - 0.25))
      return paint;
    return asphalt;
  }
  if (within(y, kFarWalk, kHedge))
    return hedge;
  return grass;
}

const cv::Mat& background() {
  static std::once_flag once;
  static cv::Mat picture;
  std::call_once(once, [] {
    const MastCamera& cam = camera();
    picture.create(cam.size, CV_8UC3);
    const cv::Vec3d sky(230, 200, 170);
    for (int v = 0; v < cam.size.height; ++v)
      for (int u = 0; u < cam.size.width; ++u) {
        cv::Vec3d sum;
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j) {
            const auto g = cam.ground(u + (i + 0.5) / 3, v + (j + 0.5) / 3);
            sum += g && std::hypot(g->x, g->y) < 300 ? groundColour(g->x, g->y) : sky;
          }
        const cv::Vec3d c = sum / 9.0;
        picture.at<cv::Vec3b>(v, u) = cv::Vec3b(cv::saturate_cast<uchar>(c[0]), cv::saturate_cast<uchar>(c[1]),
                                                cv::saturate_cast<uchar>(c[2]));
      }
    // The asphalt's and the slabs' grain: fixed, not noise.
    cv::Mat grain(picture.size(), CV_16SC3);
    cv::RNG rng(20261215);
    rng.fill(grain, cv::RNG::NORMAL, 0, 9);
    cv::GaussianBlur(grain, grain, cv::Size(3, 3), 0.9);
    cv::add(picture, grain, picture, cv::noArray(), CV_8U);
  });
  return picture;
}

cv::Point fixedPoint(const cv::Point2d& p) {
  return {static_cast<int>(std::lround(p.x * 16)), static_cast<int>(std::lround(p.y * 16))};
}

void drawShadow(cv::Mat& mask, const Object& o, const cv::Point2d& at, double heading) {
  for (const Part& p : o.parts) {
    if (p.band)
      continue;
    const std::array<cv::Vec3d, 8> k = cornersOf(p, at, heading);
    std::vector<cv::Point2f> ground;
    for (std::size_t i = 0; i < 4; ++i) {
      for (const double h : {p.z0, p.z1}) {
        const cv::Vec3d g(k[i][0] + h * kShadowPerMetre.x, k[i][1] + h * kShadowPerMetre.y, 0);
        if (const auto q = camera().project(g))
          ground.emplace_back(static_cast<float>(q->x), static_cast<float>(q->y));
      }
    }
    std::vector<cv::Point2f> hull;
    cv::convexHull(ground, hull);
    std::vector<cv::Point> poly;
    for (const cv::Point2f& q : hull)
      poly.push_back(fixedPoint(q));
    if (poly.size() >= 3)
      cv::fillConvexPoly(mask, poly, cv::Scalar(255), cv::LINE_AA, 4);
  }
}

void drawPart(cv::Mat& picture, const Part& p, const cv::Point2d& at, double heading) {
  const std::array<cv::Vec3d, 8> k = cornersOf(p, at, heading);
  std::array<cv::Point, 8> q;
  for (std::size_t i = 0; i < 8; ++i)
    q[i] = fixedPoint(*camera().project(k[i]));
  struct Face {
    std::array<std::size_t, 4> at;
    bool upright;
  };
  const Face faces[5] = {{{0, 1, 5, 4}, true}, {{1, 2, 6, 5}, true}, {{2, 3, 7, 6}, true},
                         {{3, 0, 4, 7}, true}, {{4, 5, 6, 7}, false}};
  const cv::Vec3d middle = (k[0] + k[6]) * 0.5;
  for (const Face& f : faces) {
    if (p.band && !f.upright)
      continue;
    const cv::Vec3d a = k[f.at[0]], b = k[f.at[1]], d = k[f.at[3]];
    cv::Vec3d normal = cv::normalize((b - a).cross(d - a));
    const cv::Vec3d mid = (k[f.at[0]] + k[f.at[2]]) * 0.5;
    if (normal.dot(mid - middle) < 0)
      normal = -normal;
    if (normal.dot(camera().centre - mid) <= 0)
      continue;
    const double light = 0.55 + 0.45 * std::max(0.0, normal.dot(kSun));
    const cv::Point poly[4] = {q[f.at[0]], q[f.at[1]], q[f.at[2]], q[f.at[3]]};
    cv::fillConvexPoly(picture, poly, 4, p.colour * light, cv::LINE_AA, 4);
  }
}

// A bicycle's wheels: dark rings upright along its way.
void drawWheels(cv::Mat& picture, const cv::Point2d& at, double heading) {
  const double c = std::cos(heading), s = std::sin(heading), r = 0.34;
  for (const double x : {-0.55, 0.55}) {
    std::vector<cv::Point> ring;
    for (int i = 0; i < 16; ++i) {
      const double a = i * CV_PI / 8;
      const double along = x + r * std::cos(a);
      const cv::Vec3d w(at.x + along * c, at.y + along * s, r + r * std::sin(a));
      ring.push_back(fixedPoint(*camera().project(w)));
    }
    cv::polylines(picture, std::vector<std::vector<cv::Point>>{ring}, true, kTyre, 2, cv::LINE_AA, 4);
  }
}

double distanceOf(const cv::Vec3d& p) { return cv::norm(p - camera().centre); }

} // namespace

const std::vector<std::string>& streetKinds() {
  static const std::vector<std::string> kinds = {"car", "van", "lorry", "bus", "bicycle", "person"};
  return kinds;
}

double classStreetFps() { return kFps; }

const TrafficScene& classStreetScene() {
  static const TrafficScene scene = [] {
    const auto line = [](double x, const char* name) {
      const cv::Point2d a = *camera().project({x, kNearWalk - 0.5, 0}), b = *camera().project({x, 26, 0});
      char text[128];
      std::snprintf(text, sizeof text, "%ld,%ld,%ld,%ld,%s", std::lround(a.x), std::lround(a.y), std::lround(b.x),
                    std::lround(b.y), name);
      return std::string(text);
    };
    return TrafficScene{"class_street",
                        "a town street with footways and a zebra crossing: cars, vans, lorries, buses, "
                        "bicycles and people both ways, for counting by class",
                        street().frames,
                        {line(-kLineX, "west"), line(kLineX, "east")}};
  }();
  return scene;
}

const std::vector<StreetObject>& streetObjects() { return street().views; }

std::vector<StreetCrossing> streetTruth() {
  const TrafficScene& scene = classStreetScene();
  std::vector<StreetCrossing> truth;
  const std::vector<StreetObject>& views = streetObjects();
  for (const std::string& line : scene.lines)
    for (std::size_t i = 0; i < views.size(); ++i) {
      std::vector<std::optional<cv::Point2d>> path(static_cast<std::size_t>(scene.frames));
      for (std::size_t k = 0; k < views[i].boxes.size(); ++k) {
        const cv::Rect& b = views[i].boxes[k];
        if (!b.empty())
          path[static_cast<std::size_t>(views[i].firstFrame) + k] =
              cv::Point2d(b.x + b.width / 2.0, b.y + b.height / 2.0);
      }
      for (const TrueCrossing& c : lineCrossings(line, path))
        truth.push_back({c, i, c.frame / kFps});
    }
  std::stable_sort(truth.begin(), truth.end(), [](const StreetCrossing& a, const StreetCrossing& b) {
    return a.crossing.frame < b.crossing.frame;
  });
  return truth;
}

void renderStreetFrame(int frame, cv::Mat& picture) {
  background().copyTo(picture);
  const Street& s = street();
  struct Placed {
    const Object* object;
    cv::Point2d at;
    double heading;
  };
  std::vector<Placed> placed;
  for (std::size_t i = 0; i < s.objects.size(); ++i) {
    const StreetObject& view = s.views[i];
    const int k = frame - view.firstFrame;
    if (k < 0 || k >= static_cast<int>(view.boxes.size()) || view.boxes[static_cast<std::size_t>(k)].empty())
      continue;
    Placed p{&s.objects[i], {}, 0};
    poseAt(s.objects[i], frame, p.at, p.heading);
    placed.push_back(p);
  }
  if (!placed.empty()) {
    cv::Mat mask(picture.size(), CV_8U, cv::Scalar(0));
    for (const Placed& p : placed)
      drawShadow(mask, *p.object, p.at, p.heading);
    cv::Mat shaded;
    picture.convertTo(shaded, -1, kShade);
    shaded.copyTo(picture, mask);
  }
  // Far things first, so that near ones hide them.
  std::vector<std::pair<double, std::pair<const Placed*, const Part*>>> parts;
  for (const Placed& p : placed)
    for (const Part& part : p.object->parts) {
      const std::array<cv::Vec3d, 8> k = cornersOf(part, p.at, p.heading);
      // Bands lie on their body: drawn just after it.
      parts.push_back({distanceOf((k[0] + k[6]) * 0.5) - (part.band ? 0.3 : 0.0), {&p, &part}});
    }
  std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const Placed& p : placed)
    if (p.object->kind == Bicycle)
      drawWheels(picture, p.at, p.heading);
  for (const auto& [distance, what] : parts)
    drawPart(picture, *what.second, what.first->at, what.first->heading);
  // Clouds pass: the light changes slowly by a few per cent.
  const double t = frame / kFps;
  picture.convertTo(picture, -1, 1.0 + 0.06 * std::sin(2 * CV_PI * t / 47) + 0.03 * std::sin(2 * CV_PI * t / 13.3));
  cv::Mat noise(picture.size(), CV_16SC3);
  cv::RNG rng(static_cast<std::uint64_t>(90000 + frame));
  rng.fill(noise, cv::RNG::NORMAL, 0, kNoise);
  cv::add(picture, noise, picture, cv::noArray(), CV_8U);
}

void writeClassStreetSamples(const std::string& dir) {
  const TrafficScene& scene = classStreetScene();
  writeRenderedVideo(dir + "/" + scene.name + ".avi", scene.frames, kQuality,
                     [](int i, cv::Mat& frame) { renderStreetFrame(i, frame); }, {kWidth, kHeight}, kFps);
  std::ostringstream extra;
  extra << ",\n  \"kinds\": [";
  for (std::size_t k = 0; k < streetKinds().size(); ++k)
    extra << (k ? ", " : "") << '"' << streetKinds()[k] << '"';
  extra << "],\n  \"objects\": [";
  const std::vector<StreetObject>& views = streetObjects();
  for (std::size_t i = 0; i < views.size(); ++i) {
    extra << (i ? "," : "") << "\n    {\"kind\": \"" << views[i].kind << "\", \"first_frame\": " << views[i].firstFrame
          << ", \"boxes\": [";
    for (std::size_t k = 0; k < views[i].boxes.size(); ++k) {
      const cv::Rect& b = views[i].boxes[k];
      extra << (k ? "," : "") << "[" << b.x << "," << b.y << "," << b.width << "," << b.height << "]";
    }
    extra << "]}";
  }
  extra << "\n  ],\n  \"kind_crossings\": [";
  const std::vector<StreetCrossing> truth = streetTruth();
  std::vector<TrueCrossing> crossings;
  char row[256];
  for (std::size_t i = 0; i < truth.size(); ++i) {
    const StreetCrossing& t = truth[i];
    crossings.push_back(t.crossing);
    std::snprintf(row, sizeof row,
                  "%s\n    {\"frame\": %d, \"time_s\": %.3f, \"line\": \"%s\", \"direction\": \"%s\", "
                  "\"kind\": \"%s\", \"object\": %zu}",
                  i ? "," : "", t.crossing.frame, t.time_s, t.crossing.line.c_str(), t.crossing.in ? "in" : "out",
                  views[t.object].kind.c_str(), t.object);
    extra << row;
  }
  extra << "\n  ]";
  std::string error;
  if (!runtime::writeWholeFile(dir + "/" + scene.name + ".truth.json",
                               truthJson(scene, static_cast<int>(views.size()), crossings, extra.str()), error))
    throw std::runtime_error(error);
}

} // namespace sample_data
