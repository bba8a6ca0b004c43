// clip_play and road_play: play the compiled-in traffic clip in a window at a
// 30 ms pace until it ends or Esc is pressed. The two programs are this one
// source built twice; the window's title (PLAYER_WINDOW) and the name in
// messages (PLAYER_NAME) are all that differ.
#include "display.h"
#include "player.h"
#include "quiet.h"
#include "video_io.h"

#include <iostream>

#if !defined(PLAYER_WINDOW) || !defined(PLAYER_NAME)
#error "PLAYER_WINDOW and PLAYER_NAME must name the player's window and the player"
#endif

namespace {
const char* const kVideoPath = QUILLMOR_DATA_DIR "/clip_play/traffic.mp4";
}

int main() {
  runtime::silenceLibraryLogs();
  cv::VideoCapture capture;
  if (!video::openFile(capture, kVideoPath)) {
    std::cout << playback::kOpenFailure << std::endl;
    return -1;
  }
  std::cout << playback::frameRateLine(capture.get(cv::CAP_PROP_FPS)) << std::endl;
  if (!runtime::displayAvailable()) {
    std::cerr << runtime::noDisplayMessage(PLAYER_NAME) << std::endl;
    return -1;
  }
  return playback::play(capture, PLAYER_WINDOW, "Cannot read the frame from video file");
}
