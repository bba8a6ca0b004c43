/*
 * Wraps cv::VideoCapture so that opening, reading, probing the length and seeking report failure
 * through return values instead of exceptions. Files and cameras share one opening helper.
 */
#include "video_io.h"

#include <cmath>

namespace video {
namespace {

template <typename Source>
bool openSource(cv::VideoCapture& capture, const Source& source, int apiPreference) {
  try {
    if (capture.open(source, apiPreference) && capture.isOpened())
      return true;
  } catch (const cv::Exception&) {
    // a file that the decoder chokes on while probing cannot be opened
  }
  // Reached on a false open or a caught exception, so a failed attempt always leaves the capture
  // closed.
  capture.release();
  return false;
}

} // namespace

bool openFile(cv::VideoCapture& capture, const std::string& path) {
  return openSource(capture, path, cv::CAP_FFMPEG);
}

bool openCamera(cv::VideoCapture& capture, int index) {
  return openSource(capture, index, cv::CAP_ANY);
}

bool readFrame(cv::VideoCapture& capture, cv::Mat& frame) {
  try {
    return capture.read(frame) && !frame.empty();
  } catch (const cv::Exception&) {
    return false;
  }
}

int probeFrameCount(cv::VideoCapture& capture) {
  try {
    // A seek to ratio 1.0 puts the position at the end, which is the frame count; the position is
    // then set back to 0 so reading starts at the first frame.
    capture.set(cv::CAP_PROP_POS_AVI_RATIO, 1.0);
    const double end = capture.get(cv::CAP_PROP_POS_FRAMES);
    capture.set(cv::CAP_PROP_POS_FRAMES, 0.0);
    return std::isfinite(end) && end > 0 ? static_cast<int>(end) : 0;
  } catch (const cv::Exception&) {
    return 0;
  }
}

bool seekFrame(cv::VideoCapture& capture, int index) {
  try {
    return capture.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(index));
  } catch (const cv::Exception&) {
    return false;
  }
}

} // namespace video
