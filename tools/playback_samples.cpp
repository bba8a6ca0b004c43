// Sample inputs of the players and the picture viewer: a short traffic clip
// (cars driving along a two-lane road) and one still of the same road.
#include "sample_writers.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <filesystem>
#include <stdexcept>

namespace sample_data {
namespace {

const cv::Size kClipSize(640, 480);
constexpr int kClipFrames = 120;
// The NTSC rate of many road cameras (the container keeps it as 29.97); a rate
// with a fraction shows the players' frame-rate formatting better than a whole
// number would.
constexpr double kClipFps = 29.97;

struct Car {
  int lane;       // 0: upper lane, driving right; 1: lower lane, driving left
  int start;      // x of the car's left end in frame 0
  int speed;      // pixels per frame
  cv::Scalar body;
};

const Car kCars[] = {
    {0, -120, 6, cv::Scalar(40, 40, 200)},
    {0, 260, 5, cv::Scalar(200, 120, 30)},
    {1, 700, 7, cv::Scalar(30, 200, 230)},
    {1, 300, 4, cv::Scalar(220, 220, 220)},
};

void drawCar(cv::Mat& scene, int x, int top, const cv::Scalar& body) {
  const int length = 110, height = 50;
  cv::rectangle(scene, cv::Rect(x, top, length, height), body, cv::FILLED);
  cv::rectangle(scene, cv::Rect(x + 25, top + 8, 60, height - 16), cv::Scalar(70, 50, 40),
                cv::FILLED);
  cv::rectangle(scene, cv::Rect(x, top, length, height), cv::Scalar(20, 20, 20), 2);
}

// Frame `index` of the clip: grass, a grey road with a dashed centre line and
// the cars at their positions for that frame.
cv::Mat trafficScene(int index) {
  cv::Mat scene(kClipSize, CV_8UC3, cv::Scalar(60, 140, 70));
  const int roadTop = 150, roadBottom = 390, centre = (roadTop + roadBottom) / 2;
  cv::rectangle(scene, cv::Rect(0, roadTop, kClipSize.width, roadBottom - roadTop),
                cv::Scalar(95, 95, 95), cv::FILLED);
  cv::line(scene, {0, roadTop + 6}, {kClipSize.width, roadTop + 6}, cv::Scalar(235, 235, 235), 4);
  cv::line(scene, {0, roadBottom - 6}, {kClipSize.width, roadBottom - 6},
           cv::Scalar(235, 235, 235), 4);
  const int dash = 40, gap = 30, shift = (index * 3) % (dash + gap);
  for (int x = -shift; x < kClipSize.width; x += dash + gap)
    cv::line(scene, {x, centre}, {x + dash, centre}, cv::Scalar(60, 220, 240), 4);
  for (const Car& car : kCars) {
    const int travelled = car.speed * index;
    const int x = car.lane == 0 ? car.start + travelled : car.start - travelled;
    const int top = car.lane == 0 ? roadTop + 35 : centre + 35;
    drawCar(scene, x, top, car.body);
  }
  return scene;
}

} // namespace

void writePlaybackSamples(const std::string& dir) {
  const std::filesystem::path clipFolder = std::filesystem::path(dir) / "clip_play";
  std::filesystem::create_directories(clipFolder);
  const std::string clipPath = (clipFolder / "traffic.mp4").string();
  // MPEG-4 Visual in an MP4 container: FFmpeg's own encoder, present in every
  // FFmpeg build that OpenCV uses.
  cv::VideoWriter writer(clipPath, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), kClipFps,
                         kClipSize);
  if (!writer.isOpened())
    throw std::runtime_error("cannot write " + clipPath);
  for (int index = 0; index < kClipFrames; ++index)
    writer.write(trafficScene(index));
  writer.release();

  const std::filesystem::path pictureFolder = std::filesystem::path(dir) / "picture_view";
  std::filesystem::create_directories(pictureFolder);
  const std::string picturePath = (pictureFolder / "MyPic.JPG").string();
  if (!cv::imwrite(picturePath, trafficScene(40)))
    throw std::runtime_error("cannot write " + picturePath);
}

} // namespace sample_data
