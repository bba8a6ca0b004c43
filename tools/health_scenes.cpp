#include "health_scenes.h"

#include "motion_scenes.h"
#include "road_scene.h"
#include "whole_file.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>

namespace sample_data {
namespace {

constexpr int kQuality = 80;
constexpr double kNoise = 2.5;
// Below this median brightness the view is dark (the counter's default).
constexpr double kDarkBelow = 20;

// The motion scene a health scene plays in a loop: the one with a cloud
// and an exposure step, so that a change of light is no trouble; the dusk
// its own light alone, so that the truth is the dusk's.
const MotionScene& road(const std::string& name = "motion_light") {
  for (const MotionScene& scene : motionScenes())
    if (scene.scene.name == name)
      return scene;
  throw std::runtime_error("no motion scene " + name);
}

// The light of the dusk scene: full until 15 s, down to 6% by 45 s, held
// until 70 s, back to full by 100 s.
double duskGain(double t) {
  const double night = 0.06;
  if (t < 15 || t >= 100)
    return 1;
  if (t < 45)
    return 1 + (night - 1) * (t - 15) / 30;
  if (t < 70)
    return night;
  return night + (1 - night) * (t - 70) / 30;
}

// The road at video time `t`: the motion scene's 18 seconds over and over.
void renderRoad(double t, cv::Mat& picture, const MotionScene& scene = road()) {
  const int frame = static_cast<int>(std::lround(t * kRoadFps)) % scene.scene.frames;
  renderMotionFrame(scene, frame, picture);
}

void addNoise(int frame, cv::Mat& picture) {
  cv::Mat noise(picture.size(), CV_16SC3);
  cv::RNG rng(static_cast<std::uint64_t>(90000 + frame));
  rng.fill(noise, cv::RNG::NORMAL, 0, kNoise);
  cv::add(picture, noise, picture, cv::noArray(), CV_8U);
}

// The time of the dusk scene's first frame whose median brightness is
// below the dark limit, and of the first frame after its last such frame.
std::pair<double, double> duskTruth(const HealthScene& scene) {
  cv::Mat frame, grey;
  double from = -1, to = -1;
  for (int i = 0; i < scene.frames; ++i) {
    renderHealthFrame(scene, i, frame);
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    std::vector<uchar> values(grey.begin<uchar>(), grey.end<uchar>());
    std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
    const bool dark = values[values.size() / 2] < kDarkBelow;
    if (dark && from < 0)
      from = i / kHealthFps;
    if (dark)
      to = (i + 1) / kHealthFps;
  }
  if (from < 0 || to >= scene.frames / kHealthFps)
    throw std::runtime_error(scene.name + " never goes dark and light again");
  return {from, to};
}

} // namespace

const std::vector<HealthScene>& healthScenes() {
  static const std::vector<HealthScene> scenes = [] {
    const std::vector<std::string> lines = road().scene.lines;
    std::vector<HealthScene> s = {
        {"health_bumped",
         "traffic both ways; the camera is bumped 15 px to the right at 20 s and stays so", 600, "moved",
         20, 60, false, bumpedRoad().scene.lines, true},
        {"health_turned", "the camera is turned 60 px to the left and 8 px down at 33 s and stays so", 700,
         "moved", 33, 70, false, lines},
        {"health_covered", "the lens is covered (a flat brown blur) from 43 s to 73 s", 1000, "blocked", 43, 73,
         false, lines},
        {"health_dusk",
         "dusk falls into night from 15 s, night holds, and day comes back by 100 s (the road without the cloud)",
         1200,
         "dark", 0, 0, false, lines},
        {"health_frozen", "a stream that sends the picture of 15 s over and over until 75 s", 900, "frozen", 15,
         75, true, lines},
        {"health_busy", "nothing happens to the camera: " + busyRoad().scene.what, busyRoad().scene.frames, "",
         0, 0, false, busyRoad().scene.lines},
        {"health_busy_calm", "nothing happens to the camera: " + busyCalmRoad().scene.what,
         busyCalmRoad().scene.frames, "", 0, 0, false, busyCalmRoad().scene.lines},
    };
    return s;
  }();
  return scenes;
}

void renderHealthFrame(const HealthScene& scene, int frame, cv::Mat& picture) {
  const double t = frame / kHealthFps;
  if (scene.name == "health_bumped" || scene.name == "health_turned") {
    cv::Mat straight;
    if (scene.totals)
      renderMotionFrame(bumpedRoad(), frame, straight);
    else
      renderRoad(t, straight);
    const bool bumped = scene.name == "health_bumped";
    const cv::Point2d shift = t < scene.start_s ? cv::Point2d() : bumped ? cv::Point2d(15, 0) : cv::Point2d(-60, 8);
    // What comes into view at the edge is the edge's own continuation.
    const cv::Matx23d move(1, 0, shift.x, 0, 1, shift.y);
    cv::warpAffine(straight, picture, move, straight.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    return;
  }
  if (scene.name == "health_covered") {
    renderRoad(t, picture);
    if (t >= scene.start_s && t < scene.end_s) {
      // Something over the lens, far out of focus: a faint gradient.
      static const cv::Mat cover = [&] {
        cv::Mat c(picture.size(), CV_8UC3);
        for (int y = 0; y < c.rows; ++y)
          c.row(y).setTo(cv::Scalar(50 + y / 12, 65 + y / 12, 85 + y / 10));
        return c;
      }();
      cover.copyTo(picture);
      addNoise(frame, picture);
    }
    return;
  }
  if (scene.name == "health_dusk") {
    renderRoad(t, picture, road("motion_stop"));
    const double gain = duskGain(t);
    if (gain < 1) {
      picture.convertTo(picture, -1, gain);
      // The sensor's noise stays as the light goes.
      addNoise(frame, picture);
    }
    return;
  }
  if (scene.name == "health_busy" || scene.name == "health_busy_calm") {
    renderMotionFrame(scene.name == "health_busy" ? busyRoad() : busyCalmRoad(), frame, picture);
    return;
  }
  if (scene.name == "health_frozen") {
    renderRoad(t >= scene.start_s && t < scene.end_s ? scene.start_s : t, picture);
    return;
  }
  throw std::runtime_error("no health scene named " + scene.name);
}

void writeHealthScene(const HealthScene& scene, const std::string& dir) {
  writeRenderedVideo(dir + "/" + scene.name + ".avi", scene.frames, kQuality,
                     [&](int i, cv::Mat& frame) { renderHealthFrame(scene, i, frame); },
                     {kRoadWidth, kRoadHeight}, kHealthFps);
  double start = scene.start_s, end = scene.end_s;
  if (scene.name == "health_dusk")
    std::tie(start, end) = duskTruth(scene);
  std::ostringstream json;
  json << "{\n  \"video\": \"" << scene.name << ".avi\",\n  \"what\": \"" << scene.what
       << "\",\n  \"frames\": " << scene.frames << ",\n  \"fps\": " << kHealthFps
       << ",\n  \"live\": " << (scene.live ? "true" : "false") << ",\n  \"lines\": [";
  for (std::size_t i = 0; i < scene.lines.size(); ++i)
    json << (i ? ", " : "") << '"' << scene.lines[i] << '"';
  json << "],\n  \"health\": [";
  if (!scene.state.empty())
    json << "{\"state\": \"" << scene.state << "\", \"start_s\": " << start << ", \"end_s\": " << end << '}';
  json << ']';
  if (scene.totals) {
    // Counted on the road as drawn: the bump moves every vehicle and line
    // alike, and changes no crossing.
    const std::vector<TrueCrossing> crossings = motionTruth(bumpedRoad());
    json << ",\n  \"totals\": {";
    for (std::size_t i = 0; i < scene.lines.size(); ++i) {
      const std::string name = scene.lines[i].substr(scene.lines[i].rfind(',') + 1);
      int in = 0, out = 0;
      for (const TrueCrossing& c : crossings)
        if (c.line == name)
          ++(c.in ? in : out);
      json << (i ? ", " : "") << '"' << name << "\": {\"in\": " << in << ", \"out\": " << out << '}';
    }
    json << '}';
  }
  json << "\n}\n";
  std::string error;
  if (!runtime::writeWholeFile(dir + "/" + scene.name + ".truth.json", json.str(), error))
    throw std::runtime_error(error);
}

void writeHealthSamples(const std::string& dir) {
  for (const HealthScene& scene : healthScenes())
    if (!scene.state.empty())
      writeHealthScene(scene, dir);
}

void writeBusyHealthSample(const std::string& dir) {
  for (const HealthScene& scene : healthScenes())
    if (scene.state.empty())
      writeHealthScene(scene, dir);
}

} // namespace sample_data
