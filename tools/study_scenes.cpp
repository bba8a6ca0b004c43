#include "study_scenes.h"

#include "mast_camera.h"
#include "road_scene.h"
#include "whole_file.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace sample_data {
namespace {

// The road, in metres: X along it, Y across it, Z up. Four lanes of 3.5 m
// from Y = 0 (nearest the camera) to Y = 14; lanes 0 and 1 drive towards
// +X, lanes 2 and 3 towards -X. The lane lines between lanes 0 and 1 and
// between 2 and 3 are dashed: 3 m of paint in every 12 m.
constexpr double kLane = 3.5;
constexpr double kRoad = 4 * kLane;
constexpr double kDash = 3, kDashPeriod = 12;
constexpr double kLineX = 10;  // the counting line runs across the road here
constexpr double kNoise = 2.5;
constexpr int kQuality = 80;

// The camera on its mast beside the road, looking at a point on the road.
struct Camera : MastCamera {
  explicit Camera(cv::Size pictureSize) : MastCamera(pictureSize, {kLineX, -20, 7.5}, {kLineX, 7, 0}, 380.0) {}
};

using Keys = std::vector<std::pair<int, double>>;

double clamped(const Keys& keys, int frame) {
  if (frame <= keys.front().first)
    return keys.front().second;
  if (frame >= keys.back().first)
    return keys.back().second;
  return *keyedValue(keys, frame);
}

double laneMiddle(int lane) { return kLane * (lane + 0.5); }

// A vehicle: a box of the given size on the road, its middle at X =
// kLineX in frame `at`, driving at the speeds of `speed` (km/h at key
// frames, straight between them, the first and last held before and
// after) in its lane, or across lanes as `lane` says (Y at key frames).
struct Vehicle {
  double length, width, height;
  cv::Scalar colour;
  int at;
  Keys speed;
  Keys lane;  // Y of its middle at key frames
  int direction() const { return lane.front().second < 2 * kLane ? 1 : -1; }
};

// The short scene's traffic: a few vehicles that do what is hard to
// measure.
std::vector<Vehicle> shortTraffic() {
  const cv::Scalar red(50, 50, 200), white(230, 230, 230), orange(40, 120, 230), blue(160, 80, 40),
      silver(185, 185, 185), yellow(40, 200, 230), green(70, 150, 60);
  const auto lane = [](int n) { return Keys{{0, laneMiddle(n)}}; };
  // Crossings about two and a half seconds apart, so that vehicles
  // meeting the other way pass each other away from the line.
  return {
      {4.5, 1.8, 1.5, red, 85, {{0, 50}}, lane(0)},
      // The long lorry.
      {16.0, 2.5, 3.8, orange, 150, {{0, 40}}, lane(1)},
      {5.5, 2.0, 2.3, white, 230, {{0, 45}}, lane(2)},
      // Speeds up from 25 to 65 km/h over four seconds, crossing on the way.
      {4.4, 1.8, 1.45, blue, 310, {{260, 25}, {360, 65}}, lane(3)},
      // Brakes from 70 to 35 km/h over three seconds, crossing on the way.
      {4.7, 1.85, 1.5, silver, 365, {{330, 70}, {405, 35}}, lane(0)},
      // Changes from lane 2 to lane 3 over two seconds up to the line.
      {4.3, 1.75, 1.45, yellow, 428, {{0, 55}}, {{378, laneMiddle(2)}, {428, laneMiddle(3)}}},
      {6.0, 2.05, 2.6, green, 480, {{0, 60}}, lane(0)},
  };
}

// A vehicle is drawn while its middle is within this stretch of road.
bool onStage(const cv::Point2d& middle) { return middle.x > -60 && middle.x < 90; }

// Where a vehicle is in the frames it is on the stretch (and one beyond at
// each end): its middle, its heading and its speed.
struct Path {
  int first = 0;  // the frame of the first entry
  std::vector<cv::Point2d> middle;
  std::vector<double> heading;  // radians from +X
  std::vector<double> speed;    // metres a second, along its way
  // The index of frame `frame`, or -1 when the path does not hold it.
  int index(int frame) const {
    const int i = frame - first;
    return i >= 0 && i < static_cast<int>(middle.size()) ? i : -1;
  }
};

Path pathOf(const Vehicle& v, int frames, double fps) {
  const double dt = 1.0 / fps;
  const auto vx = [&](int f) { return clamped(v.speed, f) / 3.6; };
  const auto offStage = [&](double along) { return !onStage({kLineX + v.direction() * along, 0}); };
  // Distance along its way from the line, exact for speeds straight
  // between key frames (the trapezoid rule), out to where it leaves the
  // stretch or the video ends.
  std::vector<double> ahead = {0}, behind;
  for (int f = v.at + 1; f < frames && !offStage(ahead.back()); ++f)
    ahead.push_back(ahead.back() + (vx(f - 1) + vx(f)) / 2 * dt);
  double back = 0;
  for (int f = v.at - 1; f >= 0 && !offStage(back); --f) {
    back -= (vx(f) + vx(f + 1)) / 2 * dt;
    behind.push_back(back);
  }
  Path p;
  p.first = v.at - static_cast<int>(behind.size());
  std::vector<double> along(behind.rbegin(), behind.rend());
  along.insert(along.end(), ahead.begin(), ahead.end());
  for (std::size_t i = 0; i < along.size(); ++i) {
    const int f = p.first + static_cast<int>(i);
    const double x = kLineX + v.direction() * along[i];
    const double y = clamped(v.lane, f);
    // Sideways speed: the lane keys' slope (changes of lane are straight).
    const double vy = (clamped(v.lane, f + 1) - clamped(v.lane, f - 1)) / 2 * fps;
    const double forwardSpeed = vx(f);
    p.middle.emplace_back(x, y);
    p.heading.push_back(std::atan2(vy, v.direction() * forwardSpeed));
    p.speed.push_back(std::hypot(forwardSpeed, vy));
  }
  return p;
}

// The eight corners of a vehicle's box: the four on the road, then the four
// of its roof, each round from rear left.
std::array<cv::Vec3d, 8> corners(const Vehicle& v, const cv::Point2d& middle, double heading) {
  const cv::Vec3d ahead(std::cos(heading), std::sin(heading), 0), left(-ahead[1], ahead[0], 0);
  std::array<cv::Vec3d, 8> c;
  const double sx[4] = {-1, 1, 1, -1}, sy[4] = {1, 1, -1, -1};
  for (int i = 0; i < 4; ++i) {
    const cv::Vec3d base =
        cv::Vec3d(middle.x, middle.y, 0) + ahead * (sx[i] * v.length / 2) + left * (sy[i] * v.width / 2);
    c[static_cast<std::size_t>(i)] = base;
    c[static_cast<std::size_t>(i + 4)] = base + cv::Vec3d(0, 0, v.height);
  }
  return c;
}

// A scene's camera, traffic and timing.
struct Setup {
  Camera camera;
  double fps;
  std::vector<Vehicle> vehicles;
  std::vector<Path> paths;  // one a vehicle
};

std::optional<cv::Rect2d> boxOf(const Setup& setup, std::size_t vehicle, int frame) {
  const Path& path = setup.paths[vehicle];
  const int i = path.index(frame);
  if (i < 0 || !onStage(path.middle[static_cast<std::size_t>(i)]))
    return std::nullopt;
  double x0 = HUGE_VAL, y0 = HUGE_VAL, x1 = -HUGE_VAL, y1 = -HUGE_VAL;
  for (const cv::Vec3d& c : corners(setup.vehicles[vehicle], path.middle[static_cast<std::size_t>(i)],
                                    path.heading[static_cast<std::size_t>(i)])) {
    const auto p = setup.camera.project(c);
    if (!p)
      return std::nullopt;
    x0 = std::min(x0, p->x), x1 = std::max(x1, p->x);
    y0 = std::min(y0, p->y), y1 = std::max(y1, p->y);
  }
  const cv::Rect2d box =
      cv::Rect2d(x0, y0, x1 - x0, y1 - y0) & cv::Rect2d(0, 0, setup.camera.size.width, setup.camera.size.height);
  if (box.width < 1 || box.height < 1)
    return std::nullopt;
  return box;
}

// The colour of the road point (x, y), without grain.
cv::Vec3d groundColour(double x, double y) {
  const cv::Vec3d asphalt(92, 94, 96), paint(228, 228, 228), verge(140, 148, 146), grass(70, 128, 82);
  const auto within = [](double v, double a, double b) { return v >= a && v <= b; };
  if (within(y, 0.1, 0.25) || within(y, kRoad - 0.25, kRoad - 0.1) ||
      within(y, 2 * kLane - 0.2, 2 * kLane - 0.05) || within(y, 2 * kLane + 0.05, 2 * kLane + 0.2))
    return paint;
  for (const double lineY : {kLane, 3 * kLane})
    if (within(y, lineY - 0.075, lineY + 0.075)) {
      const double phase = x - kDashPeriod * std::floor(x / kDashPeriod);
      if (phase < kDash)
        return paint;
    }
  if (within(y, 0, kRoad))
    return asphalt;
  if (within(y, -2.5, 0) || within(y, kRoad, kRoad + 1.5))
    return verge;
  return grass;
}

cv::Mat drawBackground(const Camera& camera) {
  // Each pixel's colour averaged over 3 x 3 points of it, as a lens and
  // sensor blend fine paint edges.
  cv::Mat picture(camera.size, CV_8UC3);
  const cv::Vec3d sky(225, 190, 150);
  for (int v = 0; v < camera.size.height; ++v)
    for (int u = 0; u < camera.size.width; ++u) {
      cv::Vec3d sum;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
          const auto g = camera.ground(u + (i + 0.5) / 3, v + (j + 0.5) / 3);
          sum += g && std::hypot(g->x, g->y) < 400 ? groundColour(g->x, g->y) : sky;
        }
      const cv::Vec3d c = sum / 9.0;
      picture.at<cv::Vec3b>(v, u) = cv::Vec3b(cv::saturate_cast<uchar>(c[0]), cv::saturate_cast<uchar>(c[1]),
                                              cv::saturate_cast<uchar>(c[2]));
    }
  cv::Mat grain(picture.size(), CV_16SC3);
  cv::RNG rng(20261213);
  rng.fill(grain, cv::RNG::NORMAL, 0, 8);
  cv::GaussianBlur(grain, grain, cv::Size(3, 3), 0.8);
  cv::add(picture, grain, picture, cv::noArray(), CV_8U);
  return picture;
}


cv::Scalar shade(const cv::Scalar& c, double f) { return cv::Scalar(c[0] * f, c[1] * f, c[2] * f); }

void drawVehicle(cv::Mat& picture, const Camera& camera, const Vehicle& v, const cv::Point2d& middle,
                 double heading) {
  const auto c = corners(v, middle, heading);
  std::array<cv::Point, 8> p;
  for (std::size_t i = 0; i < 8; ++i) {
    const cv::Point2d q = *camera.project(c[i]);
    p[i] = cv::Point(static_cast<int>(std::lround(q.x * 16)), static_cast<int>(std::lround(q.y * 16)));
  }
  // The faces the camera sees (a box is convex: no face hides another),
  // each with its own light; windows on the sides and the roof's front.
  struct Face {
    std::array<int, 4> at;
    double light;
  };
  const Face faces[5] = {{{0, 1, 5, 4}, 0.8}, {{1, 2, 6, 5}, 0.65}, {{2, 3, 7, 6}, 0.8},
                         {{3, 0, 4, 7}, 0.6}, {{4, 5, 6, 7}, 1.0}};
  const cv::Vec3d eye = camera.centre;
  for (const Face& f : faces) {
    const cv::Vec3d a = c[static_cast<std::size_t>(f.at[0])], b = c[static_cast<std::size_t>(f.at[1])],
                    d = c[static_cast<std::size_t>(f.at[3])];
    cv::Vec3d normal = (b - a).cross(d - a);
    const cv::Vec3d mid = (c[static_cast<std::size_t>(f.at[0])] + c[static_cast<std::size_t>(f.at[2])]) * 0.5;
    const cv::Vec3d centre(middle.x, middle.y, v.height / 2);
    if (normal.dot(mid - centre) < 0)
      normal = -normal;
    if (normal.dot(eye - mid) <= 0)
      continue;
    const cv::Point poly[4] = {p[static_cast<std::size_t>(f.at[0])], p[static_cast<std::size_t>(f.at[1])],
                               p[static_cast<std::size_t>(f.at[2])], p[static_cast<std::size_t>(f.at[3])]};
    cv::fillConvexPoly(picture, poly, 4, shade(v.colour, f.light), cv::LINE_AA, 4);
    cv::polylines(picture, std::vector<std::vector<cv::Point>>{{poly, poly + 4}}, true,
                  cv::Scalar(30, 30, 30), 1, cv::LINE_AA, 4);
  }
}

// The hour scene's traffic: vehicles per 15 minutes rising to a peak and
// falling again, as on a road through a morning; each one's time, direction,
// lane, kind, size and speed drawn from a fixed seed. In each quarter the
// crossings are spread over even slots, each shifted by at most a quarter
// of a slot, so that two crossings are at least half a slot apart (5 s at
// the peak) and none falls within 2 s of a quarter's end.
constexpr double kQuarter_s = 900;
constexpr int kHourPerQuarter[] = {30, 62, 88, 72, 46};
constexpr double kHourFps = 5;
constexpr double kHourWarmup_s = 25;  // nothing on the road while the detector learns it
constexpr double kHourTail_s = 20;    // nor at the very end

std::vector<Vehicle> hourTraffic() {
  // None as dark as the asphalt: a camera loses those in the road too.
  const cv::Scalar colours[] = {{50, 50, 200},   {230, 230, 230}, {40, 120, 230}, {160, 80, 40},
                                {185, 185, 185}, {40, 200, 230},  {70, 150, 60},  {150, 60, 170},
                                {200, 160, 90}};
  cv::RNG rng(20261214);
  std::vector<Vehicle> all;
  const int quarters = static_cast<int>(std::size(kHourPerQuarter));
  for (int q = 0; q < quarters; ++q) {
    const double from = q * kQuarter_s + (q == 0 ? kHourWarmup_s : 0);
    const double to = (q + 1) * kQuarter_s - (q == quarters - 1 ? kHourTail_s : 0);
    const int n = kHourPerQuarter[q];
    const double slot = (to - from) / n;
    for (int k = 0; k < n; ++k) {
      const double t = from + (k + 0.5 + rng.uniform(-0.25, 0.25)) * slot;
      const bool east = rng.uniform(0, 2) == 0;
      const int lane = (east ? 0 : 2) + (rng.uniform(0.0, 1.0) < 0.3 ? 1 : 0);
      const double kind = rng.uniform(0.0, 1.0);
      Vehicle v{};
      if (kind < 0.06)  // a lorry
        v = {rng.uniform(12.0, 16.5), 2.5, rng.uniform(3.5, 4.0), {}, 0, {}, {}};
      else if (kind < 0.2)  // a van
        v = {rng.uniform(5.4, 6.3), 2.0, rng.uniform(2.2, 2.7), {}, 0, {}, {}};
      else
        v = {rng.uniform(3.9, 4.9), rng.uniform(1.7, 1.85), rng.uniform(1.4, 1.55), {}, 0, {}, {}};
      // At most 60 km/h: 3.3 m a frame, so that a car's box still overlaps
      // itself from one frame to the next.
      const double speed = std::clamp(48 + rng.gaussian(5.0) - (kind < 0.06 ? 6 : 0), 34.0, 60.0);
      v.colour = colours[all.size() % std::size(colours)];
      v.at = static_cast<int>(std::lround(t * kHourFps));
      v.speed = {{0, std::round(speed * 10) / 10}};
      v.lane = {{0, laneMiddle(lane)}};
      all.push_back(v);
    }
  }
  return all;
}

Setup makeSetup(cv::Size size, double fps, int frames, std::vector<Vehicle> vehicles) {
  Setup s{Camera(size), fps, std::move(vehicles), {}};
  for (const Vehicle& v : s.vehicles)
    s.paths.push_back(pathOf(v, frames, fps));
  return s;
}

const char* const kHourScene = "mast_road_hour";

const Setup& setupOf(const TrafficScene& scene) {
  static std::mutex lock;
  static std::map<std::string, Setup> made;
  const std::lock_guard<std::mutex> hold(lock);
  auto it = made.find(scene.name);
  if (it == made.end()) {
    if (scene.name == kHourScene)
      it = made.emplace(scene.name, makeSetup({kRoadWidth / 2, kRoadHeight / 2}, kHourFps, scene.frames,
                                              hourTraffic()))
               .first;
    else
      it = made.emplace(scene.name, makeSetup({kRoadWidth, kRoadHeight}, kRoadFps, scene.frames, shortTraffic()))
               .first;
  }
  return it->second;
}

const cv::Mat& backgroundOf(const TrafficScene& scene) {
  static std::mutex lock;
  static std::map<std::string, cv::Mat> made;
  const Setup& setup = setupOf(scene);
  const std::lock_guard<std::mutex> hold(lock);
  cv::Mat& picture = made[scene.name];
  if (picture.empty())
    picture = drawBackground(setup.camera);
  return picture;
}

// The counting line across the whole road, from the verge to `beyond`
// metres past the far edge (far enough that a lorry's box, whose middle is
// high in the picture, still crosses it), as --line takes it.
std::string gateLine(const Camera& camera, double beyond) {
  const cv::Point2d a = *camera.project({kLineX, -1.5, 0}), b = *camera.project({kLineX, kRoad + beyond, 0});
  char line[128];
  std::snprintf(line, sizeof line, "%ld,%ld,%ld,%ld,gate", std::lround(a.x), std::lround(a.y), std::lround(b.x),
                std::lround(b.y));
  return line;
}

} // namespace

const std::vector<TrafficScene>& mastViewScenes() {
  static const std::vector<TrafficScene> scenes = {
      {"mast_road",
       "a four-lane road through a camera on a mast: cars, vans and a 16 m lorry at known speeds, "
       "one speeding up, one braking, one changing lanes",
       500,
       {gateLine(Camera({kRoadWidth, kRoadHeight}), 6)}},
      {kHourScene,
       "75 minutes of the same road at 5 frames a second and half the picture size: traffic that "
       "rises to a peak and falls again, cars, vans and lorries at speeds around 50 km/h",
       static_cast<int>(std::size(kHourPerQuarter) * kQuarter_s * kHourFps),
       {gateLine(Camera({kRoadWidth / 2, kRoadHeight / 2}), 16)}},
  };
  return scenes;
}

double mastViewFps(const TrafficScene& scene) { return setupOf(scene).fps; }

cv::Size mastViewSize(const TrafficScene& scene) { return setupOf(scene).camera.size; }

void renderMastViewFrame(const TrafficScene& scene, int frame, cv::Mat& picture) {
  const Setup& setup = setupOf(scene);
  backgroundOf(scene).copyTo(picture);
  // Far vehicles first, so that near ones hide them.
  std::vector<std::pair<double, std::size_t>> order;
  for (std::size_t i = 0; i < setup.vehicles.size(); ++i) {
    const int at = setup.paths[i].index(frame);
    if (at < 0)
      continue;
    const cv::Point2d& m = setup.paths[i].middle[static_cast<std::size_t>(at)];
    if (onStage(m))
      order.emplace_back(-std::hypot(m.x - setup.camera.centre[0], m.y - setup.camera.centre[1]), i);
  }
  std::sort(order.begin(), order.end());
  for (const auto& [distance, i] : order) {
    const auto at = static_cast<std::size_t>(setup.paths[i].index(frame));
    drawVehicle(picture, setup.camera, setup.vehicles[i], setup.paths[i].middle[at], setup.paths[i].heading[at]);
  }
  cv::Mat noise(picture.size(), CV_16SC3);
  cv::RNG rng(static_cast<std::uint64_t>(5000 + frame));
  rng.fill(noise, cv::RNG::NORMAL, 0, kNoise);
  cv::add(picture, noise, picture, cv::noArray(), CV_8U);
}

std::vector<cv::Rect2d> mastViewBoxes(const TrafficScene& scene, int frame) {
  const Setup& setup = setupOf(scene);
  std::vector<cv::Rect2d> boxes;
  for (std::size_t i = 0; i < setup.vehicles.size(); ++i)
    if (const auto box = boxOf(setup, i, frame))
      boxes.push_back(*box);
  return boxes;
}

std::vector<TrueStudyCrossing> mastViewTruth(const TrafficScene& scene) {
  const Setup& setup = setupOf(scene);
  std::vector<TrueStudyCrossing> truth;
  for (const std::string& line : scene.lines)
    for (std::size_t i = 0; i < setup.vehicles.size(); ++i) {
      std::vector<std::optional<cv::Point2d>> path(static_cast<std::size_t>(scene.frames));
      const Path& p = setup.paths[i];
      for (int f = std::max(0, p.first); f < std::min(scene.frames, p.first + static_cast<int>(p.middle.size())); ++f)
        if (const auto box = boxOf(setup, i, f))
          path[static_cast<std::size_t>(f)] = (box->tl() + box->br()) * 0.5;
      for (const TrueCrossing& c : lineCrossings(line, path)) {
        TrueStudyCrossing t;
        t.crossing = c;
        t.time_s = c.frame / setup.fps;
        t.speedKmh = p.speed[static_cast<std::size_t>(p.index(c.frame))] * 3.6;
        t.lengthM = setup.vehicles[i].length;
        truth.push_back(t);
      }
    }
  std::stable_sort(truth.begin(), truth.end(), [](const TrueStudyCrossing& a, const TrueStudyCrossing& b) {
    return a.crossing.frame < b.crossing.frame;
  });
  return truth;
}

std::string mastViewCalibration(const TrafficScene& scene) {
  const Camera& camera = setupOf(scene).camera;
  std::ostringstream text;
  text << "# " << scene.name << ": u v X Y (video pixels, metres along and across the road)\n"
       << "# the ends of lane-line dashes (3 m of paint every 12 m) and points on the edge lines\n";
  char row[128];
  const double points[][2] = {{0, kLane},      {kDash, kLane},      {12, kLane},          {12 + kDash, kLane},
                              {24, 3 * kLane}, {12, 3 * kLane},     {12 + kDash, 3 * kLane}, {0, 3 * kLane},
                              {-6, 0.1},       {30, 0.1}};
  for (const auto& g : points) {
    const cv::Point2d p = *camera.project({g[0], g[1], 0});
    std::snprintf(row, sizeof row, "%.1f %.1f %g %g\n", p.x, p.y, g[0], g[1]);
    text << row;
  }
  return text.str();
}

void writeMastViewScene(const TrafficScene& scene, const std::string& dir) {
  const std::string& name = scene.name;
  writeRenderedVideo(
      dir + "/" + name + ".avi", scene.frames, kQuality,
      [&](int i, cv::Mat& frame) { renderMastViewFrame(scene, i, frame); }, mastViewSize(scene),
      mastViewFps(scene));
  std::string error;
  if (!runtime::writeWholeFile(dir + "/" + name + ".calibration.txt", mastViewCalibration(scene), error))
    throw std::runtime_error(error);
  const std::vector<TrueStudyCrossing> truth = mastViewTruth(scene);
  std::vector<TrueCrossing> crossings;
  std::ostringstream study;
  study << ",\n  \"calibration\": \"" << name << ".calibration.txt\",\n  \"study\": [";
  char row[256];
  for (std::size_t i = 0; i < truth.size(); ++i) {
    const TrueStudyCrossing& t = truth[i];
    crossings.push_back(t.crossing);
    std::snprintf(row, sizeof row,
                  "%s\n    {\"frame\": %d, \"time_s\": %.3f, \"line\": \"%s\", \"direction\": \"%s\", "
                  "\"speed_kmh\": %.3f, \"length_m\": %.2f}",
                  i ? "," : "", t.crossing.frame, t.time_s, t.crossing.line.c_str(), t.crossing.in ? "in" : "out",
                  t.speedKmh, t.lengthM);
    study << row;
  }
  study << "\n  ]";
  const std::string json =
      truthJson(scene, static_cast<int>(setupOf(scene).vehicles.size()), crossings, study.str());
  if (!runtime::writeWholeFile(dir + "/" + name + ".truth.json", json, error))
    throw std::runtime_error(error);
}

void writeMastViewSamples(const std::string& dir) {
  for (const TrafficScene& scene : mastViewScenes())
    writeMastViewScene(scene, dir);
}

} // namespace sample_data
