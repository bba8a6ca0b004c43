#include "box_edits.h"

#include "detection_scoring.h"

namespace training {
namespace {

// The boxes of `all` at `indices`, in that order.
std::vector<cv::Rect> leftOver(const std::vector<cv::Rect>& all, const std::vector<int>& indices) {
  std::vector<cv::Rect> rest;
  rest.reserve(indices.size());
  for (int i : indices)
    rest.push_back(all[static_cast<std::size_t>(i)]);
  return rest;
}

} // namespace

BoxEdits countBoxEdits(const std::vector<cv::Rect>& proposed, const std::vector<cv::Rect>& truth) {
  BoxEdits edits;
  const Matching close = matchDetections(truth, proposed, kKeptOverlap);
  edits.kept = static_cast<int>(close.hits.size());
  // Any overlap at all: the smallest positive threshold the matcher takes.
  const Matching near = matchDetections(leftOver(truth, close.missed),
                                        leftOver(proposed, close.falseAlarms), 1e-12);
  edits.moved = static_cast<int>(near.hits.size());
  edits.added = static_cast<int>(near.missed.size());
  edits.removed = static_cast<int>(near.falseAlarms.size());
  return edits;
}

} // namespace training
