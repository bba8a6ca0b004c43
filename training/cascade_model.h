// A boosted cascade as the detector holds it, and its decision on one
// window, computed with the detector's own rules: the walk through each tree,
// the stage sums in double precision, and the stage threshold with its small
// margin. The trainer measures its hit and false-alarm rates with these, so
// that they are the rates the detector shows.
#ifndef QUILLMOR_TRAINING_CASCADE_MODEL_H
#define QUILLMOR_TRAINING_CASCADE_MODEL_H

#include "feature_set.h"

#include <vector>

namespace training {

// One split of a tree. `left`/`right` > 0 name another node of the same
// tree, <= 0 name leaf -value. HAAR goes left when the feature's value is
// below `threshold`; LBP goes left when the code's bit is set in `subset`.
struct TreeNode {
  int left = 0;
  int right = -1;
  int feature = 0;
  float threshold = 0.f;
  int subset[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

// A regression tree: nodes breadth-first (node 0 the root), then leaves.
struct WeakTree {
  std::vector<TreeNode> nodes;
  std::vector<float> leaves;
};

struct Stage {
  std::vector<WeakTree> trees;
  float threshold = 0.f;
};

// Stages of a cascade over the features of one feature set (indices refer to
// the whole set, not yet renumbered).
struct CascadeModel {
  FeatureType type = FeatureType::Haar;
  HaarMode mode = HaarMode::Basic;
  cv::Size size;
  std::vector<Stage> stages;
};

// The detector's margin: a window fails a stage when its sum is below
// threshold - 1e-5 (both in single precision).
inline double stageCut(float threshold) { return static_cast<double>(threshold - 1e-5f); }

// The leaf a tree sends a window to. The tree must be sound, every child
// after its node and every index inside (trees read back from stage files
// are checked for that), or the walk never ends.
inline int treeLeaf(const WeakTree& tree, const FeatureSet& set, const WindowView& view) {
  int idx = 0;
  do {
    const TreeNode& node = tree.nodes[static_cast<size_t>(idx)];
    bool left;
    if (set.type == FeatureType::Haar) {
      left = haarValue(set.haar[static_cast<size_t>(node.feature)], view) < node.threshold;
    } else {
      const int code = lbpCode(set.lbp[static_cast<size_t>(node.feature)], view);
      left = (node.subset[code >> 5] & (1 << (code & 31))) != 0;
    }
    idx = left ? node.left : node.right;
  } while (idx > 0);
  return -idx;
}

// Sum of a stage's leaves on a window, added in double as the detector does.
inline double stageSum(const Stage& stage, const FeatureSet& set, const WindowView& view) {
  double sum = 0.;
  for (const WeakTree& tree : stage.trees)
    sum += tree.leaves[static_cast<size_t>(treeLeaf(tree, set, view))];
  return sum;
}

// Whether every stage accepts the window (the view must not be flat: the
// detector rejects flat HAAR windows before any stage).
inline bool cascadeAccepts(const CascadeModel& model, const FeatureSet& set,
                           const WindowView& view, int stages = -1) {
  const int n = stages < 0 ? static_cast<int>(model.stages.size()) : stages;
  for (int s = 0; s < n; ++s) {
    const Stage& stage = model.stages[static_cast<size_t>(s)];
    if (stageSum(stage, set, view) < stageCut(stage.threshold))
      return false;
  }
  return true;
}

} // namespace training

#endif // QUILLMOR_TRAINING_CASCADE_MODEL_H
