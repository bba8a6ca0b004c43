#include "picture_compare.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace pictures {

namespace {

// Per pixel, the largest channel difference of the two pictures (8-bit, one channel).
cv::Mat largestChannelDifference(const cv::Mat& expected, const cv::Mat& actual) {
  cv::Mat difference;
  cv::absdiff(expected, actual, difference);
  if (difference.channels() == 1)
    return difference;
  cv::Mat largest = difference.reshape(1, difference.rows * difference.cols);
  cv::reduce(largest, largest, 1, cv::REDUCE_MAX);
  return largest.reshape(1, expected.rows);
}

// Per pixel of `actual`, the smallest of its largest channel differences from
// the pixels of `expected` within `radius` (8-bit, one channel). Outside the
// picture `expected` is taken as its nearest edge pixel.
cv::Mat nearestMatchDifference(const cv::Mat& expected, const cv::Mat& actual, int radius) {
  cv::Mat padded;
  cv::copyMakeBorder(expected, padded, radius, radius, radius, radius, cv::BORDER_REPLICATE);
  cv::Mat best(actual.size(), CV_8UC1, cv::Scalar(255));
  for (int dy = 0; dy <= 2 * radius; ++dy)
    for (int dx = 0; dx <= 2 * radius; ++dx) {
      const cv::Mat shifted = padded(cv::Rect(dx, dy, actual.cols, actual.rows));
      cv::min(best, largestChannelDifference(shifted, actual), best);
    }
  return best;
}

// Per pixel, how far the two pictures part there: within a radius, both the
// pixel of `actual` must find its like in `expected` and the pixel of
// `expected` in `actual`, so that something missing counts as much as
// something added.
cv::Mat mismatch(const cv::Mat& expected, const cv::Mat& actual, int radius) {
  if (radius <= 0)
    return largestChannelDifference(expected, actual);
  cv::Mat either;
  cv::max(nearestMatchDifference(expected, actual, radius),
          nearestMatchDifference(actual, expected, radius), either);
  return either;
}

bool comparable(const cv::Mat& expected, const cv::Mat& actual) {
  return !expected.empty() && expected.size() == actual.size() &&
         expected.type() == actual.type() && expected.depth() == CV_8U;
}

} // namespace

Difference compare(const cv::Mat& expected, const cv::Mat& actual, int level, int radius) {
  Difference result;
  if (!comparable(expected, actual))
    return result;
  result.sameSize = true;
  const cv::Mat largest = mismatch(expected, actual, radius);
  double most = 0;
  cv::minMaxLoc(largest, nullptr, &most);
  result.largest = static_cast<int>(most);
  result.differingShare =
      static_cast<double>(cv::countNonZero(largest > level)) / static_cast<double>(largest.total());
  return result;
}

cv::Mat markDifferences(const cv::Mat& expected, const cv::Mat& actual, int level, int radius) {
  CV_Assert(comparable(expected, actual));
  cv::Mat marked;
  if (actual.channels() == 1)
    cv::cvtColor(actual, marked, cv::COLOR_GRAY2BGR);
  else if (actual.channels() == 4)
    cv::cvtColor(actual, marked, cv::COLOR_BGRA2BGR);
  else
    marked = actual.clone();
  marked.setTo(cv::Scalar(0, 0, 255), mismatch(expected, actual, radius) > level);
  return marked;
}

} // namespace pictures
