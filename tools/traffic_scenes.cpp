#include "traffic_scenes.h"

#include "road_scene.h"
#include "sample_writers.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace sample_data {
namespace {

const cv::Scalar kWhite(235, 235, 235), kYellow(40, 210, 240), kOrange(30, 140, 250),
    kSky(230, 180, 90), kRed(60, 60, 230), kGreen(80, 200, 80), kSilver(190, 190, 190);

// A vehicle's script: the x of its centre at key frames, straight between
// them; it is in the scene from the first key frame to the last.
struct Actor {
  int lane;
  int length;  // along the lane; the vehicle is half as wide
  cv::Scalar colour;
  std::vector<std::pair<int, double>> keys;
  bool real = true;  // false for the look-alike, which the truth ignores
};

struct Script {
  std::vector<Actor> actors;
  std::vector<cv::Rect> bridges;  // drawn over the vehicles
};

std::optional<double> centreX(const Actor& actor, int frame) { return keyedValue(actor.keys, frame); }

cv::Rect actorBox(const Actor& actor, double x) {
  const int width = actor.length / 2;
  const int left = static_cast<int>(std::floor(x - actor.length / 2.0 + 0.5));
  return {left, laneCentre(actor.lane) - width / 2, actor.length, width};
}

// Key frames of a vehicle that drives at `speed` pixels per frame from x0,
// entering at frame `start`, for `frames` frames (negative speed: leftward).
std::vector<std::pair<int, double>> drive(int start, double x0, double speed, int frames) {
  return {{start, x0}, {start + frames, x0 + speed * frames}};
}

const std::map<std::string, Script>& scripts() {
  static const std::map<std::string, Script> all = [] {
    std::map<std::string, Script> s;

    // Two-way traffic on four lanes: a fast vehicle overtakes a slow one in
    // the next lane right at the middle line, two meet head-on near it, one
    // parked vehicle drives off and one drives in and parks without either
    // crossing, and a look-alike flashes across the line in two frames. The
    // short south line covers the lower two lanes only; the upper lanes pass
    // beyond its end.
    Script& twoWay = s["traffic_twoway"];
    twoWay.actors = {
        {0, 60, kWhite, drive(0, 670, -3.0, 240)},
        {1, 64, kSky, drive(20, 672, -4.5, 160)},
        {2, 72, kSilver, drive(0, -36, 2.5, 259)},
        {3, 60, kRed, drive(60, -30, 5.0, 140)},
        {1, 56, kOrange, drive(100, 668, -4.0, 159)},
        {3, 64, kGreen, drive(110, -32, 4.0, 149)},
        {0, 60, kYellow, {{0, 120}, {40, 120}, {90, -30}}},
        {1, 56, kGreen, {{150, 668}, {177, 560}, {259, 560}}},
        {2, 60, kWhite, {{70, 300}, {71, 340}}, false},
    };

    // A vehicle drives onto the middle line, stops there wobbling a few
    // pixels either side of it, creeps on and drives away; one in the next
    // lane crosses, stops, backs over the line again and leaves the way it
    // came; ordinary traffic the other way.
    Script& stop = s["traffic_stop"];
    std::vector<std::pair<int, double>> wobble = {{0, -32}, {118, 322}};
    for (int f = 121; f <= 160; f += 3) {
      wobble.emplace_back(f - 1, wobble.back().second);
      wobble.emplace_back(f, (f / 3) % 2 ? 317.0 : 325.0);
    }
    wobble.emplace_back(161, 325);
    wobble.emplace_back(191, 340);
    wobble.emplace_back(219, 424);
    stop.actors = {
        {2, 64, kRed, wobble},
        {3, 60, kWhite, {{0, -30}, {130, 360}, {145, 360}, {219, 138}}},
        {0, 60, kSky, drive(0, 670, -3.5, 210)},
    };

    // A bridge over the road hides each vehicle for a few frames right
    // where it crosses the middle line.
    Script& hidden = s["traffic_hidden"];
    hidden.bridges = {cv::Rect(312, 0, 16, kRoadHeight)};
    hidden.actors = {
        {0, 60, kWhite, drive(0, 670, -8.0, 90)},
        {1, 56, kOrange, drive(30, 668, -7.0, 100)},
        {2, 64, kSky, drive(10, -32, 6.0, 120)},
        {3, 60, kYellow, drive(60, -30, 9.0, 80)},
        {2, 56, kGreen, drive(110, -28, 7.0, 100)},
    };
    return s;
  }();
  return all;
}

const Script& scriptOf(const TrafficScene& scene) {
  const auto it = scripts().find(scene.name);
  if (it == scripts().end())
    throw std::runtime_error("no traffic scene named " + scene.name);
  return it->second;
}

void drawBridge(cv::Mat& picture, const cv::Rect& deck) {
  cv::rectangle(picture, deck, cv::Scalar(120, 128, 132), cv::FILLED);
  cv::rectangle(picture, cv::Rect(deck.x, deck.y, 2, deck.height), cv::Scalar(60, 60, 60), cv::FILLED);
  cv::rectangle(picture, cv::Rect(deck.x + deck.width - 2, deck.y, 2, deck.height),
                cv::Scalar(60, 60, 60), cv::FILLED);
}

struct Line {
  std::string name;
  cv::Point2d a, b;
};

Line parseLineText(const std::string& text) {
  std::istringstream in(text);
  Line line;
  char comma;
  in >> line.a.x >> comma >> line.a.y >> comma >> line.b.x >> comma >> line.b.y >> comma;
  std::getline(in, line.name);
  return line;
}

} // namespace

const std::vector<TrafficScene>& trafficScenes() {
  static const std::vector<TrafficScene> scenes = {
      {"traffic_twoway",
       "two-way traffic, overtaking, head-on passing, vehicles that come and go without "
       "crossing, a two-frame look-alike",
       260,
       {"320,0,320,360,middle", "480,180,480,320,south"}},
      {"traffic_stop", "a vehicle that stops on the line wobbling and creeps on; one that turns back",
       220,
       {"320,0,320,360,middle"}},
      {"traffic_hidden", "a bridge hides every vehicle for a few frames where it crosses the line",
       200,
       {"320,0,320,360,middle"}},
  };
  return scenes;
}

void renderTrafficFrame(const TrafficScene& scene, int frame, cv::Mat& picture) {
  const Script& script = scriptOf(scene);
  renderEmptyRoad(picture);
  for (const Actor& actor : script.actors)
    if (const auto x = centreX(actor, frame))
      drawVehicle(picture, actorBox(actor, *x), actor.colour);
  for (const cv::Rect& deck : script.bridges)
    drawBridge(picture, deck);
}

std::vector<TrueCrossing> lineCrossings(const std::string& lineText,
                                        const std::vector<std::optional<cv::Point2d>>& path) {
  // Wider than any scripted wobble, narrower than any real passage.
  constexpr double kBand = 6.0;
  const Line line = parseLineText(lineText);
  const cv::Point2d ab = line.b - line.a;
  std::vector<TrueCrossing> crossings;
  int side = 0;    // last side left beyond the band
  int first = -1;  // first frame over the line since then
  for (std::size_t f = 0; f < path.size(); ++f) {
    if (!path[f])
      continue;
    const cv::Point2d p = *path[f];
    const double s = ab.x * (p.y - line.a.y) - ab.y * (p.x - line.a.x);
    const double t = (p - line.a).dot(ab) / ab.dot(ab);
    if (side != 0 && first < 0 && s * side < 0 && t >= 0 && t <= 1)
      first = static_cast<int>(f);
    if (std::abs(s) / std::sqrt(ab.dot(ab)) <= kBand)
      continue;
    const int now = s > 0 ? 1 : -1;
    if (now == -side && first >= 0)
      crossings.push_back({first, line.name, side > 0});
    side = now;
    first = -1;
  }
  return crossings;
}

std::vector<TrueCrossing> trafficTruth(const TrafficScene& scene) {
  const Script& script = scriptOf(scene);
  std::vector<TrueCrossing> truth;
  std::vector<std::optional<cv::Point2d>> path(static_cast<std::size_t>(scene.frames));
  for (const std::string& text : scene.lines) {
    for (const Actor& actor : script.actors) {
      if (!actor.real)
        continue;
      for (int f = 0; f < scene.frames; ++f) {
        const auto x = centreX(actor, f);
        path[static_cast<std::size_t>(f)].reset();
        if (x)
          path[static_cast<std::size_t>(f)] = cv::Point2d(*x, laneCentre(actor.lane));
      }
      const std::vector<TrueCrossing> crossings = lineCrossings(text, path);
      truth.insert(truth.end(), crossings.begin(), crossings.end());
    }
  }
  std::stable_sort(truth.begin(), truth.end(),
                   [](const TrueCrossing& a, const TrueCrossing& b) { return a.frame < b.frame; });
  return truth;
}

std::string trafficTruthJson(const TrafficScene& scene) {
  const auto& actors = scriptOf(scene).actors;
  const auto vehicles = std::count_if(actors.begin(), actors.end(), [](const Actor& a) { return a.real; });
  return truthJson(scene, static_cast<int>(vehicles), trafficTruth(scene), {});
}

std::string truthJson(const TrafficScene& scene, int vehicles, const std::vector<TrueCrossing>& truth,
                      const std::string& extra) {
  std::ostringstream json;
  json << "{\n  \"video\": \"" << scene.name << ".avi\",\n  \"what\": \"" << scene.what
       << "\",\n  \"frames\": " << scene.frames << ",\n  \"vehicles\": " << vehicles
       << extra << ",\n  \"lines\": [";
  for (std::size_t i = 0; i < scene.lines.size(); ++i)
    json << (i ? ", " : "") << '"' << scene.lines[i] << '"';
  json << "],\n  \"totals\": {";
  for (std::size_t i = 0; i < scene.lines.size(); ++i) {
    const std::string name = parseLineText(scene.lines[i]).name;
    int in = 0, out = 0;
    for (const TrueCrossing& c : truth)
      if (c.line == name)
        ++(c.in ? in : out);
    json << (i ? ", " : "") << '"' << name << "\": {\"in\": " << in << ", \"out\": " << out << '}';
  }
  json << "},\n  \"crossings\": [";
  for (std::size_t i = 0; i < truth.size(); ++i)
    json << (i ? "," : "") << "\n    {\"frame\": " << truth[i].frame << ", \"line\": \""
         << truth[i].line << "\", \"direction\": \"" << (truth[i].in ? "in" : "out") << "\"}";
  json << "\n  ]\n}\n";
  return json.str();
}

void writeTrafficSamples(const std::string& dir) {
  for (const TrafficScene& scene : trafficScenes()) {
    writeRenderedVideo(dir + "/" + scene.name + ".avi", scene.frames, 95,
                       [&](int i, cv::Mat& frame) { renderTrafficFrame(scene, i, frame); });
    std::ofstream truth(dir + "/" + scene.name + ".truth.json");
    truth << trafficTruthJson(scene);
    if (!truth)
      throw std::runtime_error("cannot write the truth of " + scene.name + " in " + dir);
  }
}

std::optional<double> keyedValue(const std::vector<std::pair<int, double>>& keys, int frame) {
  if (keys.empty() || frame < keys.front().first || frame > keys.back().first)
    return std::nullopt;
  for (std::size_t i = 1; i < keys.size(); ++i)
    if (frame <= keys[i].first) {
      const auto& [f0, x0] = keys[i - 1];
      const auto& [f1, x1] = keys[i];
      return f1 == f0 ? x1 : x0 + (x1 - x0) * (frame - f0) / (f1 - f0);
    }
  return keys.back().second;
}

} // namespace sample_data
