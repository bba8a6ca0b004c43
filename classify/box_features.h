// What the track classifier sees of one box: its look (the histogram of
// oriented gradients of the box scaled to a fixed square, and a few colour
// statistics), its shape (aspect, and how much of the box the object fills
// against the ground round it) and its size (in pixels, and in metres on the
// road when the camera is calibrated). Training and counting compute the
// same features the same way, so a model learnt from labelled pictures
// reads the boxes of a counting run.
//
// The fill is measured against the ground round the box rather than taken
// from the motion detector's blob: labelled pictures are stills with no
// background model, and a feature the training cannot see is one the
// classifier cannot use.
#ifndef QUILLMOR_CLASSIFY_BOX_FEATURES_H
#define QUILLMOR_CLASSIFY_BOX_FEATURES_H

#include "calibration.h"

#include <opencv2/core.hpp>
#include <opencv2/core/persistence.hpp>
#include <opencv2/objdetect.hpp>

#include <array>
#include <vector>

namespace classify {

// How features are made; stored with a model so that counting makes them
// as the training did.
struct FeatureSettings {
  int hogSide = 32;       // the box is scaled to hogSide x hogSide pixels for HOG
  int hogCell = 8;        // HOG cell side; blocks are 2 x 2 cells stepped by a cell
  int hogBins = 9;
  bool metres = false;    // the size on the road in metres is a feature (needs a calibration)
};

void write(cv::FileStorage& fs, const FeatureSettings& settings);
// False when the node lacks a setting or holds one out of range.
bool read(const cv::FileNode& node, FeatureSettings& settings);

// Makes feature rows; keeps its HOG descriptor and buffers, so one object
// serves every box of a run. One per thread.
class BoxFeatures {
public:
  // `calibration` (may be null) must outlive the object; settings.metres
  // needs one.
  BoxFeatures(const FeatureSettings& settings, const counting::Calibration* calibration);

  // Values in a row.
  int length() const { return length_; }

  // The features of `box` in `picture` (8-bit colour; the box is clipped to
  // it) as a 1 x length() CV_32F row written into `row`. False, leaving
  // `row` as it was, when the clipped box is under 2 x 2 pixels.
  bool compute(const cv::Mat& picture, const cv::Rect& box, cv::Mat& row);

private:
  FeatureSettings settings_;
  const counting::Calibration* calibration_;
  cv::HOGDescriptor hog_;
  int length_ = 0;
  std::vector<float> hogValues_;
  std::array<std::vector<uchar>, 3> ring_;  // the ground round the box, per channel
  cv::Mat scaled_, grey_, hsv_;
};

} // namespace classify

#endif // QUILLMOR_CLASSIFY_BOX_FEATURES_H
