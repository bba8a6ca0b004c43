/*
 * Computes the integrals of `grey` once, then tries a window at every even origin whose view can
 * be built. Each window runs the cascade's stages in order until one scores under its cut, and
 * only origins that pass every stage are kept.
 */
#include "accepted_windows.h"

namespace training {

std::vector<cv::Point> acceptedWindows(const CascadeModel& model, const FeatureSet& set,
                                       const cv::Mat& grey) {
  std::vector<cv::Point> found;
  Integrals integrals;
  computeIntegrals(grey, set, integrals);
  const int lastX = grey.cols - set.size.width, lastY = grey.rows - set.size.height;
  for (int y = 0; y <= lastY; y += 2)
    for (int x = 0; x <= lastX; x += 2) {
      WindowView view;
      if (!windowView(integrals, set, {x, y}, view))
        continue;
      bool accepted = true;
      for (size_t s = 0; s < model.stages.size() && accepted; ++s) {
        if (stageSum(model.stages[s], set, view) < stageCut(model.stages[s].threshold)) {
          accepted = false;
          // A stage-0 rejection adds 2 here and the loop adds 2 more, so after a rejection at x =
          // 4 the next window tried is x = 8.
          if (s == 0)
            x += 2;
        }
      }
      if (accepted)
        found.push_back({x, y});
    }
  return found;
}

} // namespace training
