#include "road_scene.h"
#include "sample_writers.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <fstream>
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

void writeRenderedVideo(const std::string& path, int frames, int quality,
                        const std::function<void(int, cv::Mat&)>& render, cv::Size size,
                        double fps) {
  cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, size);
  if (!writer.isOpened())
    throw std::runtime_error("cannot write " + path);
  writer.set(cv::VIDEOWRITER_PROP_QUALITY, quality);
  cv::Mat frame;
  for (int i = 0; i < frames; ++i) {
    render(i, frame);
    writer.write(frame);
  }
}

void writeRoadSamples(const std::string& dir) {
  std::ofstream truth(dir + "/road_truth.txt");
  writeRenderedVideo(dir + "/road.avi", kRoadFrames, 95, [&](int i, cv::Mat& frame) {
    renderRoadFrame(i, frame);
    truth << vehiclesFullyInPicture(i) << '\n';
  });
  if (!truth)
    throw std::runtime_error("cannot write the road truth in " + dir);
}

} // namespace sample_data
