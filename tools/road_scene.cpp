#include "road_scene.h"
#include "sample_writers.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace sample_data {
namespace {

// Lanes run across the picture; the upper two carry traffic to the left, the
// lower two to the right.
constexpr int kRoadTop = 40;
constexpr int kLaneHeight = 70;
constexpr int kLanes = 4;

const cv::Scalar kAsphalt(96, 96, 96);
const cv::Scalar kVerge(70, 125, 80);
const cv::Scalar kMarking(225, 225, 225);
const cv::Scalar kRim(28, 28, 28);
const cv::Scalar kGlass(45, 40, 40);

// Body colours, all clearly lighter than the glass and the rim.
const cv::Scalar kWhite(235, 235, 235), kYellow(40, 210, 240), kOrange(30, 140, 250),
    kSky(230, 180, 90), kRed(60, 60, 230), kGreen(80, 200, 80), kSilver(190, 190, 190);

struct Trip {
  int lane;
  int length;        // pixels along the lane; the vehicle is half as wide
  cv::Scalar colour;
  double speed;      // pixels per frame
  double entry;      // frame at which the front reaches the picture's edge
};

// The traffic of the whole video. Vehicles in one lane share a speed, so
// none catches up with the one ahead.
const Trip kTrips[] = {
    {0, 60, kWhite, 3.0, -20},  {0, 72, kYellow, 3.0, 95},
    {1, 56, kOrange, 4.5, 10},  {1, 64, kSky, 4.5, 120},
    {2, 64, kRed, 3.5, -60},    {2, 56, kGreen, 3.5, 75},
    {3, 72, kSilver, 2.5, -150}, {3, 60, kWhite, 2.5, 50},
};

cv::Rect tripBox(const Trip& trip, int frame) {
  const int width = trip.length / 2;
  const int top = kRoadTop + trip.lane * kLaneHeight + (kLaneHeight - width) / 2;
  const int travelled = static_cast<int>(std::floor(trip.speed * (frame - trip.entry)));
  const bool leftward = trip.lane < 2;
  const int left = leftward ? kRoadWidth - travelled : travelled - trip.length;
  return {left, top, trip.length, width};
}

} // namespace

std::vector<VehicleView> roadVehicles(int frame) {
  const cv::Rect picture(0, 0, kRoadWidth, kRoadHeight);
  std::vector<VehicleView> views;
  for (const Trip& trip : kTrips) {
    const cv::Rect box = tripBox(trip, frame);
    if ((box & picture).area() > 0)
      views.push_back({box, trip.colour});
  }
  return views;
}

int vehiclesFullyInPicture(int frame) {
  const cv::Rect picture(0, 0, kRoadWidth, kRoadHeight);
  int count = 0;
  for (const VehicleView& view : roadVehicles(frame))
    count += (view.box & picture) == view.box;
  return count;
}

void drawVehicle(cv::Mat& picture, const cv::Rect& box, const cv::Scalar& colour) {
  // Proportions in 24ths of the length (the width is 12 of them): a dark rim
  // of three all round; inside it bonnet, windscreen, roof, rear window and
  // boot of 3, 3, 6, 3 and 3; the glass leaves one unit of body beside it.
  auto along = [&](int units) { return box.x + box.width * units / 24; };
  auto across = [&](int units) { return box.y + box.height * units / 12; };
  auto fill = [&](int x0, int y0, int x1, int y1, const cv::Scalar& c) {
    cv::rectangle(picture, cv::Point(along(x0), across(y0)),
                  cv::Point(along(x1) - 1, across(y1) - 1), c, cv::FILLED);
  };
  fill(0, 0, 24, 12, kRim);
  fill(3, 3, 21, 9, colour);
  fill(6, 4, 9, 8, kGlass);
  fill(15, 4, 18, 8, kGlass);
}

int laneCentre(int lane) { return kRoadTop + lane * kLaneHeight + kLaneHeight / 2; }

void renderRoadFrame(int frame, cv::Mat& picture) {
  renderEmptyRoad(picture);
  for (const VehicleView& view : roadVehicles(frame))
    drawVehicle(picture, view.box, view.colour);
}

void renderEmptyRoad(cv::Mat& picture) {
  picture.create(kRoadHeight, kRoadWidth, CV_8UC3);
  picture.setTo(kVerge);
  cv::rectangle(picture, cv::Rect(0, kRoadTop, kRoadWidth, kLanes * kLaneHeight), kAsphalt,
                cv::FILLED);
  // Solid edge lines and dashed lines between the lanes.
  for (int lane = 0; lane <= kLanes; ++lane) {
    const int y = kRoadTop + lane * kLaneHeight;
    if (lane == 0 || lane == kLanes) {
      cv::rectangle(picture, cv::Rect(0, y - 1, kRoadWidth, 3), kMarking, cv::FILLED);
      continue;
    }
    for (int x = 10; x < kRoadWidth; x += 60)
      cv::rectangle(picture, cv::Rect(x, y - 1, 30, 3), kMarking, cv::FILLED);
  }
}

void writeRoadSamples(const std::string& dir) {
  const std::string video = dir + "/road.avi";
  cv::VideoWriter writer(video, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), kRoadFps,
                         cv::Size(kRoadWidth, kRoadHeight));
  if (!writer.isOpened())
    throw std::runtime_error("cannot write " + video);
  writer.set(cv::VIDEOWRITER_PROP_QUALITY, 95);
  std::ofstream truth(dir + "/road_truth.txt");
  cv::Mat frame;
  for (int i = 0; i < kRoadFrames; ++i) {
    renderRoadFrame(i, frame);
    writer.write(frame);
    truth << vehiclesFullyInPicture(i) << '\n';
  }
  if (!truth)
    throw std::runtime_error("cannot write the road truth in " + dir);
}

namespace {

// One Haar feature of the vehicle cascade: up to three weighted rectangles in
// the 28 x 16 detection window, and the least value (after the library's
// normalisation by the window's contrast) that a vehicle gives.
struct HaarRect {
  int x, y, width, height;
  double weight;
};
struct VehicleFeature {
  const char* what;
  double threshold;
  std::vector<HaarRect> rects;
};

// The window holds a vehicle of 24 x 12 units with two units of road round
// it. Every rectangle samples the middle of the part it looks at, so a
// vehicle that sits up to one unit off in the window, or is up to a scale
// step larger or smaller, still passes; that gives each vehicle several hits,
// which the detector's grouping merges into one.
constexpr int kWindowWidth = 28;
constexpr int kWindowHeight = 16;
const VehicleFeature kVehicleFeatures[] = {
    {"roof lighter than both windows", 0.02,
     {{12, 7, 4, 2, 1}, {9, 7, 1, 2, -2}, {18, 7, 1, 2, -2}}},
    {"bonnet lighter than windscreen", 0.005, {{6, 7, 1, 2, 1}, {9, 7, 1, 2, -1}}},
    {"boot lighter than rear window", 0.005, {{21, 7, 1, 2, 1}, {18, 7, 1, 2, -1}}},
    {"road lighter than the rim in front", 0.004, {{0, 6, 1, 4, 1}, {3, 6, 1, 4, -1}}},
    {"road lighter than the rim behind", 0.004, {{27, 6, 1, 4, 1}, {24, 6, 1, 4, -1}}},
    {"road lighter than the rim on one side", 0.02, {{4, 0, 20, 1, 1}, {4, 3, 20, 1, -1}}},
    {"road lighter than the rim on the other side", 0.02,
     {{4, 15, 20, 1, 1}, {4, 12, 20, 1, -1}}},
};

} // namespace

std::string vehicleCascadeXml() {
  // One stage per feature, each a single stump: a window whose value falls
  // below the threshold scores -1 and is rejected by the stage threshold 0.
  std::ostringstream xml;
  xml << "<?xml version=\"1.0\"?>\n<opencv_storage>\n<cascade>\n"
      << "  <stageType>BOOST</stageType>\n  <featureType>HAAR</featureType>\n"
      << "  <height>" << kWindowHeight << "</height>\n  <width>" << kWindowWidth << "</width>\n"
      << "  <stageParams>\n    <boostType>GAB</boostType>\n    <minHitRate>0.995</minHitRate>\n"
      << "    <maxFalseAlarm>0.5</maxFalseAlarm>\n    <weightTrimRate>0.95</weightTrimRate>\n"
      << "    <maxDepth>1</maxDepth>\n    <maxWeakCount>1</maxWeakCount></stageParams>\n"
      << "  <featureParams>\n    <maxCatCount>0</maxCatCount>\n    <featSize>1</featSize>\n"
      << "    <mode>BASIC</mode></featureParams>\n"
      << "  <stageNum>" << std::size(kVehicleFeatures) << "</stageNum>\n  <stages>\n";
  int index = 0;
  for (const VehicleFeature& feature : kVehicleFeatures) {
    xml << "    <!-- stage " << index << ": " << feature.what << " -->\n"
        << "    <_>\n      <maxWeakCount>1</maxWeakCount>\n"
        << "      <stageThreshold>0.</stageThreshold>\n      <weakClassifiers>\n"
        << "        <_>\n          <internalNodes>\n            0 -1 " << index << " "
        << feature.threshold << "</internalNodes>\n"
        << "          <leafValues>\n            -1. 1.</leafValues></_></weakClassifiers></_>\n";
    ++index;
  }
  xml << "  </stages>\n  <features>\n";
  for (const VehicleFeature& feature : kVehicleFeatures) {
    xml << "    <_>\n      <rects>\n";
    for (const HaarRect& r : feature.rects)
      xml << "        <_>\n          " << r.x << " " << r.y << " " << r.width << " " << r.height
          << " " << r.weight << "</_>\n";
    xml << "      </rects></_>\n";
  }
  xml << "  </features>\n</cascade>\n</opencv_storage>\n";
  return xml.str();
}

} // namespace sample_data
