// The settings of the motion and neural network detectors as the command
// line gives them.
#ifndef QUILLMOR_DETECTION_DETECTOR_OPTIONS_H
#define QUILLMOR_DETECTION_DETECTOR_OPTIONS_H

#include "dnn_detector.h"

namespace detection {

struct MotionSettings {
  int history = 500;          // frames the background remembers
  double varThreshold = 16;   // squared distance from the background that is foreground
  int warmup = 50;            // frames learned before anything is detected
  double minArea = 0;         // blob area in video pixels; 0: 0.05% of the frame
  double maxArea = 0;         // 0: 25% of the frame
  bool shadows = true;        // false: shadow pixels count as foreground
};


} // namespace detection

#endif // QUILLMOR_DETECTION_DETECTOR_OPTIONS_H
