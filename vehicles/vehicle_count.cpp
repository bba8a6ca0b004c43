/*
 * Shared vehicle search: reads a percentage, turns it into a bounded working size, loads a cascade
 * without letting parse errors escape, and runs its multi-scale detection with default or given
 * settings. boxOverlap scores two boxes as intersection over union, and drawVehicleBoxes outlines
 * what was found.
 */
#include "vehicle_count.h"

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

// Example: a 1920x1080 frame at 50 percent gives 960x540; a percentage of 0 or below makes a side
// less than 1, so the result is empty.
std::optional<cv::Size> workingSize(cv::Size frame, int percent) {
  // In 64 bits, so that an absurd percentage cannot overflow.
  const long long width = static_cast<long long>(frame.width) * percent / 100;
  const long long height = static_cast<long long>(frame.height) * percent / 100;
  if (width < 1 || height < 1 || width > kMaxWorkingSide || height > kMaxWorkingSide ||
      width * height > kMaxWorkingArea)
    return std::nullopt;
  return cv::Size(static_cast<int>(width), static_cast<int>(height));
}

bool loadCascade(cv::CascadeClassifier& cascade, const std::string& path) {
  try {
    // Both a successful load and a classifier that is not empty afterwards are required.
    return cascade.load(path) && !cascade.empty();
  } catch (const cv::Exception&) {
    return false;  // not well-formed: the parser throws
  }
}

double boxOverlap(const cv::Rect2d& a, const cv::Rect2d& b) {
  // Intersection over union: two 10x10 boxes offset by 5 in x share 50, their union is 150, giving
  // 1/3; two empty boxes give 0 instead of dividing by zero.
  const double both = (a & b).area();
  const double either = a.area() + b.area() - both;
  return either > 0.0 ? both / either : 0.0;
}

void findVehicles(cv::CascadeClassifier& cascade, const cv::Mat& picture,
                  std::vector<cv::Rect>& found) {
  findVehicles(cascade, picture, found, SearchSettings());
}

void findVehicles(cv::CascadeClassifier& cascade, const cv::Mat& picture,
                  std::vector<cv::Rect>& found, const SearchSettings& settings) {
  // Flags are 0, and the picture's own size is the largest window searched.
  cascade.detectMultiScale(picture, found, settings.scaleFactor, settings.minNeighbors, 0,
                           settings.minSize, picture.size());
}

void drawVehicleBoxes(cv::Mat& picture, const std::vector<cv::Rect>& found) {
  const cv::Scalar red(0, 0, 255, 0);
  for (const cv::Rect& r : found)
    cv::rectangle(picture, cv::Point(r.x, r.y), cv::Point(r.x + r.width, r.y + r.height), red, 2,
                  cv::LINE_8, 0);
}

} // namespace vehicles
