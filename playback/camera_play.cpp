// camera_play: show the live picture of camera 0 in the window "MyVideo" at a
// 30 ms pace until a frame cannot be read or Esc is pressed.
#include "player.h"

#include <iostream>

int main() {
  cv::VideoCapture capture;
#ifdef CAMERA_STANDIN_VIDEO
  // Test builds only: machines without a camera play this file in its place.
  const bool opened = playback::openFile(capture, CAMERA_STANDIN_VIDEO);
#else
  const bool opened = playback::openCamera(capture, 0);
#endif
  if (!opened) {
    std::cout << playback::kOpenFailure << std::endl;
    return -1;
  }
  const double width = capture.get(cv::CAP_PROP_FRAME_WIDTH);
  const double height = capture.get(cv::CAP_PROP_FRAME_HEIGHT);
  std::cout << playback::frameSizeLine(width, height) << std::endl;
  return playback::play(capture, "MyVideo", "Cannot read a frame from video file");
}
