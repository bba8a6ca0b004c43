// cluster_boxes: scatters random point clouds over a black picture, groups
// the points by k-means and paints them in their cluster's colour in the
// window "clusters", printing the centres; a threshold of the blurred grey
// picture, set by the " Threshold:" trackbar, is outlined with polygons and
// boxes in the window "Contours". Any other key starts a new cycle; Esc, q
// or Q, or closing either window, ends the program.
#include "cluster_stages.h"
#include "display.h"
#include "keys.h"
#include "quiet.h"
#include "window_wait.h"

#include <opencv2/highgui.hpp>

#include <iostream>

namespace {

const char* const kClustersWindow = "clusters";
const char* const kContoursWindow = "Contours";
const char* const kThresholdBar = " Threshold:";

} // namespace

// The grey, blurred picture of the current cycle: the threshold stage's input.
cv::Mat src_gray;
// Threshold level, kept up to date by the trackbar.
int thresh = 100;
const int max_thresh = 255;
// The one generator of the run: the clouds, the shuffle and the outline colours.
cv::RNG rng(12345);

// While main sets the slider's start position the trackbar only records it:
// the stage runs once per cycle from main, and an extra run would take
// colours from the generator and so change the next cycle's points.
bool settingSlider = false;

// Threshold stage: outlines the regions of src_gray brighter than the
// slider's level and shows them in "Contours". Runs from the trackbar and
// once per cycle from main with the current level.
void thresh_callback(int position, void*) {
  thresh = position;
  if (settingSlider)
    return;
  static cv::Mat binary, drawing;
  const clusters::OutlineBoxes outlines = clusters::findOutlineBoxes(src_gray, thresh, binary);
  clusters::drawOutlineBoxes(outlines, src_gray.size(), rng, drawing);
  cv::namedWindow(kContoursWindow, cv::WINDOW_AUTOSIZE);
  cv::imshow(kContoursWindow, drawing);
}

int main() {
  runtime::silenceLibraryLogs();
  if (!runtime::displayAvailable()) {
    std::cerr << runtime::noDisplayMessage("cluster_boxes") << std::endl;
    return -1;
  }
  cv::Mat picture(500, 500, CV_8UC3);
  bool sliderMade = false;
  for (;;) {
    const cv::Mat centres = clusters::clusterCycle(rng, picture, src_gray);

    cv::imshow(kClustersWindow, picture);
    std::cout << "Center: \n" << centres << std::endl;

    if (!sliderMade) {
      // The slider outlives the cycles, so the level chosen is kept.
      cv::createTrackbar(kThresholdBar, kClustersWindow, nullptr, max_thresh, thresh_callback);
      settingSlider = true;
      cv::setTrackbarPos(kThresholdBar, kClustersWindow, thresh);
      settingSlider = false;
      sliderMade = true;
    }
    thresh_callback(thresh, nullptr);

    const int key = runtime::waitKeyOrClose({kClustersWindow, kContoursWindow}, 0);
    if (key == runtime::kWindowClosed || runtime::isQuitKey(key))
      break;
  }
  return 0;
}
