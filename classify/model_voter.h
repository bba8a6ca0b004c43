// A trained track classifier model as the counter's box classifier: each
// box the counter asks about becomes a feature row (box_features.h) and the
// model's vote, with buffers kept from one box to the next.
#ifndef QUILLMOR_CLASSIFY_MODEL_VOTER_H
#define QUILLMOR_CLASSIFY_MODEL_VOTER_H

#include "box_classifier.h"
#include "box_features.h"
#include "class_model.h"

namespace classify {

// Votes per second of a track that a counting run takes at most: enough for
// a vehicle that is in view for a second to be seen several times, few
// enough that the cost does not grow with the frame rate.
constexpr double kVotesPerSecond = 4;

class ModelVoter : public counting::BoxClassifier {
public:
  // `model` and `calibration` (null unless the model measures in metres)
  // must outlive the voter.
  ModelVoter(const ClassModel& model, const counting::Calibration* calibration);
  bool classify(const cv::Mat& frame, const cv::Rect& box, std::string& label, double& sure) override;

private:
  const ClassModel& model_;
  BoxFeatures features_;
  cv::Mat row_;
};

} // namespace classify

#endif // QUILLMOR_CLASSIFY_MODEL_VOTER_H
