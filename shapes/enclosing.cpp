/*
 * Makes the pictures of enclose_shapes. scatterPoints draws a point set from the caller's
 * generator, enclose fits the rectangle and the circle around it, and drawEnclosure paints both
 * with the points into a picture the caller owns.
 */
#include "enclosing.h"

#include <opencv2/imgproc.hpp>

#include <ostream>

namespace shapes {

const cv::Scalar kPointColour(0, 0, 255);
const cv::Scalar kRectangleColour(0, 255, 0);
const cv::Scalar kCircleColour(255, 255, 0);

void help(std::ostream& out) {
  out << "This program demonstrates finding the minimum enclosing box or circle of a set\n"
         "of points using functions: minAreaRect() minEnclosingCircle().\n"
         "Random points are generated and then enclosed.\n"
         "Call:\n"
         "./enclose_shapes\n"
         "Using OpenCV version "
      << CV_VERSION << "\n"
      << std::endl;
}

std::vector<cv::Point> scatterPoints(cv::RNG& rng, cv::Size canvas) {
  // cv::RNG::uniform leaves out its upper end, so the count runs from 1 to 100; on a 500-wide
  // canvas x runs from 125 to 374.
  const int count = rng.uniform(1, 101);
  std::vector<cv::Point> points;
  points.reserve(count);
  for (int i = 0; i < count; ++i) {
    // Two statements: x must be drawn before y.
    const int x = rng.uniform(canvas.width / 4, canvas.width * 3 / 4);
    // Putting both draws inside the emplace_back call would leave their order to the compiler,
    // because C++ does not fix the order in which a call's arguments are evaluated.
    const int y = rng.uniform(canvas.height / 4, canvas.height * 3 / 4);
    points.emplace_back(x, y);
  }
  return points;
}

Enclosure enclose(const std::vector<cv::Point>& points) {
  Enclosure enclosure;
  enclosure.rectangle = cv::minAreaRect(points);
  cv::minEnclosingCircle(points, enclosure.centre, enclosure.radius);
  return enclosure;
}

void drawEnclosure(const std::vector<cv::Point>& points, const Enclosure& enclosure,
                   cv::Mat& picture) {
  // Clearing first keeps nothing from an earlier cycle. The circle goes down first, so the discs
  // and then the rectangle's edges cover it where they meet.
  picture = cv::Scalar::all(0);
  cv::circle(picture, enclosure.centre, cvCeil(enclosure.radius), kCircleColour, 1,
             cv::LINE_AA);
  for (const cv::Point& point : points)
    cv::circle(picture, point, 3, kPointColour, cv::FILLED, cv::LINE_AA);
  cv::Point2f corners[4];
  enclosure.rectangle.points(corners);
  for (int i = 0; i < 4; ++i)
    cv::line(picture, corners[i], corners[(i + 1) % 4], kRectangleColour, 1, cv::LINE_AA);
}

} // namespace shapes
