// Comparing two pictures within a tolerance: the gallery check uses it to tell
// a screenshot that no longer matches the program from one that differs only
// by the timing of the shot or by rounding.
#ifndef QUILLMOR_TOOLS_PICTURE_COMPARE_H
#define QUILLMOR_TOOLS_PICTURE_COMPARE_H

#include <opencv2/core.hpp>

namespace pictures {

struct Difference {
  bool sameSize = false;  // same width, height and channel count
  double differingShare = 1.0; // share of pixels (0..1) off by more than the level
  int largest = 255;           // largest difference of any channel of any pixel
};

// Compares two 8-bit pictures pixel by pixel. A pixel differs when any of its
// channels is off by more than `level` (0..255). Pictures of different sizes
// or channel counts (or any empty one) are reported as not the same size,
// with every pixel differing.
Difference compare(const cv::Mat& expected, const cv::Mat& actual, int level);

// A picture of `actual` with every pixel that differs from `expected` by more
// than `level` painted red, for a person to see where two pictures part; the
// pictures must be of the same size and 8-bit with 1, 3 or 4 channels.
cv::Mat markDifferences(const cv::Mat& expected, const cv::Mat& actual, int level);

} // namespace pictures

#endif // QUILLMOR_TOOLS_PICTURE_COMPARE_H
