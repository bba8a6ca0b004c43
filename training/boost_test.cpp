// The split search against brute force: the first stump of a stage equals
// the best cut over every feature and every gap between sample values, and
// the LBP subset equals the best over every subset of the categories seen.
#include "boost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace {

using training::FeatureSet;
using training::FeatureType;

double gentleScore(double lp, double ln, double rp, double rn) {
  return (lp - ln) * (lp - ln) / (lp + ln) + (rp - rn) * (rp - rn) / (rp + rn);
}

// `count` random windows of the set's size, the first `positives` of them
// changed by `mark` (not always enough to tell them apart).
void addRandomSamples(training::SampleSet& samples, int count, int positives, cv::RNG& rng,
                      const std::function<void(cv::Mat&, cv::RNG&)>& mark) {
  const cv::Size size = samples.features().size;
  for (int k = 0; k < count; ++k) {
    cv::Mat s(size, CV_8UC1);
    rng.fill(s, cv::RNG::UNIFORM, 0, 256);
    if (k < positives)
      mark(s, rng);
    ASSERT_TRUE(samples.add(s, k < positives));
  }
}

TEST(StumpSearch, EqualsBruteForceOnSmallData) {
  const FeatureSet set =
      training::makeFeatureSet(FeatureType::Haar, training::HaarMode::Basic, cv::Size(8, 8));
  training::SampleSet samples(set);
  cv::RNG rng(17);
  // Positives: a brighter right half.
  ASSERT_NO_FATAL_FAILURE(addRandomSamples(
      samples, 150, 60, rng, [](cv::Mat& s, cv::RNG& r) { s.colRange(4, 8) += r.uniform(0, 60); }));
  const int n = samples.count();
  // Brute force: every feature, every midpoint between distinct values.
  double best = -1.;
  for (int f = 0; f < set.count(); ++f) {
    std::vector<std::pair<float, int>> v;
    for (int i = 0; i < n; ++i)
      v.push_back({training::haarValue(set.haar[static_cast<size_t>(f)], samples.view(i)), i});
    std::sort(v.begin(), v.end());
    double lp = 0., ln = 0., tp = 60. / n, tn = 90. / n;
    for (int k = 0; k + 1 < n; ++k) {
      (v[static_cast<size_t>(k)].second < 60 ? lp : ln) += 1. / n;
      if (v[static_cast<size_t>(k)].first == v[static_cast<size_t>(k) + 1].first)
        continue;
      best = std::max(best, gentleScore(lp, ln, tp - lp, tn - ln));
    }
  }
  training::BoostParams params;
  params.maxWeakCount = 1;
  params.weightTrimRate = 1.;
  const training::StageResult result = training::trainStage(samples, params);
  ASSERT_EQ(result.stage.trees.size(), 1u);
  const training::WeakTree& tree = result.stage.trees[0];
  ASSERT_EQ(tree.nodes.size(), 1u);
  const training::TreeNode& node = tree.nodes[0];
  double lp = 0., ln = 0., rp = 0., rn = 0.;
  for (int i = 0; i < n; ++i) {
    const bool left =
        training::haarValue(set.haar[static_cast<size_t>(node.feature)], samples.view(i)) <
        node.threshold;
    (left ? (i < 60 ? lp : ln) : (i < 60 ? rp : rn)) += 1. / n;
  }
  EXPECT_NEAR(gentleScore(lp, ln, rp, rn), best, 1e-12);
  EXPECT_NEAR(tree.leaves[0], (lp - ln) / (lp + ln), 1e-6);
  EXPECT_NEAR(tree.leaves[1], (rp - rn) / (rp + rn), 1e-6);
}

TEST(StumpSearch, LbpSubsetEqualsBestOfAllSubsets) {
  cv::RNG rng(9);
  for (int trial = 0; trial < 20; ++trial) {
    double pos[256] = {}, neg[256] = {};
    std::vector<int> seen;
    while (seen.size() < 7) {
      const int c = rng.uniform(0, 256);
      if (std::find(seen.begin(), seen.end(), c) == seen.end())
        seen.push_back(c);
    }
    for (int c : seen) {
      pos[c] = rng.uniform(0., 1.);
      neg[c] = rng.uniform(0., 1.);
    }
    double best = -1.;
    for (int mask = 1; mask + 1 < (1 << seen.size()); ++mask) {
      double lp = 0., ln = 0., rp = 0., rn = 0.;
      for (size_t k = 0; k < seen.size(); ++k)
        ((mask >> k) & 1 ? lp : rp) += pos[seen[k]], ((mask >> k) & 1 ? ln : rn) += neg[seen[k]];
      best = std::max(best, gentleScore(lp, ln, rp, rn));
    }
    int subset[8];
    const double score = training::bestLbpSubset(pos, neg, subset);
    EXPECT_NEAR(score, best, 1e-12);
    double lp = 0., ln = 0., rp = 0., rn = 0.;
    for (int c : seen) {
      const bool left = (subset[c >> 5] >> (c & 31)) & 1;
      (left ? lp : rp) += pos[c];
      (left ? ln : rn) += neg[c];
    }
    EXPECT_NEAR(gentleScore(lp, ln, rp, rn), best, 1e-12);
    // The left side is the more negative one.
    EXPECT_LE((lp - ln) / (lp + ln), (rp - rn) / (rp + rn));
  }
}

TEST(StumpSearch, LbpSplitEqualsBestOverEveryFeature) {
  // 12x9 windows and 45 samples (not a whole number of the table's blocks
  // of 16), uneven weights, room in the table for half the features (the
  // others computed for each search): the split found equals the best over
  // every feature's codes computed one window at a time.
  const FeatureSet set =
      training::makeFeatureSet(FeatureType::Lbp, training::HaarMode::Basic, cv::Size(12, 9));
  training::SampleSet samples(set);
  cv::RNG rng(23);
  // Positives: a darker middle.
  ASSERT_NO_FATAL_FAILURE(addRandomSamples(
      samples, 45, 15, rng, [](cv::Mat& s, cv::RNG& r) { s.rowRange(3, 6) -= r.uniform(0, 90); }));
  const int n = samples.count();
  std::vector<double> weights;
  std::vector<int> pos, neg;
  for (int i = 0; i < n; ++i) {
    weights.push_back(rng.uniform(0.2, 1.));
    (i < 15 ? pos : neg).push_back(i);
  }
  training::FeatureTable table;
  table.build(samples, static_cast<size_t>(n) * (set.count() / 2));
  ASSERT_EQ(table.stored(), set.count() / 2);
  std::vector<float> scratchValues;
  std::vector<std::uint8_t> scratchBins;
  training::Split best;
  for (int f = 0; f < set.count(); ++f) {
    const std::uint8_t* bins = table.bins(f, scratchValues, scratchBins);
    double hp[256] = {}, hn[256] = {};
    for (int i = 0; i < n; ++i) {
      const int code = training::lbpCode(set.lbp[static_cast<size_t>(f)], samples.view(i));
      ASSERT_EQ(bins[i], code) << "feature " << f << ", sample " << i;
      (i < 15 ? hp : hn)[code] += weights[static_cast<size_t>(i)];
    }
    training::Split s;
    s.score = training::bestLbpSubset(hp, hn, s.subset);
    if (s.score > best.score) {
      s.feature = f;
      best = s;
    }
  }
  const training::Split found = training::findSplit(table, samples, weights, pos, neg);
  ASSERT_GE(best.feature, 0);
  EXPECT_EQ(found.feature, best.feature);
  EXPECT_EQ(found.score, best.score);
  EXPECT_TRUE(std::equal(found.subset, found.subset + 8, best.subset));
}

} // namespace
