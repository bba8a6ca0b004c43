// clip_play and road_play: play the compiled-in traffic clip in a window at a
// 30 ms pace until it ends or Esc is pressed. The two programs are this one
// source built twice; PLAYER_WINDOW, the window's title, is all that differs.
#include "player.h"

#include <iostream>

#ifndef PLAYER_WINDOW
#error "PLAYER_WINDOW must name the player's window"
#endif

namespace {
const char* const kVideoPath = QUILLMOR_DATA_DIR "/clip_play/traffic.mp4";
}

int main() {
  cv::VideoCapture capture;
  if (!playback::openFile(capture, kVideoPath)) {
    std::cout << playback::kOpenFailure << std::endl;
    return -1;
  }
  std::cout << playback::frameRateLine(capture.get(cv::CAP_PROP_FPS)) << std::endl;
  return playback::play(capture, PLAYER_WINDOW, "Cannot read the frame from video file");
}
