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
  int largest = 255;           // largest difference of a pixel from its best match
};

// Compares two 8-bit pictures pixel by pixel. With `radius` 0 a pixel differs
// when any of its channels is off by more than `level` (0..255). With a
// radius, a pixel differs when the pixel of `actual` there has no pixel
// within `radius` (a square of side 2 * radius + 1) in `expected` that is
// within `level` in every channel, or the pixel of `expected` has none in
// `actual`: things that moved by a few pixels, as between neighbouring frames
// of a video, still match, while a colour or a line that one of the pictures
// lacks does not. Pictures of different sizes or
// channel counts (or any empty one) are reported as not the same size, with
// every pixel differing.
Difference compare(const cv::Mat& expected, const cv::Mat& actual, int level, int radius = 0);

// A picture of `actual` with every pixel that differs from `expected` (as
// compare() judges) painted red, for a person to see where two pictures
// part; the pictures must be of the same size and 8-bit with 1, 3 or 4
// channels.
cv::Mat markDifferences(const cv::Mat& expected, const cv::Mat& actual, int level, int radius = 0);

} // namespace pictures

#endif // QUILLMOR_TOOLS_PICTURE_COMPARE_H
