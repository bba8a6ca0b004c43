/*
 * Makes the box's feature row with the model's own settings and turns the predicted index into its
 * class name; returns false when the box is too small.
 */
#include "model_voter.h"

namespace classify {

ModelVoter::ModelVoter(const ClassModel& model, const counting::Calibration* calibration)
    : model_(model), features_(model.settings(), calibration) {}

bool ModelVoter::classify(const cv::Mat& frame, const cv::Rect& box, std::string& label, double& sure) {
  if (!features_.compute(frame, box, row_))
    return false;
  label = model_.classes()[static_cast<std::size_t>(model_.predict(row_, sure))];
  return true;
}

} // namespace classify
