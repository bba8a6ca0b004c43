/*
 * Measures how far two 8-bit pictures of equal size and type part: compare counts, and
 * markDifferences paints, the pixels whose largest channel difference exceeds the level.
 */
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
  // Each pixel becomes a row of its channels, so the row maximum is its largest channel
  // difference: a difference of (3, 40, 7) gives 40.
  cv::Mat largest = difference.reshape(1, difference.rows * difference.cols);
  cv::reduce(largest, largest, 1, cv::REDUCE_MAX);
  return largest.reshape(1, expected.rows);
}

bool comparable(const cv::Mat& expected, const cv::Mat& actual) {
  return !expected.empty() && expected.size() == actual.size() &&
         expected.type() == actual.type() && expected.depth() == CV_8U;
}

} // namespace

Difference compare(const cv::Mat& expected, const cv::Mat& actual, int level) {
  Difference result;
  // Pictures that cannot be compared keep the defaults: not the same size, every pixel differing,
  // largest 255.
  if (!comparable(expected, actual))
    return result;
  result.sameSize = true;
  const cv::Mat largest = largestChannelDifference(expected, actual);
  double most = 0;
  cv::minMaxLoc(largest, nullptr, &most);
  result.largest = static_cast<int>(most);
  // For example, 360 differing pixels of 640 x 360 give 0.0015625.
  result.differingShare =
      static_cast<double>(cv::countNonZero(largest > level)) / static_cast<double>(largest.total());
  return result;
}

cv::Mat markDifferences(const cv::Mat& expected, const cv::Mat& actual, int level) {
  CV_Assert(comparable(expected, actual));
  cv::Mat marked;
  // Gray and four-channel pictures become three-channel BGR so that (0, 0, 255) paints red.
  if (actual.channels() == 1)
    cv::cvtColor(actual, marked, cv::COLOR_GRAY2BGR);
  else if (actual.channels() == 4)
    cv::cvtColor(actual, marked, cv::COLOR_BGRA2BGR);
  else
    marked = actual.clone();
  marked.setTo(cv::Scalar(0, 0, 255), largestChannelDifference(expected, actual) > level);
  return marked;
}

} // namespace pictures
