// corner_pick IMAGE: marks the strongest corners of the picture in IMAGE with
// discs of random colours in the window "Image" and prints how many it found.
// The "Max  corners:" trackbar sets how many to look for; every move finds
// and marks them again. Any key, or closing the window, ends the program.
#include "corner_marks.h"
#include "display.h"
#include "quiet.h"
#include "window_wait.h"

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include <iostream>
#include <vector>

cv::Mat src, src_gray;
// Greatest number of corners to find, kept up to date by the trackbar.
int maxCorners = 23;
const int maxTrackbar = 100;
// Source of the marks' colours; fixed seed, so a run repeats its colours.
cv::RNG rng(12345);
const char* const source_window = "Image";

// While main sets the slider's start position the trackbar only records it:
// main runs the detection itself, and an extra run would print a line and
// take colours from the generator.
bool settingSlider = false;

// Finds, prints and marks the corners for the slider's position. Runs from
// the trackbar and once from main with the current position.
void corner_pick(int position, void*) {
  maxCorners = position;
  if (settingSlider)
    return;
  maxCorners = corners::cornerLimit(maxCorners);
  static cv::Mat copy;
  const std::vector<cv::Point2f> found = corners::findCorners(src_gray, maxCorners);
  std::cout << "** Number of corners detected: " << found.size() << std::endl;
  corners::markCorners(src, found, rng, copy);
  cv::namedWindow(source_window, cv::WINDOW_AUTOSIZE);
  cv::imshow(source_window, copy);
}

int main(int argc, char** argv) {
  runtime::silenceLibraryLogs();
  if (argc < 2) {
    std::cout << "Usage: " << (argc > 0 ? argv[0] : "corner_pick") << " image" << std::endl;
    return -1;
  }
  src = corners::readColourPicture(argv[1]);
  if (src.empty()) {
    std::cout << "Cannot read a picture from " << argv[1] << std::endl;
    return -1;
  }
  // A picture that decodes to more than the search can hold in memory would
  // have the process killed by the kernel, without a word, part-way through.
  if (!corners::searchFits(src.size(), corners::availableMemory())) {
    std::cerr << "corner_pick: the picture " << argv[1] << " (" << src.cols << " x " << src.rows
              << ") is too large to search for corners in the memory available" << std::endl;
    return -1;
  }
  if (!runtime::displayAvailable()) {
    std::cerr << runtime::noDisplayMessage("corner_pick") << std::endl;
    return -1;
  }
  cv::cvtColor(src, src_gray, cv::COLOR_BGR2GRAY);

  cv::namedWindow(source_window, cv::WINDOW_AUTOSIZE);
  cv::createTrackbar("Max  corners:", source_window, nullptr, maxTrackbar, corner_pick);
  settingSlider = true;
  cv::setTrackbarPos("Max  corners:", source_window, maxCorners);
  settingSlider = false;
  cv::imshow(source_window, src);
  corner_pick(maxCorners, nullptr);

  runtime::waitKeyOrClose({source_window}, 0);
  return 0;
}
