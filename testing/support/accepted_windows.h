// The detector's scan at one scale, as the tests hold the trainer's
// decisions against the detector's.
#ifndef QUILLMOR_TESTING_ACCEPTED_WINDOWS_H
#define QUILLMOR_TESTING_ACCEPTED_WINDOWS_H

#include "cascade_model.h"

#include <opencv2/core.hpp>

#include <vector>

namespace training {

// Scans `grey` at scale 1 as the detector does (step 2 in x and y, the next
// x skipped after a stage-0 rejection) and returns the origin of every
// window the cascade accepts.
std::vector<cv::Point> acceptedWindows(const CascadeModel& model, const FeatureSet& set,
                                       const cv::Mat& grey);

} // namespace training

#endif // QUILLMOR_TESTING_ACCEPTED_WINDOWS_H
