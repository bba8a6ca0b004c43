// flow_arrows: steps through its input video one frame pair at a time and
// shows the earlier frame, upside down, with an arrow on each of up to 400
// strong corners that moved. b or B steps back, any other key forward. It
// ends only when a frame cannot be read or its window is closed, always
// with status 255.
#include "display.h"
#include "feature_flow.h"
#include "quiet.h"

#include <opencv2/highgui.hpp>

#include <iostream>

int main() {
  runtime::silenceLibraryLogs();
  flow::FlowVideo video;
  if (!flow::openFlowVideo(QUILLMOR_DATA_DIR "/flow_arrows/optical_flow_input.avi", video))
    return -1;
  if (!runtime::displayAvailable()) {
    std::cerr << runtime::noDisplayMessage("flow_arrows") << std::endl;
    return -1;
  }
  cv::namedWindow("Optical Flow", cv::WINDOW_AUTOSIZE);
  flow::runFlowLoop(video, "Optical Flow", [] { return 400; });
  return -1;
}
