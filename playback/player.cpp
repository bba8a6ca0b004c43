#include "player.h"

#include "keys.h"
#include "video_io.h"

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

#include <iostream>
#include <sstream>

namespace playback {
namespace {

constexpr int kWaitMs = 30;

} // namespace

std::string frameRateLine(double fps) {
  std::ostringstream line;
  line << "Frame per seconds : " << fps;
  return line.str();
}

std::string frameSizeLine(double width, double height) {
  std::ostringstream line;
  line << "Frame size : " << width << " x " << height;
  return line.str();
}

int play(cv::VideoCapture& capture, const std::string& window, const std::string& readFailure) {
  cv::namedWindow(window, cv::WINDOW_AUTOSIZE);
  // One frame buffer for the whole run: the capture decodes into it in place
  // while the frame size stays the same.
  cv::Mat frame;
  for (;;) {
    if (!video::readFrame(capture, frame)) {
      std::cout << readFailure << std::endl;
      break;
    }
    cv::imshow(window, frame);
    if (runtime::isEscapeKey(cv::waitKeyEx(kWaitMs))) {
      std::cout << "esc key is pressed by user" << std::endl;
      break;
    }
  }
  return 0;
}

} // namespace playback
