// Several detectors on each picture (a cascade for cars and one for buses,
// say), their boxes merged: where boxes of different classes overlap by an
// intersection over union of at least 0.5, the surer one (higher score)
// stands for the vehicle and the other is dropped. Boxes of one class are
// left as their detector gave them. Scores share one scale for every kind of
// detector (see detector.h), so a network's box and a motion blob are
// weighed alike. The merge itself, mergeClasses in detections.h, is what the
// counter applies to any detector's boxes before tracking too.
#ifndef QUILLMOR_DETECTION_DETECTOR_SET_H
#define QUILLMOR_DETECTION_DETECTOR_SET_H

#include "detector.h"

#include <memory>
#include <vector>

namespace detection {

class DetectorSet : public Detector {
public:
  explicit DetectorSet(std::vector<std::unique_ptr<Detector>> members);

  void detect(const cv::Mat& picture, std::vector<Detection>& found) override;
  // Sequential when any member is: the set is then fed every frame in order.
  bool sequential() const override;

private:
  std::vector<std::unique_ptr<Detector>> members_;
  // Reused between pictures.
  std::vector<std::vector<Detection>> memberFound_;
  std::vector<Detection> all_;
  std::vector<std::size_t> order_;
  std::vector<char> kept_;
};

// Makes a DetectorSet of one detector from each factory; one factory alone
// is returned as it is.
DetectorFactory detectorSetFactory(std::vector<DetectorFactory> factories);

} // namespace detection

#endif // QUILLMOR_DETECTION_DETECTOR_SET_H
