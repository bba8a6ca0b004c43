// enclose_shapes: scatters random points over the middle of a black picture
// and shows them with their least-area rotated rectangle and smallest
// enclosing circle in the window "rect & circle". Any other key draws a new
// set; Esc, q or Q, or closing the window, ends the program.
#include "display.h"
#include "enclosing.h"
#include "keys.h"
#include "quiet.h"
#include "window_wait.h"

#include <opencv2/highgui.hpp>

#include <iostream>

int main() {
  runtime::silenceLibraryLogs();
  const char* const window = "rect & circle";
  cv::Mat picture(500, 500, CV_8UC3);
  // The library's generator, never seeded: every run shows the same sets.
  cv::RNG& rng = cv::theRNG();
  shapes::help(std::cout);
  if (!runtime::displayAvailable()) {
    std::cerr << runtime::noDisplayMessage("enclose_shapes") << std::endl;
    return -1;
  }
  for (;;) {
    const std::vector<cv::Point> points = shapes::scatterPoints(rng, picture.size());
    shapes::drawEnclosure(points, shapes::enclose(points), picture);
    cv::imshow(window, picture);
    const int key = runtime::waitKeyOrClose({window}, 0);
    if (key == runtime::kWindowClosed || runtime::isQuitKey(key))
      break;
  }
  return 0;
}
