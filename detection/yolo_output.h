// Reading a YOLO network's output: the raw tensor of one picture turned into
// the detections of the frame it came from. Kept apart from running the
// network so that each output layout, the threshold, the choice of class,
// the suppression and the mapping back through the letterbox can be checked
// on tensors made by hand, with no model file.
#ifndef QUILLMOR_DETECTION_YOLO_OUTPUT_H
#define QUILLMOR_DETECTION_YOLO_OUTPUT_H

#include "detector.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace detection {

// The output layouts read.
//   V5: one 1 x N x (5+C) tensor, a row per box: cx, cy, w, h in the
//       network input's pixels, the objectness, then C class scores.
//   V8: one 1 x (4+C) x N tensor, a column per box: cx, cy, w, h in the
//       network input's pixels, then C class scores (no objectness).
//   Darknet: OpenCV's YOLO layers, each a 2-D N x (5+C) matrix: cx, cy, w,
//       h as fractions of the input, the objectness, then C class scores
//       already multiplied by it.
enum class YoloLayout { V5, V8, Darknet };

// Where a picture lands inside the square network input: scaled to fit
// with its shape kept, centred, the rest grey (114), as YOLO exports are
// trained.
struct Letterbox {
  cv::Rect placed;  // the scaled picture inside the square
  double sx = 1;    // placed.width / picture width
  double sy = 1;    // placed.height / picture height
};

// What decoding needs to know of the model.
struct YoloDecoding {
  YoloLayout layout = YoloLayout::V5;
  int size = 640;                    // the network's square input, pixels
  float confidence = 0.4f;           // boxes scored above this are kept
  float nms = 0.45f;                 // same-class boxes overlapping more (IoU) are suppressed
  std::vector<std::string> classes;  // the class names, in the model's order
  std::vector<char> kept;            // per class: reported or not (same size)
};

// Working memory reused from picture to picture; its contents mean nothing
// between calls.
struct YoloScratch {
  struct Candidate {
    cv::Rect2d box;  // in the network input's pixels
    float score;
    int cls;
  };
  std::vector<Candidate> candidates;
  std::vector<cv::Rect2d> classBoxes;
  std::vector<float> classScores;
  std::vector<int> survivors;
  std::vector<float> bestScore;  // V8: per box, its best class score
  std::vector<int> bestClass;
};

// Appends to `found` the detections in `outputs` (one tensor for V5 and V8,
// one per YOLO layer for Darknet, of the shapes above with C =
// how.classes.size()): each box takes its best class, is kept when that
// class is kept and its score (objectness times class score for V5, the
// class score otherwise) is above how.confidence, survives suppression
// among boxes of its class, and is mapped from the network input back to
// the frame of `frame` pixels through `placed`, clipped to it; a box left
// with no area is dropped. Scores are capped at 1. The order of the
// detections is not settled: sort them (detections.h).
void decodeYolo(const std::vector<cv::Mat>& outputs, const YoloDecoding& how,
                const Letterbox& placed, cv::Size frame, std::vector<Detection>& found,
                YoloScratch& scratch);

} // namespace detection

#endif // QUILLMOR_DETECTION_YOLO_OUTPUT_H
