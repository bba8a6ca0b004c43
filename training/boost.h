// One stage of a cascade, trained by Gentle AdaBoost over regression trees
// (stumps at depth 1) on a set of positive and negative windows.
//
// Feature values are computed once per stage and binned per feature into 8-bit
// bins (LBP codes are their own bins); a split is searched with
// weighted histograms over those bins, and a HAAR threshold is then placed
// exactly, half-way between the real values on either side of the chosen bin
// edge, so that the tree decides every training window as the detector will.
// The table of bins is kept for as many features as the memory budget holds;
// the others are computed again for every search. The search runs over
// chunks of features in parallel and reduces them in feature order, so the
// result is the same for any number of threads.
#ifndef QUILLMOR_TRAINING_BOOST_H
#define QUILLMOR_TRAINING_BOOST_H

#include "cascade_model.h"
#include "feature_set.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace training {

// The windows of one stage: positives first, then negatives, each kept as
// its integral pictures.
class SampleSet {
public:
  explicit SampleSet(const FeatureSet& set);

  void clear();
  void reserve(int count);
  // Adds one window (8-bit grey of the set's size). Returns false, and adds
  // nothing, when the detector would reject it as flat (HAAR).
  bool add(const cv::Mat& grey, bool positive);
  // Adds a window by its view into another integral (same checks done).
  void addView(const WindowView& view, bool positive);

  int count() const { return count_; }
  int positives() const { return positives_; }
  bool positive(int i) const { return labels_[static_cast<size_t>(i)] > 0; }
  WindowView view(int i) const;
  const FeatureSet& features() const { return set_; }
  // Sample i's integral starts at data + i * cells(), rows width + 1 apart.
  size_t cells() const { return static_cast<size_t>(cells_); }
  const int* sumData() const { return sums_.data(); }
  const int* tiltedData() const { return tilted_.data(); }
  const float* invNormData() const { return invNorm_.data(); }

private:
  const FeatureSet& set_;
  int stride_ = 0, cells_ = 0;
  int count_ = 0, positives_ = 0;
  std::vector<int> sums_, tilted_;
  std::vector<float> invNorm_;
  std::vector<signed char> labels_;
  Integrals scratch_;
};

struct BoostParams {
  double minHitRate = 0.995;
  double maxFalseAlarmRate = 0.5;
  double weightTrimRate = 0.95;
  int maxDepth = 1;
  int maxWeakCount = 100;
  // Bytes the table of binned values may take.
  size_t tableBytes = size_t(1) << 30;
};

struct StageResult {
  Stage stage;
  double hitRate = 0.;
  double falseAlarmRate = 0.;
};

// Bins of one feature's values over all samples: monotone in the value (so
// equal values share a bin and a cut between bins is a cut between values),
// spread evenly between robust ends of the feature's range. Up to 256
// samples, every distinct value has a bin of its own.
void binValues(const float* values, int count, std::uint8_t* bins);

// Best split of one feature's histograms (bins 0-255, weights of positives
// `pos` and negatives `neg`) by the Gentle AdaBoost criterion. HAAR: bins <=
// `cut` go left. LBP: the categories with bit set in `subset` go left.
// Returns the score (sum over sides of (sum w*y)^2 / sum w), or -1 when no
// split separates anything. The LBP search also returns -1, early, when no
// split can score more than `beat`.
double bestHaarCut(const double* pos, const double* neg, int& cut);
double bestLbpSubset(const double* pos, const double* neg, int subset[8], double beat = -1.);

// Bins of every feature over one sample set, precomputed where memory allows.
class FeatureTable {
public:
  // Features a table of `samples` windows keeps within `budget` bytes.
  static int storedFeatures(int features, int samples, size_t budget);
  // Computes the table for `samples` with at most `budget` bytes.
  void build(const SampleSet& samples, size_t budget);
  int stored() const { return stored_; }
  // Bins of feature `f` for every sample: the stored row, or computed into
  // `scratchBins` (using `scratchValues`, both sample count long).
  const std::uint8_t* bins(int f, std::vector<float>& scratchValues,
                           std::vector<std::uint8_t>& scratchBins) const;
  // Real values of feature `f` for every sample.
  void values(int f, float* out) const;

private:
  const SampleSet* samples_ = nullptr;
  int stored_ = 0;
  std::vector<std::uint8_t> table_;
};

// A split of one tree node: the feature, and for HAAR the last bin that goes
// left, for LBP the categories that go left.
struct Split {
  double score = -1.;
  int feature = -1;
  int cut = 0;
  int subset[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

// The best split of the samples `pos` and `neg` (indices into the table's
// samples, weighted by `weights`) over every feature; feature -1 when none
// separates anything. Features are searched in parallel chunks and reduced
// in feature order (ties to the lower index), so the result never depends on
// the number of threads.
Split findSplit(const FeatureTable& table, const SampleSet& samples,
                const std::vector<double>& weights, const std::vector<int>& pos,
                const std::vector<int>& neg);

// Called after each weak classifier with its number, the stage's
// false-alarm rate so far.
using StageProgress = std::function<void(int weak, double falseAlarmRate)>;

// Trains one stage on `samples` (which must hold positives and negatives).
StageResult trainStage(const SampleSet& samples, const BoostParams& params,
                       const StageProgress& progress = {});

} // namespace training

#endif // QUILLMOR_TRAINING_BOOST_H
