#include "junction_scenes.h"

#include "road_scene.h"
#include "whole_file.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace sample_data {
namespace {

// The ground in picture-sized units, the junction's centre at kCentre;
// roads 80 wide, a lane of 40 each way, traffic on the right. The camera
// looks down at a slight angle: the far (top) edge is a little narrower.
const cv::Point2d kCentre(320, 180);
constexpr double kHalfRoad = 40;
constexpr double kLaneOffset = 20;   // a lane's middle from the road's
constexpr double kCarLength = 36;
constexpr double kCarWidth = 18;
constexpr double kReach = 400;       // paths start and end this far from the centre
constexpr double kStopAt = 65;       // a waiting vehicle's centre, from the junction's centre
constexpr double kSpeed = 5;         // ground units per frame
constexpr double kNoise = 2.5;       // sensor noise, grey levels (standard deviation)
constexpr int kQuality = 80;         // Motion JPEG quality

const cv::Matx33d& groundToPicture() {
  static const cv::Matx33d h = [] {
    const cv::Point2f ground[4] = {{0, 0}, {640, 0}, {640, 360}, {0, 360}};
    const cv::Point2f picture[4] = {{24, 0}, {616, 0}, {640, 360}, {0, 360}};
    return cv::Matx33d(cv::getPerspectiveTransform(ground, picture));
  }();
  return h;
}

cv::Point2d toPicture(const cv::Point2d& g) {
  const cv::Vec3d p = groundToPicture() * cv::Vec3d(g.x, g.y, 1);
  return {p[0] / p[2], p[1] / p[2]};
}

// A convex polygon of the ground, filled in the picture (1/16 pixel corners).
void fillGround(cv::Mat& picture, const std::vector<cv::Point2d>& corners, const cv::Scalar& colour) {
  std::vector<cv::Point> q;
  for (const cv::Point2d& c : corners) {
    const cv::Point2d p = toPicture(c);
    q.emplace_back(static_cast<int>(std::lround(p.x * 16)), static_cast<int>(std::lround(p.y * 16)));
  }
  cv::fillConvexPoly(picture, q, colour, cv::LINE_8, 4);
}

void fillGroundRect(cv::Mat& picture, double x0, double y0, double x1, double y1, const cv::Scalar& colour) {
  fillGround(picture, {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, colour);
}

enum class Approach { North, East, South, West };
enum class Movement { Straight, Right, Left, UTurn };

const char* approachName(Approach a) {
  switch (a) {
  case Approach::North:
    return "north";
  case Approach::East:
    return "east";
  case Approach::South:
    return "south";
  case Approach::West:
    break;
  }
  return "west";
}

// Turns a point given for the north approach (offsets from the centre,
// driving south) to approach `a`.
cv::Point2d turn(Approach a, const cv::Point2d& p) {
  switch (a) {
  case Approach::North:
    return kCentre + p;
  case Approach::East:   // driving west
    return kCentre + cv::Point2d(-p.y, p.x);
  case Approach::South:  // driving north
    return kCentre + cv::Point2d(-p.x, -p.y);
  case Approach::West:   // driving east
    break;
  }
  return kCentre + cv::Point2d(p.y, -p.x);
}

void arc(std::vector<cv::Point2d>& path, const cv::Point2d& centre, double radius, double from, double to) {
  const int steps = static_cast<int>(std::ceil(std::abs(to - from) / (CV_PI / 90)));
  for (int i = 1; i <= steps; ++i) {
    const double a = from + (to - from) * i / steps;
    path.push_back(centre + radius * cv::Point2d(std::cos(a), std::sin(a)));
  }
}

// The path of a vehicle's centre on the ground, for the north approach
// (offsets from the centre), then turned to its approach.
std::vector<cv::Point2d> pathOf(Approach a, Movement m) {
  const double lane = -kLaneOffset;
  std::vector<cv::Point2d> p = {{lane, -kReach}};
  switch (m) {
  case Movement::Straight:
    p.emplace_back(lane, kReach);
    break;
  case Movement::Right:  // to the west, on the westbound lane
    p.emplace_back(lane, -kHalfRoad);
    arc(p, {-kHalfRoad, -kHalfRoad}, kHalfRoad + lane, 0, CV_PI / 2);
    p.emplace_back(-kReach, -kLaneOffset);
    break;
  case Movement::Left:  // to the east, on the eastbound lane
    p.emplace_back(lane, -kHalfRoad);
    arc(p, {kHalfRoad, -kHalfRoad}, kHalfRoad - lane, CV_PI, CV_PI / 2);
    p.emplace_back(kReach, kLaneOffset);
    break;
  case Movement::UTurn:  // back north on the other lane
    p.emplace_back(lane, -10);
    arc(p, {0, -10}, kLaneOffset, CV_PI, 0);
    p.emplace_back(kLaneOffset, -kReach);
    break;
  }
  for (cv::Point2d& point : p)
    point = turn(a, point);
  return p;
}

struct Vehicle {
  Approach approach;
  Movement movement;
  int arrive;  // frame its centre reaches the stop position
  int wait;    // frames it waits there
  cv::Scalar colour;
};

struct Script {
  std::vector<Vehicle> vehicles;
};

const cv::Scalar kWhite(235, 235, 235), kYellow(40, 210, 240), kOrange(30, 140, 250),
    kSky(230, 180, 90), kRed(60, 60, 230), kGreen(80, 200, 80), kSilver(190, 190, 190),
    kBlue(150, 70, 40), kRim(28, 28, 28), kGlass(45, 40, 40);

const std::map<std::string, Script>& scripts() {
  static const std::map<std::string, Script> all = [] {
    std::map<std::string, Script> s;
    using A = Approach;
    using M = Movement;
    // The road stays empty while the motion detector learns it (its 50
    // frames). Then one vehicle at a time in the middle of the junction;
    // two wait at the north stop line while another passes through the
    // zone beside them. No crossing falls within a frame of the end of a
    // five-second interval, so a table of those is exact.
    s["junction_turns"].vehicles = {
        {A::North, M::Straight, 104, 50, kRed},  {A::South, M::Straight, 124, 0, kWhite},
        {A::East, M::Straight, 189, 0, kSky},    {A::West, M::Right, 229, 0, kYellow},
        {A::North, M::Right, 269, 0, kGreen},    {A::East, M::Left, 309, 0, kSilver},
        {A::South, M::Left, 349, 0, kOrange},    {A::West, M::UTurn, 389, 0, kBlue},
        {A::North, M::Left, 424, 75, kWhite},    {A::East, M::Right, 444, 0, kRed},
        {A::West, M::Straight, 534, 0, kSky},    {A::South, M::Right, 574, 0, kYellow},
    };
    return s;
  }();
  return all;
}

const Script& scriptOf(const JunctionScene& scene) {
  const auto it = scripts().find(scene.scene.name);
  if (it == scripts().end())
    throw std::runtime_error("no junction scene named " + scene.scene.name);
  return it->second;
}

// A path with its length so far at each point.
struct Route {
  std::vector<cv::Point2d> points;
  std::vector<double> along;
  std::vector<std::pair<int, double>> keys;  // distance along it at key frames
};

Route routeOf(const Vehicle& v) {
  Route r;
  r.points = pathOf(v.approach, v.movement);
  r.along.push_back(0);
  for (std::size_t i = 1; i < r.points.size(); ++i)
    r.along.push_back(r.along.back() + cv::norm(r.points[i] - r.points[i - 1]));
  const double stop = kReach - kStopAt;
  const int lead = static_cast<int>(std::lround(stop / kSpeed));
  r.keys.emplace_back(v.arrive - lead, 0.0);
  r.keys.emplace_back(v.arrive, stop);
  if (v.wait > 0)
    r.keys.emplace_back(v.arrive + v.wait, stop);
  const int rest = static_cast<int>(std::ceil((r.along.back() - stop) / kSpeed));
  r.keys.emplace_back(v.arrive + v.wait + rest, r.along.back());
  return r;
}

const std::vector<Route>& routes(const JunctionScene& scene) {
  static std::mutex lock;
  static std::map<std::string, std::vector<Route>> made;
  const std::lock_guard<std::mutex> hold(lock);
  std::vector<Route>& r = made[scene.scene.name];
  if (r.empty())
    for (const Vehicle& v : scriptOf(scene).vehicles)
      r.push_back(routeOf(v));
  return r;
}

// Where a vehicle is and where it heads, `s` along its route.
struct Pose {
  cv::Point2d centre;
  cv::Point2d heading;  // unit
};

Pose poseAt(const Route& r, double s) {
  std::size_t i = 1;
  while (i + 1 < r.points.size() && r.along[i] < s)
    ++i;
  const cv::Point2d d = r.points[i] - r.points[i - 1];
  const double length = r.along[i] - r.along[i - 1];
  const double t = length > 0 ? std::clamp((s - r.along[i - 1]) / length, 0.0, 1.0) : 0.0;
  return {r.points[i - 1] + t * d, length > 0 ? d * (1.0 / length) : cv::Point2d(0, 1)};
}

// Ground corners of the part of a vehicle from `l0` to `l1` of its length
// and `w0` to `w1` of its width (each from 0 to 1).
std::vector<cv::Point2d> part(const Pose& p, double l0, double l1, double w0, double w1) {
  const cv::Point2d side(-p.heading.y, p.heading.x);
  const auto at = [&](double l, double w) {
    return p.centre + p.heading * ((l - 0.5) * kCarLength) + side * ((w - 0.5) * kCarWidth);
  };
  return {at(l0, w0), at(l1, w0), at(l1, w1), at(l0, w1)};
}

std::optional<cv::Rect2d> boxOf(const Pose& p) {
  double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
  for (const cv::Point2d& g : part(p, 0, 1, 0, 1)) {
    const cv::Point2d c = toPicture(g);
    x0 = std::min(x0, c.x), x1 = std::max(x1, c.x);
    y0 = std::min(y0, c.y), y1 = std::max(y1, c.y);
  }
  const cv::Rect2d box = cv::Rect2d(x0, y0, x1 - x0, y1 - y0) & cv::Rect2d(0, 0, kRoadWidth, kRoadHeight);
  if (box.width < 1 || box.height < 1)
    return std::nullopt;
  return box;
}

std::string pointText(const cv::Point2d& g) {
  const cv::Point2d p = toPicture(g);
  return std::to_string(std::lround(p.x)) + "," + std::to_string(std::lround(p.y));
}

// The counting line across approach `a`, `distance` from the centre.
std::string lineText(Approach a, double distance) {
  return pointText(turn(a, {-(kHalfRoad + 5), -distance})) + "," +
         pointText(turn(a, {kHalfRoad + 5, -distance})) + "," + approachName(a);
}

cv::Mat drawBackground() {
  cv::Mat picture(kRoadHeight, kRoadWidth, CV_8UC3, cv::Scalar(70, 125, 80));
  const cv::Scalar asphalt(96, 96, 96), marking(225, 225, 225), kerb(150, 152, 148);
  const double c = kCentre.x, m = kCentre.y;
  fillGroundRect(picture, c - kHalfRoad - 6, -300, c + kHalfRoad + 6, 700, kerb);
  fillGroundRect(picture, -300, m - kHalfRoad - 6, 1000, m + kHalfRoad + 6, kerb);
  fillGroundRect(picture, c - kHalfRoad, -300, c + kHalfRoad, 700, asphalt);
  fillGroundRect(picture, -300, m - kHalfRoad, 1000, m + kHalfRoad, asphalt);
  // Dashed middle lines up to the junction, and a stop line across each
  // approach's lane.
  for (const Approach a : {Approach::North, Approach::East, Approach::South, Approach::West}) {
    for (double d = kHalfRoad + 12; d < 400; d += 30) {
      const cv::Point2d p0 = turn(a, {-1, -d}), p1 = turn(a, {1, -d - 15});
      fillGroundRect(picture, std::min(p0.x, p1.x), std::min(p0.y, p1.y), std::max(p0.x, p1.x),
                     std::max(p0.y, p1.y), marking);
    }
    const cv::Point2d s0 = turn(a, {-kHalfRoad + 2, -kHalfRoad - 6}), s1 = turn(a, {-1, -kHalfRoad - 2});
    fillGroundRect(picture, std::min(s0.x, s1.x), std::min(s0.y, s1.y), std::max(s0.x, s1.x),
                   std::max(s0.y, s1.y), marking);
  }
  // Grain of the asphalt and the grass: fixed, so part of the background.
  cv::Mat grain(picture.size(), CV_16SC3);
  cv::RNG rng(20261213);
  rng.fill(grain, cv::RNG::NORMAL, 0, 9);
  cv::GaussianBlur(grain, grain, cv::Size(3, 3), 0.8);
  cv::add(picture, grain, picture, cv::noArray(), CV_8U);
  return picture;
}

const cv::Mat& background() {
  static const cv::Mat picture = drawBackground();
  return picture;
}

std::optional<Pose> poseOf(const Route& r, int frame) {
  const auto s = keyedValue(r.keys, frame);
  if (!s)
    return std::nullopt;
  return poseAt(r, *s);
}

std::vector<cv::Point> zonePolygon(const std::string& text) {
  std::vector<cv::Point> corners;
  std::istringstream in(text);
  std::string x, y;
  while (std::getline(in, x, ',') && std::getline(in, y, ','))
    corners.emplace_back(std::stoi(x), std::stoi(y));
  return corners;
}

std::string zoneName(const std::string& text) { return text.substr(text.find_last_of(',') + 1); }

} // namespace

const std::vector<JunctionScene>& junctionScenes() {
  static const std::vector<JunctionScene> scenes = {
      {{"junction_turns",
        "a four-way junction from above: vehicles go straight, turn left and right, one turns "
        "back; two wait at the north stop line while others pass beside them",
        684,
        {lineText(Approach::North, 100), lineText(Approach::East, 170), lineText(Approach::South, 100),
         lineText(Approach::West, 170)}},
       {pointText(kCentre + cv::Point2d(-kHalfRoad - 5, -90)) + "," +
        pointText(kCentre + cv::Point2d(kHalfRoad + 5, -90)) + "," +
        pointText(kCentre + cv::Point2d(kHalfRoad + 5, -42)) + "," +
        pointText(kCentre + cv::Point2d(-kHalfRoad - 5, -42)) + ",north_stop"}},
  };
  return scenes;
}

void renderJunctionFrame(const JunctionScene& scene, int frame, cv::Mat& picture) {
  background().copyTo(picture);
  const std::vector<Vehicle>& vehicles = scriptOf(scene).vehicles;
  const std::vector<Route>& r = routes(scene);
  for (std::size_t i = 0; i < vehicles.size(); ++i)
    if (const auto pose = poseOf(r[i], frame)) {
      fillGround(picture, part(*pose, 0, 1, 0, 1), kRim);
      fillGround(picture, part(*pose, 0.12, 0.88, 0.22, 0.78), vehicles[i].colour);
      fillGround(picture, part(*pose, 0.25, 0.38, 0.3, 0.7), kGlass);
      fillGround(picture, part(*pose, 0.62, 0.75, 0.3, 0.7), kGlass);
    }
  cv::Mat noise(picture.size(), CV_16SC3);
  cv::RNG rng(static_cast<std::uint64_t>(5000 + frame));
  rng.fill(noise, cv::RNG::NORMAL, 0, kNoise);
  cv::add(picture, noise, picture, cv::noArray(), CV_8U);
}

std::vector<std::optional<cv::Rect2d>> junctionBoxes(const JunctionScene& scene, int frame) {
  std::vector<std::optional<cv::Rect2d>> boxes;
  for (const Route& r : routes(scene)) {
    const auto pose = poseOf(r, frame);
    boxes.push_back(pose ? boxOf(*pose) : std::nullopt);
  }
  return boxes;
}

JunctionTruth junctionTruth(const JunctionScene& scene) {
  const std::size_t count = scriptOf(scene).vehicles.size();
  const int frames = scene.scene.frames;
  std::vector<std::vector<std::optional<cv::Rect2d>>> boxes;  // per frame
  for (int f = 0; f < frames; ++f)
    boxes.push_back(junctionBoxes(scene, f));

  JunctionTruth truth;
  truth.vehicles.resize(count);
  std::vector<std::optional<cv::Point2d>> path(static_cast<std::size_t>(frames));
  for (std::size_t v = 0; v < count; ++v) {
    for (int f = 0; f < frames; ++f) {
      const auto& box = boxes[static_cast<std::size_t>(f)][v];
      path[static_cast<std::size_t>(f)] =
          box ? std::optional<cv::Point2d>((box->tl() + box->br()) * 0.5) : std::nullopt;
    }
    auto& mine = truth.vehicles[v].crossings;
    for (const std::string& line : scene.scene.lines) {
      const auto crossings = lineCrossings(line, path);
      mine.insert(mine.end(), crossings.begin(), crossings.end());
    }
    std::stable_sort(mine.begin(), mine.end(),
                     [](const TrueCrossing& a, const TrueCrossing& b) { return a.frame < b.frame; });
    truth.crossings.insert(truth.crossings.end(), mine.begin(), mine.end());
  }
  std::stable_sort(truth.crossings.begin(), truth.crossings.end(),
                   [](const TrueCrossing& a, const TrueCrossing& b) { return a.frame < b.frame; });

  for (const std::string& text : scene.zones) {
    JunctionTruth::ZoneTruth zone;
    zone.name = zoneName(text);
    const std::vector<cv::Point> polygon = zonePolygon(text);
    std::vector<int> open(count, -1);  // index of the vehicle's visit while inside
    for (int f = 0; f < frames; ++f) {
      int inside = 0;
      for (std::size_t v = 0; v < count; ++v) {
        const auto& box = boxes[static_cast<std::size_t>(f)][v];
        if (!box)
          continue;  // out of the picture: where it was
        const cv::Point2f ground(static_cast<float>(box->x + box->width / 2),
                                 static_cast<float>(box->y + box->height));
        const bool in = cv::pointPolygonTest(polygon, ground, false) >= 0;
        if (in && open[v] < 0) {
          open[v] = static_cast<int>(zone.visits.size());
          zone.visits.push_back({static_cast<int>(v), f, -1});
        } else if (!in && open[v] >= 0) {
          zone.visits[static_cast<std::size_t>(open[v])].exit = f;
          open[v] = -1;
        }
      }
      for (std::size_t v = 0; v < count; ++v)
        inside += open[v] >= 0;
      zone.maxInside = std::max(zone.maxInside, inside);
    }
    truth.zones.push_back(zone);
  }
  return truth;
}

void writeJunctionScene(const JunctionScene& scene, const std::string& dir) {
  const std::string& name = scene.scene.name;
  writeRenderedVideo(dir + "/" + name + ".avi", scene.scene.frames, kQuality,
                     [&](int i, cv::Mat& frame) { renderJunctionFrame(scene, i, frame); });

  const JunctionTruth truth = junctionTruth(scene);
  std::ostringstream extra;
  extra << ",\n  \"zones\": [";
  for (std::size_t z = 0; z < truth.zones.size(); ++z) {
    const auto& zone = truth.zones[z];
    int exits = 0;
    std::ostringstream visits;
    for (std::size_t i = 0; i < zone.visits.size(); ++i) {
      const auto& v = zone.visits[i];
      exits += v.exit >= 0;
      visits << (i ? ", " : "") << "{\"vehicle\": " << v.vehicle << ", \"entry_frame\": " << v.entry
             << ", \"exit_frame\": " << v.exit << ", \"dwell_frames\": " << (v.exit >= 0 ? v.exit - v.entry : -1)
             << "}";
    }
    extra << (z ? ", " : "") << "\n    {\"zone\": \"" << scene.zones[z] << "\", \"name\": \"" << zone.name
          << "\", \"entries\": " << zone.visits.size() << ", \"exits\": " << exits
          << ", \"max_inside\": " << zone.maxInside
          << ", \"still_inside\": " << static_cast<int>(zone.visits.size()) - exits << ", \"visits\": ["
          << visits.str() << "]}";
  }
  std::map<std::pair<std::string, std::string>, int> movements;
  for (const auto& v : truth.vehicles)
    if (!v.crossings.empty())
      ++movements[{v.crossings.front().line, v.crossings.back().line}];
  extra << "\n  ],\n  \"movements\": [";
  bool first = true;
  for (const auto& [m, n] : movements) {
    extra << (first ? "" : ",") << "\n    {\"origin\": \"" << m.first << "\", \"destination\": \"" << m.second
          << "\", \"count\": " << n << "}";
    first = false;
  }
  extra << "\n  ]";
  std::string error;
  if (!runtime::writeWholeFile(dir + "/" + name + ".truth.json",
                               truthJson(scene.scene, static_cast<int>(truth.vehicles.size()),
                                         truth.crossings, extra.str()),
                               error))
    throw std::runtime_error(error);
}

void writeJunctionSamples(const std::string& dir) {
  for (const JunctionScene& scene : junctionScenes())
    writeJunctionScene(scene, dir);
}

} // namespace sample_data
