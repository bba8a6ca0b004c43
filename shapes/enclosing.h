// Picture work of enclose_shapes: random point sets and the least-area
// rotated rectangle and smallest circle that enclose them.
#ifndef QUILLMOR_SHAPES_ENCLOSING_H
#define QUILLMOR_SHAPES_ENCLOSING_H

#include <opencv2/core.hpp>

#include <iosfwd>
#include <vector>

namespace shapes {

// Writes the program's help text (six lines and an empty one) to `out`,
// naming the OpenCV version the program is built with, and flushes it.
void help(std::ostream& out);

// Draws a point count (1 to 100) from `rng`, then for each point its x and
// then its y, both in the middle half of a picture of `canvas` size
// (width / 4 to width * 3 / 4 - 1, likewise for the height). Points may repeat.
std::vector<cv::Point> scatterPoints(cv::RNG& rng, cv::Size canvas);

// The shapes around a point set.
struct Enclosure {
  cv::RotatedRect rectangle; // least area, rotated
  cv::Point2f centre;        // of the smallest enclosing circle
  float radius = 0;
};

// The least-area rectangle and the smallest circle around `points` (not empty).
Enclosure enclose(const std::vector<cv::Point>& points);

// Colours of the picture (blue, green, red).
extern const cv::Scalar kPointColour;     // red
extern const cv::Scalar kRectangleColour; // green
extern const cv::Scalar kCircleColour;    // cyan

// Clears `picture` (CV_8UC3, made by the caller) to black and draws the
// enclosing circle (radius rounded up, so no point lies outside it), every
// point as a filled anti-aliased disc of radius 3, and over them the
// rectangle's four edges from corner 0 round to corner 0, corners rounded to
// whole pixels. All lines are anti-aliased and one pixel thick.
void drawEnclosure(const std::vector<cv::Point>& points, const Enclosure& enclosure,
                   cv::Mat& picture);

} // namespace shapes

#endif // QUILLMOR_SHAPES_ENCLOSING_H
