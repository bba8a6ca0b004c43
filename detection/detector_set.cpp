#include "detector_set.h"

#include "cascade_search.h"

#include <algorithm>
#include <numeric>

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
  mergeClasses(all_, order_, kept_);
  sortDetections(all_);
  found.assign(all_.begin(), all_.end());
}

void mergeClasses(std::vector<Detection>& found, std::vector<std::size_t>& order,
                  std::vector<char>& kept) {
  // One class only, as from most detectors on most pictures: nothing to merge.
  if (std::all_of(found.begin(), found.end(),
                  [&](const Detection& d) { return d.label == found.front().label; }))
    return;
  order.resize(found.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return found[a].score > found[b].score;
  });
  kept.assign(found.size(), 0);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Detection& d = found[order[i]];
    bool beaten = false;
    for (std::size_t j = 0; j < i && !beaten; ++j) {
      const Detection& other = found[order[j]];
      beaten = kept[order[j]] && other.label != d.label &&
               boxOverlap(other.box, d.box) >= kClassOverlap;
    }
    kept[order[i]] = !beaten;
  }
  std::size_t n = 0;
  for (std::size_t i = 0; i < found.size(); ++i)
    if (kept[i]) {
      if (n != i)
        found[n] = std::move(found[i]);
      ++n;
    }
  found.resize(n);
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
