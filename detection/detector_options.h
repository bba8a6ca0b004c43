// The settings of the motion and neural network detectors as the command
// line gives them.
#ifndef QUILLMOR_DETECTION_DETECTOR_OPTIONS_H
#define QUILLMOR_DETECTION_DETECTOR_OPTIONS_H

#include <string>
#include <vector>

namespace detection {

struct MotionSettings {
  int history = 500;          // frames the background remembers
  double varThreshold = 16;   // squared distance from the background that is foreground
  int warmup = 50;            // frames learned before anything is detected
  double minArea = 0;         // blob area in video pixels; 0: 0.05% of the frame
  double maxArea = 0;         // 0: 25% of the frame
  bool shadows = true;        // false: shadow pixels count as foreground
};

struct DnnSettings {
  int size = 640;                     // letterboxed input, pixels on each side
  float confidence = 0.4f;
  float nms = 0.45f;                  // overlap at which a box of the same class is dropped
  std::vector<std::string> classes;   // empty: the 80 COCO names
  std::vector<std::string> keep;      // classes kept; empty: all
};

} // namespace detection

#endif // QUILLMOR_DETECTION_DETECTOR_OPTIONS_H
