#include "player.h"

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

#include <iostream>
#include <sstream>

namespace playback {
namespace {

constexpr int kWaitMs = 30;
constexpr int kEscape = 27;

// Reads the next frame; a decoder error raised mid-stream ends playback like
// the end of the file does.
bool readFrame(cv::VideoCapture& capture, cv::Mat& frame) {
  try {
    return capture.read(frame);
  } catch (const cv::Exception&) {
    return false;
  }
}

template <typename Source>
bool openSource(cv::VideoCapture& capture, const Source& source, int apiPreference) {
  try {
    return capture.open(source, apiPreference) && capture.isOpened();
  } catch (const cv::Exception&) {
    capture.release();
    return false;
  }
}

} // namespace

bool openFile(cv::VideoCapture& capture, const std::string& path) {
  // Files go to FFmpeg, the suite's video decoder, alone. Left to choose, the
  // library hands a file that FFmpeg refuses on to GStreamer, which reads an
  // absent file's name as a pipeline description.
  return openSource(capture, path, cv::CAP_FFMPEG);
}

bool openCamera(cv::VideoCapture& capture, int index) {
  return openSource(capture, index, cv::CAP_ANY);
}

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
    if (!readFrame(capture, frame)) {
      std::cout << readFailure << std::endl;
      break;
    }
    cv::imshow(window, frame);
    if (cv::waitKeyEx(kWaitMs) == kEscape) {
      std::cout << "esc key is pressed by user" << std::endl;
      break;
    }
  }
  return 0;
}

} // namespace playback
