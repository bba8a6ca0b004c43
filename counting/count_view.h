// What the counter's window shows, and the progress line on a terminal.
// Drawing only; no window here, so tests draw the same pictures.
#ifndef QUILLMOR_COUNTING_COUNT_VIEW_H
#define QUILLMOR_COUNTING_COUNT_VIEW_H

#include "count_run.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <cstdio>
#include <string>

namespace counting {

// Where the processing rate is written in the picture (top left, on a
// black patch); everything else in the picture follows from the frame and
// the counter alone.
const cv::Rect kRateBox(0, 0, 132, 24);

// Writes `text` in `colour` on a black patch so it reads on any road, its
// baseline at `origin`, moved inside the picture where it would leave it.
void drawLabel(cv::Mat& picture, const std::string& text, cv::Point origin,
               const cv::Scalar& colour);

// `p` rounded to whole pixels.
cv::Point roundedPoint(cv::Point2d p);

// Draws into `picture` (made on first use, reused after) the frame with
// each confirmed track's box, number and class (green when detected in
// this frame, yellow while predicted), each line with its name and running in/out
// totals, and the processing rate.
void drawCountingView(const FrameView& view, cv::Mat& picture);

// "frames 120 of 200, 41.3 fps, 2 s left" on one terminal line, rewritten at
// most twice a second; "frames 120, 41.3 fps" when the total is unknown.
class ProgressLine {
public:
  ProgressLine(std::FILE* out, long long total) : out_(out), total_(total) {}
  void update(long long done, double fps);
  // Ends the line, when anything was written.
  void finish();

private:
  std::FILE* out_;
  long long total_;
  bool written_ = false;
  std::chrono::steady_clock::time_point last_{};
};

} // namespace counting

#endif // QUILLMOR_COUNTING_COUNT_VIEW_H
