// camera_play: show the live picture of camera 0 in the window "MyVideo" at a
// 30 ms pace until a frame cannot be read or Esc is pressed.
#include "display.h"
#include "player.h"
#include "quiet.h"
#include "video_io.h"

#include <iostream>

int main() {
  runtime::silenceLibraryLogs();
  cv::VideoCapture capture;
#ifdef CAMERA_STANDIN_VIDEO
  // Test builds only: machines without a camera play this file in its place.
  const bool opened = video::openFile(capture, CAMERA_STANDIN_VIDEO);
#else
  const bool opened = video::openCamera(capture, 0);
#endif
  if (!opened) {
    std::cout << playback::kOpenFailure << std::endl;
    return -1;
  }
  const double width = capture.get(cv::CAP_PROP_FRAME_WIDTH);
  const double height = capture.get(cv::CAP_PROP_FRAME_HEIGHT);
  std::cout << playback::frameSizeLine(width, height) << std::endl;
  if (!runtime::displayAvailable()) {
    std::cerr << runtime::noDisplayMessage("camera_play") << std::endl;
    return -1;
  }
  return playback::play(capture, "MyVideo", "Cannot read a frame from video file");
}
