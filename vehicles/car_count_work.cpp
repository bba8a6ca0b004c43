/*
 * Parses the resizing percentage like atoi but saturating, and outlines detected rectangles on a
 * picture in red; the two functions share no state and may be called in either order.
 */
#include "car_count_work.h"

#include <opencv2/imgproc.hpp>

#include <cctype>
#include <climits>

namespace vehicles {

int readPercentage(const char* text) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p)))
    ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+')
    ++p;
  // Kept in 64 bits and capped at INT_MAX + 1, so "99999999999" ends at 2147483648: negated that
  // is INT_MIN, otherwise it is clamped to INT_MAX.
  long long value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + (*p - '0');
    if (value > static_cast<long long>(INT_MAX) + 1)
      value = static_cast<long long>(INT_MAX) + 1;  // saturate; keeps going past digits
  }
  if (negative)
    return static_cast<int>(-value);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

void drawVehicleBoxes(cv::Mat& picture, const std::vector<cv::Rect>& found) {
  const cv::Scalar red(0, 0, 255, 0);
  for (const cv::Rect& r : found)
    cv::rectangle(picture, cv::Point(r.x, r.y), cv::Point(r.x + r.width, r.y + r.height), red, 2,
                  cv::LINE_8, 0);
}

} // namespace vehicles
