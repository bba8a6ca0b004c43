/*
 * Puts detections in an order set by their boxes and drops duplicates across classes.
 * sortDetections orders by position, size and label, and puts the higher score first among
 * otherwise equal entries. mergeClasses ranks indices by score in the caller's `order` buffer,
 * marks the survivors in `kept`, then packs `found` in place so the survivors keep their original
 * order. Both functions only reorder or drop entries and never add any.
 */
#include "detections.h"

#include "cascade_search.h"

#include <algorithm>
#include <numeric>
#include <tuple>

namespace detection {

void sortDetections(std::vector<Detection>& found) {
  std::sort(found.begin(), found.end(), [](const Detection& a, const Detection& b) {
    // a.score and b.score are swapped between the two tuples, so among boxes and labels that are
    // equal the higher score sorts first.
    return std::tie(a.box.y, a.box.x, a.box.height, a.box.width, a.label, b.score) <
           std::tie(b.box.y, b.box.x, b.box.height, b.box.width, b.label, a.score);
  });
}

void mergeClasses(std::vector<Detection>& found, std::vector<std::size_t>& order,
                  std::vector<char>& kept) {
  // One class only, as from most detectors on most pictures: nothing to merge.
  if (std::all_of(found.begin(), found.end(),
                  [&](const Detection& d) { return d.label == found.front().label; }))
    return;
  // Indices are ranked instead of the detections themselves, so `found` keeps its order for the
  // packing step below.
  order.resize(found.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The sort is stable, so equal scores keep the order given; in a DetectorSet that is the order
  // of its members.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return found[a].score > found[b].score;
  });
  kept.assign(found.size(), 0);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Detection& d = found[order[i]];
    bool beaten = false;
    // A box can be beaten only by an earlier, surer box that is kept and has another label;
    // overlaps within one class never count.
    for (std::size_t j = 0; j < i && !beaten; ++j) {
      const Detection& other = found[order[j]];
      beaten = kept[order[j]] && other.label != d.label &&
               boxOverlap(other.box, d.box) >= kClassOverlap;
    }
    kept[order[i]] = !beaten;
  }
  // Survivors slide down in index order, and a survivor already in its place is not moved onto
  // itself.
  std::size_t n = 0;
  for (std::size_t i = 0; i < found.size(); ++i)
    if (kept[i]) {
      if (n != i)
        found[n] = std::move(found[i]);
      ++n;
    }
  found.resize(n);
}

} // namespace detection
