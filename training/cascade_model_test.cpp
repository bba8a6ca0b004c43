// The trainer's decision on a window against the detector's: hand-written
// cascades with known answers, and random features on random pictures, each
// run through cv::CascadeClassifier and through our evaluator.
#include "cascade_writer.h"
#include "accepted_windows.h"
#include "cascade_model.h"
#include "cascade_search.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>

namespace {

using training::CascadeModel;
using training::FeatureSet;
using training::FeatureType;
using training::HaarFeature;
using training::Stage;
using training::TreeNode;
using training::WeakTree;

// Writes `model` over `set` and returns the x of every window the detector
// reports at scale 1 (nothing merged), in scan order.
std::vector<int> detectorXs(const CascadeModel& model, const FeatureSet& set, const cv::Mat& grey,
                            cv::Size maxSize = cv::Size()) {
  // The cascade is written to one fixed path in the scratch folder, so each call writes over the
  // file of the call before it, and the classifier loads the model just written.
  training::CascadeParams params;
  params.type = set.type;
  params.size = set.size;
  const std::string path = support::scratchDir() + "/cascade.xml";
  std::string error;
  EXPECT_TRUE(training::writeCascadeFile(path, model, set, params, error)) << error;
  cv::CascadeClassifier classifier;
  std::string problem;  // the cascade check passes every feature the trainer makes
  EXPECT_TRUE(detection::loadCascade(classifier, path, &problem)) << problem;
  std::vector<cv::Rect> hits;
  // Scale step 1.1 and zero neighbours, so nothing is grouped and every accepted window comes
  // back. An empty maxSize sets no upper limit, so a picture with room for a larger scale needs
  // maxSize, or the size check below fails.
  classifier.detectMultiScale(grey, hits, 1.1, 0, 0, cv::Size(), maxSize);
  std::vector<int> xs;
  for (const cv::Rect& r : hits) {
    EXPECT_EQ(r.size(), set.size);
    xs.push_back(r.x);
  }
  // The list is sorted ascending so the comparison with ourXs does not depend on listing order. y
  // is dropped, so two windows at one x in different rows give two equal entries.
  std::sort(xs.begin(), xs.end());
  return xs;
}

std::vector<int> ourXs(const CascadeModel& model, const FeatureSet& set, const cv::Mat& grey) {
  std::vector<int> xs;
  for (const cv::Point& p : training::acceptedWindows(model, set, grey))
    xs.push_back(p.x);
  std::sort(xs.begin(), xs.end());
  return xs;
}

// The node keeps its default children, left 0 and right -1, which treeLeaf turns into leaf 0 and
// leaf 1. So `left` is taken when the feature's value is below `threshold`, and `right` otherwise.
WeakTree stump(int feature, float threshold, float left, float right) {
  WeakTree t;
  TreeNode n;
  n.feature = feature;
  n.threshold = threshold;
  t.nodes.push_back(n);
  t.leaves = {left, right};
  return t;
}

CascadeModel oneStage(const FeatureSet& set, WeakTree tree, float stageThreshold) {
  CascadeModel m;
  m.type = set.type;
  m.size = set.size;
  Stage s;
  s.trees.push_back(std::move(tree));
  s.threshold = stageThreshold;
  m.stages.push_back(s);
  return m;
}

// One feature, left half -1, right half +1, for a 24x24 window.
FeatureSet halvesFeature() {
  FeatureSet set;
  set.size = cv::Size(24, 24);
  HaarFeature f;
  f.rects[0] = cv::Rect(0, 0, 12, 24);
  f.weights[0] = -1;
  f.rects[1] = cv::Rect(12, 0, 12, 24);
  f.weights[1] = 1;
  f.count = 2;
  set.haar.push_back(f);
  return set;
}

cv::Mat twoTone(cv::Size size, int split, int left, int right) {
  cv::Mat m(size, CV_8UC1, cv::Scalar(right));
  m(cv::Rect(0, 0, split, size.height)).setTo(left);
  return m;
}

TEST(CascadeEvaluator, HaarGoldenWindows) {
  const FeatureSet set = halvesFeature();
  // Depth 2: value < 0.5 -> leaf 0 (-1); else value < 1.0 -> leaf 1 (0.3), else leaf 2 (2).
  WeakTree deep;
  TreeNode root, second;
  // The root's left 0 is leaf 0 and its right 1 is node 1, whose sides are leaves 1 and 2. With
  // stage threshold 1, only leaf 2 (2 ≥ 1 - 1e-5) passes, so a window is accepted only when its
  // value is at least 1.0.
  root.left = 0;
  root.right = 1;
  root.threshold = 0.5f;
  second.left = -1;
  second.right = -2;
  second.threshold = 1.0f;
  deep.nodes = {root, second};
  deep.leaves = {-1.f, 0.3f, 2.f};
  struct Case {
    const char* what;
    cv::Mat picture;
    CascadeModel model;
    std::vector<int> xs;
  };
  const cv::Size square(24, 24), wide(48, 24);
  // The margin cases trace stageCut: the cut is 0.5 - 1e-5 = 0.49999, so a right leaf of 0.499995
  // passes and 0.4999 fails. The node thresholds 1.19 and 1.1901 lie just below the black|white
  // window's value and at it.
  const std::vector<Case> cases = {
      {"black|white fires at its one window", twoTone(square, 12, 0, 255),
       oneStage(set, stump(0, 0.5f, -1, 1), 0), {0}},
      {"the mirror picture never fires", twoTone(square, 12, 255, 0),
       oneStage(set, stump(0, 0.5f, -1, 1), 0), {}},
      {"node threshold just below the value fires", twoTone(square, 12, 0, 255),
       oneStage(set, stump(0, 1.19f, -1, 1), 0), {0}},
      {"node threshold at the value goes left", twoTone(square, 12, 0, 255),
       oneStage(set, stump(0, 1.1901f, -1, 1), 0), {}},
      {"an edge in a wide picture: flat ends, stage-0 skip", twoTone(wide, 24, 0, 255),
       oneStage(set, stump(0, 0.5f, -1, 1), 0), {6, 8, 10, 12, 14, 16, 18, 20}},
      {"contrast 15 is flat", twoTone(square, 12, 100, 115),
       oneStage(set, stump(0, 0.5f, -1, 1), 0), {}},
      {"contrast 20 (sigma 10) is flat", twoTone(square, 12, 100, 120),
       oneStage(set, stump(0, 0.5f, -1, 1), 0), {}},
      {"contrast 21 is not", twoTone(square, 12, 100, 121),
       oneStage(set, stump(0, 0.5f, -1, 1), 0), {0}},
      {"a depth-2 tree walks its nodes", twoTone(wide, 24, 0, 255), oneStage(set, deep, 1.f),
       {10, 12, 14}},
      {"a sum just inside the stage margin passes", twoTone(square, 12, 0, 255),
       oneStage(set, stump(0, 0.5f, -1, 0.499995f), 0.5f), {0}},
      {"a sum outside the margin fails", twoTone(square, 12, 0, 255),
       oneStage(set, stump(0, 0.5f, -1, 0.4999f), 0.5f), {}},
  };
  // Both the detector and our evaluator are checked against the written answer, so a failure names
  // the side that departs from it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(detectorXs(c.model, set, c.picture), c.xs);
    EXPECT_EQ(ourXs(c.model, set, c.picture), c.xs);
  }
}

TEST(CascadeEvaluator, LbpGoldenWindows) {
  FeatureSet set;
  set.type = FeatureType::Lbp;
  set.size = cv::Size(6, 6);
  set.lbp.push_back({cv::Rect(0, 0, 2, 2)});
  WeakTree t;
  TreeNode n;
  n.subset[7] = 1; // only code 224 goes left
  t.nodes.push_back(n);
  // The left leaf 1 passes the stage threshold 0 and the right leaf -1 fails it, so only a window
  // whose code is 224 is accepted.
  t.leaves = {1.f, -1.f};
  const CascadeModel model = oneStage(set, t, 0.f);
  // The picture has room for windows above scale 1, which is why the detector call caps the size
  // at 6x6. The patch copied at (24,10) overwrites part of the one at (22,8), so no window at x=22
  // is expected, and x=4 is absent from both lists.
  cv::Mat picture(16, 30, CV_8UC1, cv::Scalar(60));
  cv::Mat patch(6, 6, CV_8UC1, cv::Scalar(60));
  patch.rowRange(0, 2).setTo(200);
  patch(cv::Rect(2, 2, 2, 2)).setTo(150);
  for (cv::Point at : {cv::Point(0, 0), {4, 0}, {10, 0}, {16, 4}, {22, 8}, {24, 10}})
    patch.copyTo(picture(cv::Rect(at, patch.size())));
  // Our scan covers every row; the detector drops the last row of positions.
  EXPECT_EQ(detectorXs(model, set, picture, cv::Size(6, 6)), (std::vector<int>{0, 10, 16}));
  // The extra 24 is the patch at (24,10), on the last row of positions (16 - 6 = 10).
  EXPECT_EQ(ourXs(model, set, picture), (std::vector<int>{0, 10, 16, 24}));
}

// Random features (upright and tilted HAAR, LBP) with thresholds at the
// median of their values: every window decided as the detector decides it.
TEST(CascadeEvaluator, RandomFeaturesDecideAsTheDetector) {
  // A fixed seed gives the same picture and features on every run. With 24 rows for 24x24 windows,
  // only row 0 at scale 1 is scanned.
  cv::RNG rng(5);
  cv::Mat picture(24, 200, CV_8UC1);
  rng.fill(picture, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(picture, picture, cv::Size(5, 5), 1.5);
  for (FeatureType type : {FeatureType::Haar, FeatureType::Lbp}) {
    const FeatureSet set =
        training::makeFeatureSet(type, training::HaarMode::All, cv::Size(24, 24));
    training::Integrals integrals;
    training::computeIntegrals(picture, set, integrals);
    for (int trial = 0; trial < 40; ++trial) {
      // Every other HAAR trial a tilted feature.
      int f = rng.uniform(0, set.count());
      while (type == FeatureType::Haar && trial % 2 == 1 && !set.haar[static_cast<size_t>(f)].tilted)
        f = rng.uniform(0, set.count());
      WeakTree tree;
      TreeNode node;
      node.feature = f;
      if (type == FeatureType::Haar) {
        std::vector<float> values;
        // There are 89 windows, at every second x from 0 to 176. The median, at index 44, becomes
        // the threshold, so that window and every one not below it go right to the +1 leaf and
        // pass.
        for (int x = 0; x + 24 <= picture.cols; x += 2) {
          training::WindowView v;
          training::windowView(integrals, set, {x, 0}, v);
          values.push_back(training::haarValue(set.haar[static_cast<size_t>(f)], v));
        }
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        node.threshold = values[values.size() / 2];
      } else {
        // Each of the 256 codes goes left to the -1 leaf when its random bit is set, and right to
        // +1 otherwise.
        for (int& word : node.subset)
          word = static_cast<int>(rng.next());
      }
      tree.nodes.push_back(node);
      tree.leaves = {-1.f, 1.f};
      const CascadeModel model = oneStage(set, tree, 0.f);
      SCOPED_TRACE("feature " + std::to_string(f) + " of " + training::featureTypeName(type));
      const std::vector<int> ours = ourXs(model, set, picture);
      EXPECT_EQ(detectorXs(model, set, picture), ours);
      // If neither side accepted anything, the two lists would match trivially, so an empty list
      // fails the trial.
      EXPECT_FALSE(ours.empty());
    }
  }
}

} // namespace
