// What the counter asks of a classifier that tells vehicles apart by their
// look and size (classify/): the class of one box of one frame, and how
// sure it is. The counter takes a few such votes over each track's life
// and gives the track the class with the most weight.
#ifndef QUILLMOR_COUNTING_BOX_CLASSIFIER_H
#define QUILLMOR_COUNTING_BOX_CLASSIFIER_H

#include <opencv2/core.hpp>

#include <string>

namespace counting {

class BoxClassifier {
public:
  virtual ~BoxClassifier() = default;
  // The class of `box` (video pixels) in `frame`, and in `sure` how sure
  // the classifier is (0..1). False when the box cannot be classified (too
  // small once clipped to the frame); `label` and `sure` are then unset.
  virtual bool classify(const cv::Mat& frame, const cv::Rect& box, std::string& label, double& sure) = 0;
};

} // namespace counting

#endif // QUILLMOR_COUNTING_BOX_CLASSIFIER_H
