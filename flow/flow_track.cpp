// flow_track: steps through the traffic video one frame pair at a time and
// shows the earlier frame, upside down, with an arrow on every strong corner
// that moved. b or B steps back, any other key forward; the trackbar sets
// how many corners the next pair tracks. It ends only when a frame cannot be
// read or its window is closed, always with status 255.
#include "display.h"
#include "feature_flow.h"
#include "quiet.h"

#include <opencv2/highgui.hpp>

#include <iostream>

namespace {

int numFeature = 100;         // the trackbar's position: corners of the next pair
const int maxTrackbar = 500;
const char* const source_window = "QuillmorTEST";

} // namespace

int main() {
  runtime::silenceLibraryLogs();
  flow::FlowVideo video;
  if (!flow::openFlowVideo(QUILLMOR_DATA_DIR "/cars.avi", video))
    return -1;
  if (!runtime::displayAvailable()) {
    std::cerr << runtime::noDisplayMessage("flow_track") << std::endl;
    return -1;
  }
  cv::namedWindow(source_window, cv::WINDOW_AUTOSIZE);
  // The callback only stores the position: the picture on screen keeps the
  // count it was tracked with until the next pair.
  cv::createTrackbar("Number of Features:", source_window, nullptr, maxTrackbar,
                     [](int position, void*) { numFeature = position; });
  cv::setTrackbarPos("Number of Features:", source_window, numFeature);
  flow::runFlowLoop(video, source_window, [] { return numFeature; });
  return -1;
}
