// How much work a person has turning the boxes a detector proposed into the
// right ones: each proposal that already fits a true box (intersection over
// union at least 0.5) is kept, one that overlaps a true box less well is
// moved onto it, one that overlaps nothing is removed, and each true box
// left over is added. The sum of the three edits is what proposals save or
// cost: with no proposal at all every true box is an addition.
#ifndef QUILLMOR_TRAINING_BOX_EDITS_H
#define QUILLMOR_TRAINING_BOX_EDITS_H

#include <opencv2/core.hpp>

#include <vector>

namespace training {

// Overlap at which a proposal needs no edit.
constexpr double kKeptOverlap = 0.5;

struct BoxEdits {
  int kept = 0, moved = 0, added = 0, removed = 0;
  int total() const { return moved + added + removed; }
  BoxEdits& operator+=(const BoxEdits& o) {
    kept += o.kept;
    moved += o.moved;
    added += o.added;
    removed += o.removed;
    return *this;
  }
};

// The edits between `proposed` and `truth`. Proposals are paired with true
// boxes best overlap first (each box in at most one pair): first the pairs
// at kKeptOverlap or more (kept), then among the rest any overlap at all
// (moved).
BoxEdits countBoxEdits(const std::vector<cv::Rect>& proposed, const std::vector<cv::Rect>& truth);

} // namespace training

#endif // QUILLMOR_TRAINING_BOX_EDITS_H
