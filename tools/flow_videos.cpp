// Sample videos of the flow programs: cars.avi, textured traffic on a
// two-lane road, and flow_arrows/optical_flow_input.avi, one textured block
// gliding at a known, steady speed over a flat background. Both are written
// losslessly (FFV1) so that every decoded pixel is the one drawn here.
#include "sample_writers.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace sample_data {
namespace {

constexpr double kFps = 10.0;

cv::VideoWriter openLossless(const std::string& path, cv::Size size) {
  cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('F', 'F', 'V', '1'),
                         kFps, size, true);
  if (!writer.isOpened())
    throw std::runtime_error("cannot write " + path);
  return writer;
}

// A patch of random blocks: plenty of strong corners that follow it.
cv::Mat texturedPatch(cv::Size size, int block, cv::RNG& rng) {
  cv::Mat patch(size, CV_8UC3);
  for (int y = 0; y < size.height; y += block)
    for (int x = 0; x < size.width; x += block)
      cv::rectangle(patch, cv::Rect(x, y, block, block),
                    cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256)),
                    cv::FILLED);
  return patch;
}

// Copies `patch` onto `picture` with its top-left corner at `at`, clipped.
void paste(cv::Mat& picture, const cv::Mat& patch, cv::Point at) {
  const cv::Rect target = cv::Rect(at, patch.size()) & cv::Rect(cv::Point(), picture.size());
  if (target.empty())
    return;
  patch(cv::Rect(target.tl() - at, target.size())).copyTo(picture(target));
}

struct Car {
  cv::Mat look;
  cv::Point start;
  int speed; // pixels per frame along x
};

void writeTraffic(const std::string& path) {
  const cv::Size size(320, 240);
  const int frames = 12;
  cv::RNG rng(2024);

  // The road: grey tarmac with fine grain, verges and dashed lane marks.
  cv::Mat road(size, CV_8UC3, cv::Scalar(70, 90, 60));
  cv::rectangle(road, cv::Rect(0, 60, size.width, 120), cv::Scalar(95, 95, 95), cv::FILLED);
  cv::Mat grain(size, CV_8UC3);
  rng.fill(grain, cv::RNG::UNIFORM, 0, 12);
  road += grain;
  for (int x = 0; x < size.width; x += 40)
    cv::rectangle(road, cv::Rect(x, 118, 20, 4), cv::Scalar(230, 230, 230), cv::FILLED);

  std::vector<Car> cars;
  cars.push_back({texturedPatch({48, 28}, 4, rng), {10, 76}, 5});
  cars.push_back({texturedPatch({60, 30}, 6, rng), {150, 74}, 3});
  cars.push_back({texturedPatch({44, 26}, 4, rng), {250, 134}, -4});
  cars.push_back({texturedPatch({56, 30}, 5, rng), {90, 138}, -6});

  cv::VideoWriter writer = openLossless(path, size);
  for (int i = 0; i < frames; ++i) {
    cv::Mat picture = road.clone();
    for (const Car& car : cars)
      paste(picture, car.look, car.start + cv::Point(car.speed * i, 0));
    writer.write(picture);
  }
}

void writeGlidingBlock(const std::string& path) {
  const cv::Size size(240, 180);
  const int frames = 8;
  const cv::Point start(60, 50), step(2, 1); // the known motion per frame
  cv::RNG rng(7);
  const cv::Mat block = texturedPatch({64, 48}, 8, rng);

  cv::VideoWriter writer = openLossless(path, size);
  for (int i = 0; i < frames; ++i) {
    cv::Mat picture(size, CV_8UC3, cv::Scalar(40, 40, 40));
    paste(picture, block, start + step * i);
    writer.write(picture);
  }
}

} // namespace

void writeFlowSamples(const std::string& dir) {
  writeTraffic(dir + "/cars.avi");
  std::filesystem::create_directories(dir + "/flow_arrows");
  writeGlidingBlock(dir + "/flow_arrows/optical_flow_input.avi");
}

} // namespace sample_data
