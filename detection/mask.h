// A mask over the video: a picture the size of the video, black where
// nothing is to be detected (trees in the wind, another road, a clock in
// the corner). A detection counts where the centre of its box is not black.
#ifndef QUILLMOR_DETECTION_MASK_H
#define QUILLMOR_DETECTION_MASK_H

#include "detector.h"

#include <opencv2/core.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace detection {

// Reads the mask at `path`, any picture OpenCV reads, grey or colour, 8 or
// 16 bits: the result is 8-bit, 0 where every channel is 0 and 255
// elsewhere. Empty, with a line in `error` naming the file, when it cannot
// be read.
cv::Mat readMask(const std::string& path, std::string& error);

// A line naming the mask and both sizes when `mask` is not `frame`'s size;
// empty when it is.
std::string maskSizeProblem(const cv::Mat& mask, const std::string& path, cv::Size frame);

// Drops the detections whose box centre, (x + width / 2, y + height / 2) in
// whole pixels, lies on black or outside the mask.
void applyMask(const cv::Mat& mask, std::vector<Detection>& found);

// Detectors from `inner` whose detections pass through `mask`.
DetectorFactory maskedFactory(DetectorFactory inner, cv::Mat mask);

// A mask that can change while detectors run on other threads: the mask of
// a camera whose view is followed, moved with it. Empty until set.
class MovingMask {
public:
  void set(cv::Mat mask);
  cv::Mat get() const;

private:
  mutable std::mutex lock_;
  cv::Mat mask_;
};

// Detectors from `inner` whose detections pass through `mask` as it is at
// each picture (all of them while it is empty).
DetectorFactory movingMaskFactory(DetectorFactory inner, std::shared_ptr<const MovingMask> mask);

} // namespace detection

#endif // QUILLMOR_DETECTION_MASK_H
