/*
 * Runs every member detector on the same picture and pools their boxes in all_. It drops
 * cross-class duplicates with mergeClasses and sorts with sortDetections before copying the result
 * out. All working buffers live in the set and are reused on each call, and the factory builds one
 * fresh member from each factory per call.
 */
#include "detector_set.h"

#include "detections.h"

#include <algorithm>

namespace detection {

DetectorSet::DetectorSet(std::vector<std::unique_ptr<Detector>> members)
    : members_(std::move(members)), memberFound_(members_.size()) {}

bool DetectorSet::sequential() const {
  return std::any_of(members_.begin(), members_.end(),
                     [](const std::unique_ptr<Detector>& d) { return d->sequential(); });
}

void DetectorSet::detect(const cv::Mat& picture, std::vector<Detection>& found) {
  all_.clear();
  for (std::size_t i = 0; i < members_.size(); ++i) {
    members_[i]->detect(picture, memberFound_[i]);
    all_.insert(all_.end(), memberFound_[i].begin(), memberFound_[i].end());
  }
  // The merge comes before the sort, so a tie in score is settled by member order rather than by
  // position.
  mergeClasses(all_, order_, kept_);
  sortDetections(all_);
  found.assign(all_.begin(), all_.end());
}

DetectorFactory detectorSetFactory(std::vector<DetectorFactory> factories) {
  if (factories.size() == 1)
    return factories.front();
  return [factories = std::move(factories)]() -> std::unique_ptr<Detector> {
    std::vector<std::unique_ptr<Detector>> members;
    for (const DetectorFactory& make : factories)
      members.push_back(make());
    return std::make_unique<DetectorSet>(std::move(members));
  };
}

} // namespace detection
