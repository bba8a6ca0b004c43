// The settings of the motion and network detectors as the command line
// gives them, apart from the detectors themselves: a run states them in its
// summary without pulling in OpenCV's video and dnn modules.
#ifndef QUILLMOR_DETECTION_DETECTOR_SETTINGS_H
#define QUILLMOR_DETECTION_DETECTOR_SETTINGS_H

#include <string>
#include <vector>

namespace detection {

// The motion detector's settings (motion_detector.h).
struct MotionSettings {
  int history = 500;          // frames the background remembers
  double varThreshold = 16;   // squared distance from the background that is foreground
  int warmup = 50;            // frames learned before anything is detected
  double minArea = 0;         // blob area in video pixels; 0: 0.05% of the frame
  double maxArea = 0;         // 0: 25% of the frame
  bool shadows = true;        // false: shadow pixels count as foreground
  int persist = 3;            // frames in a row a blob is seen before it is reported; 1: at once
  bool night = false;         // vehicles found by their lamps from the first frame
};

// The network detector's settings (dnn_detector.h).
struct DnnSettings {
  int size = 640;                    // the network's square input, pixels
  float confidence = 0.4f;           // detections scored above this are kept
  float nms = 0.45f;                 // same-class boxes overlapping more (IoU) are suppressed
  std::vector<std::string> classes;  // the model's class names in order; empty: cocoClassNames()
  std::vector<std::string> keep;     // classes reported; empty: all
};

} // namespace detection

#endif // QUILLMOR_DETECTION_DETECTOR_SETTINGS_H
