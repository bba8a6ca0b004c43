// Positive samples from an annotation list: every box cut out of its
// picture, turned grey and resized to the sample size, ready for the
// sample (.vec) file that the trainer reads (see vec_file.h).
#ifndef QUILLMOR_TRAINING_POSITIVE_SAMPLES_H
#define QUILLMOR_TRAINING_POSITIVE_SAMPLES_H

#include "annotations.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace training {

// Cuts `box` (wholly inside `grey`, one 8-bit channel) out and resizes it to
// `size` into `sample`: area averaging where the box is at least the sample
// size on both sides, exact bilinear otherwise (as the detector resizes).
void cutSample(const cv::Mat& grey, const cv::Rect& box, cv::Size size, cv::Mat& sample);

// Reads a picture for the training tools: colour as stored (orientation
// applied), converted to grey. Empty when the file is missing or cannot be
// decoded; the decoders' own messages are kept off standard error.
cv::Mat readGreyPicture(const std::string& path);

struct SampleHarvest {
  std::vector<cv::Mat> samples;       // each `size`, 8-bit grey
  int skippedBoxes = 0;               // boxes outside their picture or on unreadable pictures
  std::vector<std::string> problems;  // one line per skipped box or unreadable picture
};

// Cuts the samples of every box in `list`, in list order, stopping after
// `cap` samples (no cap when cap < 0). Boxes reaching outside their picture
// are skipped with a line each naming the picture, the list line and the box;
// an unreadable picture skips all its boxes with one line naming it.
SampleHarvest harvestSamples(const AnnotationList& list, cv::Size size, int cap);

} // namespace training

#endif // QUILLMOR_TRAINING_POSITIVE_SAMPLES_H
