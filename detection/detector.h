// What every detector of the suite is: a picture in, boxes out, each with a
// class name and a score. The counting run, the evaluation and the programs
// work through this interface, so a detector of another kind slots in
// beside the cascade.
//
// A score means the same for every kind of detector: how sure the detector
// is that the box holds one vehicle of its class, from 0 (a guess) to 1
// (certain). Boxes of detectors of different kinds are compared by it when
// they are merged, so each kind maps its own evidence onto that scale (see
// each detector's header).
#ifndef QUILLMOR_DETECTION_DETECTOR_H
#define QUILLMOR_DETECTION_DETECTOR_H

#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace detection {

struct Detection {
  cv::Rect box;        // in the pixels of the picture searched
  std::string label;   // the class, e.g. "cars"
  double score = 0;    // how sure, 0..1; the same scale for every detector
};

// One detector keeps working buffers inside: it searches one picture at a
// time. Make one for each thread that searches.
class Detector {
public:
  virtual ~Detector() = default;
  // Finds what is in `picture` (8-bit, 1 or 3 channels). `found` is
  // overwritten and its memory reused, in an order fixed by the picture
  // alone (top to bottom, then left to right). The library's errors (out
  // of memory among them) pass to the caller.
  virtual void detect(const cv::Mat& picture, std::vector<Detection>& found) = 0;
  // True for a detector that learns from frame to frame (a background
  // model): the run makes one and feeds it every frame in order, instead of
  // one per worker.
  virtual bool sequential() const { return false; }
};

// Makes a ready detector, one per worker thread; throws std::runtime_error
// with a line saying why when it cannot.
using DetectorFactory = std::function<std::unique_ptr<Detector>()>;

} // namespace detection

#endif // QUILLMOR_DETECTION_DETECTOR_H
