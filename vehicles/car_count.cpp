// car_count: counts the vehicles that a cascade classifier finds in every
// frame of a road video, prints each frame's count and shows the frame with
// the vehicles outlined in red.
//
//   car_count cascade.xml video.avi [percentage]
//
// Space pauses until the next key; Esc ends.
#include "vehicle_count.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <iostream>
#include <string>
#include <vector>

namespace {

// The classifier, and the list that every frame's detections are written
// into; both are made once and reused for every frame.
cv::CascadeClassifier cascade;
std::vector<cv::Rect> storage;

// Searches the picture, prints its count, outlines what was found and shows it.
void detect(cv::Mat& picture) {
  vehicles::findVehicles(cascade, picture, storage);
  std::cout << "Total: " << storage.size() << " cars" << std::endl;
  vehicles::drawVehicleBoxes(picture, storage);
  cv::imshow("video", picture);
}

} // namespace

int main(int argc, char** argv) {
  // The library's own log lines would add to the one line we print on failure.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);

  int percent = 100;
  if (argc < 3) {
    std::cout << "Usage " << argv[0] << " cascade.xml video.avi" << std::endl;
    return 0;
  }
  if (argc == 4) {
    percent = vehicles::readPercentage(argv[3]);
    std::cout << "Resizing to: " << percent << "%" << std::endl;
  }

  const bool loaded = vehicles::loadCascade(cascade, argv[1]);
  cv::VideoCapture capture;
  try {
    // FFmpeg only: other backends print pages of their own errors on a file
    // that is not a video.
    capture.open(argv[2], cv::CAP_FFMPEG);
  } catch (const cv::Exception&) {
    // left closed
  }
  if (!(loaded && capture.isOpened())) {
    std::cerr << "car_count: cascade && storage && capture failed: the cascade \"" << argv[1]
              << "\" could not be loaded or the video \"" << argv[2] << "\" could not be opened"
              << std::endl;
    return -1;
  }

  // The first frame only gives the working picture its size and type.
  cv::Mat frame;
  if (!capture.read(frame) || frame.empty()) {
    std::cerr << "car_count: the video \"" << argv[2] << "\" has no frame to read" << std::endl;
    return -1;
  }
  const std::optional<cv::Size> size = vehicles::workingSize(frame.size(), percent);
  if (!size) {
    std::cerr << "car_count: the percentage " << percent << " gives no usable working picture for "
              << frame.cols << " x " << frame.rows << " frames (each side must be 1 to "
              << vehicles::kMaxWorkingSide << " pixels)" << std::endl;
    return -1;
  }

  cv::namedWindow("video", cv::WINDOW_AUTOSIZE);
  cv::Mat working(*size, frame.type());

  int key = 0;
  while (key != 27) {
    if (!capture.read(frame) || frame.empty())
      break;
    cv::resize(frame, working, working.size(), 0, 0, cv::INTER_LINEAR);
    detect(working);
    key = cv::waitKeyEx(10);
    if (key == ' ')
      key = cv::waitKeyEx(0);
  }

  cv::destroyAllWindows();
  working.release();
  capture.release();
  cascade = cv::CascadeClassifier();
  storage = std::vector<cv::Rect>();
  return 0;
}
