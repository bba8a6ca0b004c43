// enclose_shapes: scatters random points over the middle of a black picture
// and shows them with their least-area rotated rectangle and smallest
// enclosing circle in the window "rect & circle". Any key draws a new set;
// Esc, q or Q ends the program.
#include "enclosing.h"

#include <opencv2/highgui.hpp>

#include <iostream>

int main() {
  cv::Mat picture(500, 500, CV_8UC3);
  // The library's generator, never seeded: every run shows the same sets.
  cv::RNG& rng = cv::theRNG();
  shapes::help(std::cout);
  for (;;) {
    const std::vector<cv::Point> points = shapes::scatterPoints(rng, picture.size());
    shapes::drawEnclosure(points, shapes::enclose(points), picture);
    cv::imshow("rect & circle", picture);
    const int key = cv::waitKey(0) & 0xff;
    if (key == 27 || key == 'q' || key == 'Q')
      break;
  }
  return 0;
}
