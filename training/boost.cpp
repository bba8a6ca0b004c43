#include "boost.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

namespace training {

// ---------------------------------------------------------------- samples

SampleSet::SampleSet(const FeatureSet& set) : set_(set) {
  stride_ = set.size.width + 1;
  cells_ = stride_ * (set.size.height + 1);
}

void SampleSet::clear() {
  count_ = positives_ = 0;
  sums_.clear();
  tilted_.clear();
  invNorm_.clear();
  labels_.clear();
}

void SampleSet::reserve(int count) {
  sums_.reserve(static_cast<size_t>(count) * cells_);
  if (set_.type == FeatureType::Haar && set_.mode == HaarMode::All)
    tilted_.reserve(static_cast<size_t>(count) * cells_);
  invNorm_.reserve(static_cast<size_t>(count));
  labels_.reserve(static_cast<size_t>(count));
}

bool SampleSet::add(const cv::Mat& grey, bool positive) {
  computeIntegrals(grey, set_, scratch_);
  WindowView v;
  if (!windowView(scratch_, set_, {0, 0}, v))
    return false;
  addView(v, positive);
  return true;
}

void SampleSet::addView(const WindowView& v, bool positive) {
  // Positives stay in front of the negatives.
  CV_Assert(positive ? positives_ == count_ : true);
  for (int y = 0; y <= set_.size.height; ++y)
    sums_.insert(sums_.end(), v.sum + y * v.stride, v.sum + y * v.stride + stride_);
  if (v.tilted)
    for (int y = 0; y <= set_.size.height; ++y)
      tilted_.insert(tilted_.end(), v.tilted + y * v.stride, v.tilted + y * v.stride + stride_);
  invNorm_.push_back(v.invNorm);
  labels_.push_back(positive ? 1 : -1);
  ++count_;
  if (positive)
    ++positives_;
}

WindowView SampleSet::view(int i) const {
  WindowView v;
  v.sum = sums_.data() + static_cast<size_t>(i) * cells_;
  v.tilted = tilted_.empty() ? nullptr : tilted_.data() + static_cast<size_t>(i) * cells_;
  v.stride = stride_;
  v.invNorm = invNorm_[static_cast<size_t>(i)];
  return v;
}

// ---------------------------------------------------------------- binning

namespace {

constexpr int kSubsample = 256;

// The bin range of one feature: its values between about the 1st and the
// 99th percentile of a fixed subsample spread evenly over bins 1-254; the
// tails below and above take bins 0 and 255.
struct BinRange {
  float lo, hi, scale;
};

BinRange binRange(const float* values, int count) {
  float sub[kSubsample];
  const int m = std::min(count, kSubsample);
  for (int k = 0; k < m; ++k)
    sub[k] = values[static_cast<long>(k) * count / m];
  const int a = m / 100, b = m - 1 - m / 100;
  std::nth_element(sub, sub + a, sub + m);
  const float lo = sub[a];
  std::nth_element(sub + a, sub + b, sub + m);
  const float hi = sub[b];
  const float scale = hi > lo ? 253.99f / (hi - lo) : 0.f;
  return {lo, hi, scale};
}

inline std::uint8_t binOf(const BinRange& r, float v) {
  if (v < r.lo)
    return 0;
  if (v > r.hi)
    return 255;
  return static_cast<std::uint8_t>(1 + std::min(253, static_cast<int>((v - r.lo) * r.scale)));
}

} // namespace

void binValues(const float* values, int count, std::uint8_t* bins) {
  if (count <= 256) {
    // Few samples: each distinct value its own bin, by rank.
    float sorted[256];
    std::copy(values, values + count, sorted);
    std::sort(sorted, sorted + count);
    const int distinct = static_cast<int>(std::unique(sorted, sorted + count) - sorted);
    for (int i = 0; i < count; ++i)
      bins[i] = static_cast<std::uint8_t>(std::lower_bound(sorted, sorted + distinct, values[i]) -
                                          sorted);
    return;
  }
  const BinRange r = binRange(values, count);
  for (int i = 0; i < count; ++i)
    bins[i] = binOf(r, values[i]);
}

// ---------------------------------------------------------------- table

namespace {

constexpr int kChunk = 64;       // features per parallel work item
constexpr int kSampleBlock = 8;  // samples whose integrals stay in the first-level cache together

// A HAAR feature as integral offsets for the samples' fixed row stride.
struct CompiledHaar {
  int off[3][4];
  float weight[3];
  int count;
  bool tilted;
};

CompiledHaar compile(const HaarFeature& f, int stride) {
  CompiledHaar c{};
  c.count = f.count;
  c.tilted = f.tilted;
  for (int k = 0; k < f.count; ++k) {
    const cv::Rect& r = f.rects[k];
    c.weight[k] = f.weights[k];
    if (f.tilted) {
      c.off[k][0] = r.y * stride + r.x;
      c.off[k][1] = (r.y + r.height) * stride + r.x - r.height;
      c.off[k][2] = (r.y + r.width) * stride + r.x + r.width;
      c.off[k][3] = (r.y + r.width + r.height) * stride + r.x + r.width - r.height;
    } else {
      c.off[k][0] = r.y * stride + r.x;
      c.off[k][1] = r.y * stride + r.x + r.width;
      c.off[k][2] = (r.y + r.height) * stride + r.x;
      c.off[k][3] = (r.y + r.height) * stride + r.x + r.width;
    }
  }
  return c;
}

// Values of one compiled feature for samples [i0, i1); the same operations,
// in the same order, as haarValue().
template <int K>
void haarRow(const CompiledHaar& c, const int* base, size_t cells, const float* invNorm, int i0,
             int i1, float* row) {
  for (int i = i0; i < i1; ++i) {
    const int* s = base + static_cast<size_t>(i) * cells;
    float total = 0.f;
    for (int k = 0; k < K; ++k)
      total += c.weight[k] *
               static_cast<float>(s[c.off[k][0]] - s[c.off[k][1]] - s[c.off[k][2]] + s[c.off[k][3]]);
    row[i] = total * invNorm[i];
  }
}

// Values of features [f0, f1) for every sample into `out` (feature-major),
// a block of samples at a time so that their integrals stay in cache.
void featureValues(const SampleSet& samples, int f0, int f1, float* out) {
  const FeatureSet& set = samples.features();
  const int n = samples.count();
  const size_t cells = samples.cells();
  const int stride = set.size.width + 1;
  CompiledHaar compiled[kChunk];
  CV_DbgAssert(f1 - f0 <= kChunk);
  if (set.type == FeatureType::Haar)
    for (int f = f0; f < f1; ++f)
      compiled[f - f0] = compile(set.haar[static_cast<size_t>(f)], stride);
  for (int i0 = 0; i0 < n; i0 += kSampleBlock) {
    const int i1 = std::min(n, i0 + kSampleBlock);
    for (int f = f0; f < f1; ++f) {
      float* row = out + static_cast<size_t>(f - f0) * n;
      if (set.type == FeatureType::Haar) {
        const CompiledHaar& c = compiled[f - f0];
        const int* base = c.tilted ? samples.tiltedData() : samples.sumData();
        if (c.count == 2)
          haarRow<2>(c, base, cells, samples.invNormData(), i0, i1, row);
        else
          haarRow<3>(c, base, cells, samples.invNormData(), i0, i1, row);
      } else {
        const LbpFeature& feature = set.lbp[static_cast<size_t>(f)];
        for (int i = i0; i < i1; ++i)
          row[i] = static_cast<float>(lbpCode(feature, samples.view(i)));
      }
    }
  }
}

void binRow(FeatureType type, const float* values, int n, std::uint8_t* bins) {
  if (type == FeatureType::Lbp) {
    for (int i = 0; i < n; ++i)
      bins[i] = static_cast<std::uint8_t>(values[i]);
  } else {
    binValues(values, n, bins);
  }
}

// LBP codes for the table, 16 samples at a time: the samples' integrals are
// interleaved so that each corner of a feature's grid is one run of 16 ints,
// and the 16 codes come out of one loop the compiler turns into vector code.
constexpr int kLanes = 16;

// Sample i's integral cell c goes to lanes[((i / 16) * cells + c) * 16 + i % 16].
void interleave(const SampleSet& samples, std::vector<int>& lanes) {
  const int n = samples.count();
  const size_t cells = samples.cells();
  const int blocks = (n + kLanes - 1) / kLanes;
  lanes.assign(static_cast<size_t>(blocks) * cells * kLanes, 0);
  for (int i = 0; i < n; ++i) {
    const int* from = samples.sumData() + static_cast<size_t>(i) * cells;
    int* to = lanes.data() + static_cast<size_t>(i / kLanes) * cells * kLanes + i % kLanes;
    for (size_t c = 0; c < cells; ++c)
      to[c * kLanes] = from[c];
  }
}

// The 16 corners of a feature's 3x3 grid as offsets into an interleaved
// block, row by row.
struct CompiledLbp {
  int corner[16];
};

CompiledLbp compile(const LbpFeature& f, int stride) {
  CompiledLbp c{};
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      c.corner[j * 4 + i] =
          ((f.block.y + j * f.block.height) * stride + f.block.x + i * f.block.width) * kLanes;
  return c;
}

// Codes of one feature for the 16 samples of an interleaved block, the same
// comparisons as lbpCode().
void lbpCodes(const CompiledLbp& f, const int* __restrict block, std::uint8_t* __restrict out) {
  const int* __restrict p[16];
  for (int k = 0; k < 16; ++k)
    p[k] = block + f.corner[k];
  for (int l = 0; l < kLanes; ++l) {
    // Differences along each row of corners (r<row><gap>), then down: block
    // (j, i) is row j + 1's difference i less row j's.
    const int r00 = p[1][l] - p[0][l], r01 = p[2][l] - p[1][l], r02 = p[3][l] - p[2][l];
    const int r10 = p[5][l] - p[4][l], r11 = p[6][l] - p[5][l], r12 = p[7][l] - p[6][l];
    const int r20 = p[9][l] - p[8][l], r21 = p[10][l] - p[9][l], r22 = p[11][l] - p[10][l];
    const int r30 = p[13][l] - p[12][l], r31 = p[14][l] - p[13][l], r32 = p[15][l] - p[14][l];
    const int centre = r21 - r11;
    out[l] = static_cast<std::uint8_t>(
        ((r10 - r00 >= centre) << 7) | ((r11 - r01 >= centre) << 6) |
        ((r12 - r02 >= centre) << 5) | ((r22 - r12 >= centre) << 4) |
        ((r32 - r22 >= centre) << 3) | ((r31 - r21 >= centre) << 2) |
        ((r30 - r20 >= centre) << 1) | (r20 - r10 >= centre));
  }
}

} // namespace

int FeatureTable::storedFeatures(int features, int samples, size_t budget) {
  return samples > 0 ? static_cast<int>(std::min<size_t>(static_cast<size_t>(features),
                                                         budget / static_cast<size_t>(samples)))
                     : 0;
}

void FeatureTable::build(const SampleSet& samples, size_t budget) {
  samples_ = &samples;
  const int n = samples.count();
  stored_ = storedFeatures(samples.features().count(), n, budget);
  table_.assign(static_cast<size_t>(stored_) * n, 0);
  const int chunks = (stored_ + kChunk - 1) / kChunk;
  const FeatureType type = samples.features().type;
  if (type == FeatureType::Lbp) {
    std::vector<int> lanes;
    interleave(samples, lanes);
    const size_t blockInts = samples.cells() * kLanes;
    const int stride = samples.features().size.width + 1;
    cv::parallel_for_(cv::Range(0, chunks), [&](const cv::Range& r) {
      CompiledLbp compiled[kChunk];
      std::uint8_t codes[kLanes];
      for (int c = r.start; c < r.end; ++c) {
        const int f0 = c * kChunk, f1 = std::min(stored_, f0 + kChunk);
        for (int f = f0; f < f1; ++f)
          compiled[f - f0] = compile(samples.features().lbp[static_cast<size_t>(f)], stride);
        for (int i0 = 0; i0 < n; i0 += kLanes) {
          const int* block = lanes.data() + static_cast<size_t>(i0 / kLanes) * blockInts;
          const int count = std::min(kLanes, n - i0);
          for (int f = f0; f < f1; ++f) {
            lbpCodes(compiled[f - f0], block, codes);
            std::copy(codes, codes + count, table_.data() + static_cast<size_t>(f) * n + i0);
          }
        }
      }
    }, chunks);
    return;
  }
  cv::parallel_for_(cv::Range(0, chunks), [&](const cv::Range& r) {
    std::vector<float> values(static_cast<size_t>(kChunk) * n);
    for (int c = r.start; c < r.end; ++c) {
      const int f0 = c * kChunk, f1 = std::min(stored_, f0 + kChunk);
      featureValues(samples, f0, f1, values.data());
      for (int f = f0; f < f1; ++f)
        binRow(type, values.data() + static_cast<size_t>(f - f0) * n, n,
               table_.data() + static_cast<size_t>(f) * n);
    }
  }, chunks);
}

const std::uint8_t* FeatureTable::bins(int f, std::vector<float>& scratchValues,
                                       std::vector<std::uint8_t>& scratchBins) const {
  const int n = samples_->count();
  if (f < stored_)
    return table_.data() + static_cast<size_t>(f) * n;
  scratchValues.resize(static_cast<size_t>(n));
  scratchBins.resize(static_cast<size_t>(n));
  featureValues(*samples_, f, f + 1, scratchValues.data());
  binRow(samples_->features().type, scratchValues.data(), n, scratchBins.data());
  return scratchBins.data();
}

void FeatureTable::values(int f, float* out) const { featureValues(*samples_, f, f + 1, out); }

// ---------------------------------------------------------------- splits

namespace {

// How well a split separates the weights: the sum over its two sides of
// (positive - negative)^2 / (positive + negative), which the regression
// leaves' squared error falls by; negative when a side is empty.
double splitScore(double leftPos, double leftNeg, double rightPos, double rightNeg) {
  const double l = leftPos + leftNeg, r = rightPos + rightNeg;
  if (l <= 0. || r <= 0.)
    return -1.;
  return (leftPos - leftNeg) * (leftPos - leftNeg) / l +
         (rightPos - rightNeg) * (rightPos - rightNeg) / r;
}

// The best of the splits met while the left side grows one bin or category
// at a time, in a given order.
class SplitSweep {
public:
  SplitSweep(double totalPos, double totalNeg) : totalPos_(totalPos), totalNeg_(totalNeg) {}
  void add(double pos, double neg) {
    leftPos_ += pos;
    leftNeg_ += neg;
  }
  // True when the split as it stands scores better than every one before.
  bool improves() {
    const double score = splitScore(leftPos_, leftNeg_, totalPos_ - leftPos_, totalNeg_ - leftNeg_);
    if (score < 0. || score <= best_)
      return false;
    best_ = score;
    return true;
  }
  double best() const { return best_; }

private:
  double totalPos_, totalNeg_, leftPos_ = 0., leftNeg_ = 0., best_ = -1.;
};

} // namespace

double bestHaarCut(const double* pos, const double* neg, int& cut) {
  double totalPos = 0., totalNeg = 0.;
  int last = -1;
  for (int b = 0; b < 256; ++b) {
    totalPos += pos[b];
    totalNeg += neg[b];
    if (pos[b] + neg[b] > 0.)
      last = b;
  }
  SplitSweep sweep(totalPos, totalNeg);
  for (int b = 0; b < last; ++b) {
    sweep.add(pos[b], neg[b]);
    if (pos[b] + neg[b] > 0. && sweep.improves())
      cut = b;
  }
  return sweep.best();
}

double bestLbpSubset(const double* pos, const double* neg, int subset[8], double beat) {
  // The categories in order of their leaf value (pos - neg) / (pos + neg),
  // empty ones counting 0, ties by category. Only the categories with a
  // value other than 0 need sorting: those with 0, the empty ones among
  // them, sit between the two sorted runs in their own order.
  int order[256];
  double key[256];
  double totalPos = 0., totalNeg = 0., bound = 0.;
  int nonEmpty = 0, below = 0, above = 0;
  std::pair<double, int> lows[256], highs[256]; // (value, category)
  for (int k = 0; k < 256; ++k) {
    const double w = pos[k] + neg[k];
    key[k] = w > 0. ? (pos[k] - neg[k]) / w : 0.;
    bound += key[k] * (pos[k] - neg[k]);
    totalPos += pos[k];
    totalNeg += neg[k];
    nonEmpty += w > 0.;
    if (key[k] < 0.)
      lows[below++] = {key[k], k};
    else if (key[k] > 0.)
      highs[above++] = {key[k], k};
  }
  if (nonEmpty < 2)
    return -1.;
  // No split scores more than every category on a side of its own, since
  // (a + b)^2 / (c + d) <= a^2 / c + b^2 / d: when even that cannot beat
  // `beat` the order is not needed. The margin, far above the rounding of
  // either sum, keeps the skip exact.
  if (bound + 1e-9 * (totalPos + totalNeg) < beat)
    return -1.;
  std::sort(lows, lows + below);
  std::sort(highs, highs + above);
  int n = 0;
  for (int k = 0; k < below; ++k)
    order[n++] = lows[k].second;
  for (int k = 0; k < 256; ++k)
    if (key[k] == 0.)
      order[n++] = k;
  for (int k = 0; k < above; ++k)
    order[n++] = highs[k].second;
  SplitSweep sweep(totalPos, totalNeg);
  int bestCount = 0, leftNonEmpty = 0;
  for (int k = 0; k < 255; ++k) {
    const int c = order[k];
    sweep.add(pos[c], neg[c]);
    if (pos[c] + neg[c] > 0.)
      ++leftNonEmpty;
    if (leftNonEmpty > 0 && leftNonEmpty < nonEmpty && sweep.improves())
      bestCount = k + 1;
  }
  std::fill(subset, subset + 8, 0);
  for (int k = 0; k < bestCount; ++k)
    subset[order[k] >> 5] |= static_cast<int>(1u << (order[k] & 31));
  return sweep.best();
}

namespace {

// Weighted histogram of `bins` over the samples `which`. Alternate samples
// go to two histograms, so that a run of samples in one bin does not wait on
// its own additions; the two are added in a fixed order.
void histogram(const std::uint8_t* bins, const double* weights, const std::vector<int>& which,
               double* out, double* partial) {
  std::fill(out, out + 256, 0.);
  std::fill(partial, partial + 256, 0.);
  const int* idx = which.data();
  const size_t n = which.size();
  size_t k = 0;
  for (; k + 2 <= n; k += 2) {
    out[bins[idx[k]]] += weights[idx[k]];
    partial[bins[idx[k + 1]]] += weights[idx[k + 1]];
  }
  if (k < n)
    out[bins[idx[k]]] += weights[idx[k]];
  for (int b = 0; b < 256; ++b)
    out[b] += partial[b];
}

} // namespace

Split findSplit(const FeatureTable& table, const SampleSet& samples,
                const std::vector<double>& weights, const std::vector<int>& pos,
                const std::vector<int>& neg) {
  const int features = samples.features().count();
  const bool lbp = samples.features().type == FeatureType::Lbp;
  constexpr int kSearchChunk = 256;
  const int chunks = (features + kSearchChunk - 1) / kSearchChunk;
  std::vector<Split> best(static_cast<size_t>(chunks));
  cv::parallel_for_(cv::Range(0, chunks), [&](const cv::Range& r) {
    std::vector<float> scratchValues;
    std::vector<std::uint8_t> scratchBins;
    double hp[256], hn[256], partial[256];
    for (int c = r.start; c < r.end; ++c) {
      Split& mine = best[static_cast<size_t>(c)];
      const int f1 = std::min(features, (c + 1) * kSearchChunk);
      for (int f = c * kSearchChunk; f < f1; ++f) {
        const std::uint8_t* bins = table.bins(f, scratchValues, scratchBins);
        histogram(bins, weights.data(), pos, hp, partial);
        histogram(bins, weights.data(), neg, hn, partial);
        Split s;
        s.score = lbp ? bestLbpSubset(hp, hn, s.subset, mine.score) : bestHaarCut(hp, hn, s.cut);
        if (s.score > mine.score) {
          s.feature = f;
          mine = s;
        }
      }
    }
  }, chunks);
  Split overall;
  for (const Split& s : best)
    if (s.score > overall.score)
      overall = s;
  return overall;
}

namespace {

// The threshold that sends exactly the samples in bins <= cut left, half-way
// between the nearest real values on either side of the bin edge.
float exactThreshold(const FeatureTable& table, int feature, int cut, int n) {
  std::vector<float> values(static_cast<size_t>(n));
  std::vector<std::uint8_t> bins(static_cast<size_t>(n));
  table.values(feature, values.data());
  binValues(values.data(), n, bins.data());
  float below = -std::numeric_limits<float>::infinity();
  float above = std::numeric_limits<float>::infinity();
  for (int i = 0; i < n; ++i) {
    if (bins[static_cast<size_t>(i)] <= cut)
      below = std::max(below, values[static_cast<size_t>(i)]);
    else
      above = std::min(above, values[static_cast<size_t>(i)]);
  }
  float t = below + (above - below) / 2.f;
  // Neighbouring floats: the midpoint rounds onto one of them; keep the
  // lower value on the left (left means value < threshold).
  if (!(t > below))
    t = above;
  return t;
}

double leafValue(const std::vector<double>& weights, const std::vector<int>& pos,
                 const std::vector<int>& neg) {
  double sp = 0., sn = 0.;
  for (int i : pos)
    sp += weights[static_cast<size_t>(i)];
  for (int i : neg)
    sn += weights[static_cast<size_t>(i)];
  return sp + sn > 0. ? (sp - sn) / (sp + sn) : 0.;
}

// Grows one regression tree breadth-first on the active samples. Returns
// false when not even the root can be split.
bool growTree(const FeatureTable& table, const SampleSet& samples,
              const std::vector<double>& weights, const std::vector<int>& pos,
              const std::vector<int>& neg, int maxDepth, WeakTree& tree) {
  struct Pending {
    std::vector<int> pos, neg;
    int depth;
    int parent;    // node index, -1 for the root
    bool leftSide; // which child of the parent
  };
  tree.nodes.clear();
  tree.leaves.clear();
  std::vector<Pending> queue;
  queue.push_back({pos, neg, 0, -1, true});
  const bool lbp = samples.features().type == FeatureType::Lbp;
  const FeatureSet& set = samples.features();
  for (size_t q = 0; q < queue.size(); ++q) {
    Pending p = std::move(queue[q]);
    Split split;
    const bool pure = p.pos.empty() || p.neg.empty();
    if (p.depth < maxDepth && (!pure || p.parent < 0))
      split = findSplit(table, samples, weights, p.pos, p.neg);
    int ref;
    if (split.feature >= 0) {
      TreeNode node;
      node.feature = split.feature;
      if (lbp)
        std::copy(split.subset, split.subset + 8, node.subset);
      else
        node.threshold = exactThreshold(table, split.feature, split.cut, samples.count());
      ref = static_cast<int>(tree.nodes.size());
      tree.nodes.push_back(node);
      Pending left{{}, {}, p.depth + 1, ref, true}, right{{}, {}, p.depth + 1, ref, false};
      for (int pass = 0; pass < 2; ++pass)
        for (int i : pass == 0 ? p.pos : p.neg) {
          const WindowView v = samples.view(i);
          bool goLeft;
          if (lbp) {
            const int code = lbpCode(set.lbp[static_cast<size_t>(node.feature)], v);
            goLeft = (node.subset[code >> 5] & (1 << (code & 31))) != 0;
          } else {
            goLeft = haarValue(set.haar[static_cast<size_t>(node.feature)], v) < node.threshold;
          }
          Pending& side = goLeft ? left : right;
          (pass == 0 ? side.pos : side.neg).push_back(i);
        }
      queue.push_back(std::move(left));
      queue.push_back(std::move(right));
    } else {
      if (p.parent < 0)
        return false;
      ref = -static_cast<int>(tree.leaves.size());
      tree.leaves.push_back(static_cast<float>(leafValue(weights, p.pos, p.neg)));
    }
    if (p.parent >= 0) {
      TreeNode& parent = tree.nodes[static_cast<size_t>(p.parent)];
      (p.leftSide ? parent.left : parent.right) = ref;
    }
  }
  return true;
}

// The samples whose weights make up `rate` of the total, heaviest first;
// ties broken by index so the choice never depends on sort internals.
void activeSamples(const std::vector<double>& weights, int positives, double rate,
                   std::vector<int>& pos, std::vector<int>& neg) {
  const int n = static_cast<int>(weights.size());
  std::vector<int> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    const double wa = weights[static_cast<size_t>(a)], wb = weights[static_cast<size_t>(b)];
    return wa < wb || (wa == wb && a < b);
  });
  double total = 0.;
  for (double w : weights)
    total += w;
  const double dropped = (1. - rate) * total;
  std::vector<char> keep(static_cast<size_t>(n), 1);
  double sum = 0.;
  for (int i : order) {
    sum += weights[static_cast<size_t>(i)];
    if (sum >= dropped)
      break;
    keep[static_cast<size_t>(i)] = 0;
  }
  pos.clear();
  neg.clear();
  for (int i = 0; i < n; ++i)
    if (keep[static_cast<size_t>(i)])
      (i < positives ? pos : neg).push_back(i);
}

} // namespace

StageResult trainStage(const SampleSet& samples, const BoostParams& params,
                       const StageProgress& progress) {
  const int n = samples.count(), positives = samples.positives(), negatives = n - positives;
  CV_Assert(positives > 0 && negatives > 0);
  FeatureTable table;
  table.build(samples, params.tableBytes);

  StageResult result;
  std::vector<double> weights(static_cast<size_t>(n), 1. / n);
  std::vector<double> sums(static_cast<size_t>(n), 0.);
  std::vector<double> sorted(static_cast<size_t>(positives));
  std::vector<int> pos, neg;
  const FeatureSet& set = samples.features();
  while (static_cast<int>(result.stage.trees.size()) < params.maxWeakCount) {
    activeSamples(weights, positives, params.weightTrimRate, pos, neg);
    WeakTree tree;
    if (!growTree(table, samples, weights, pos, neg, params.maxDepth, tree))
      break;
    // Every sample through the finished tree, exactly as the detector.
    double total = 0.;
    for (int i = 0; i < n; ++i) {
      const double h = tree.leaves[static_cast<size_t>(treeLeaf(tree, set, samples.view(i)))];
      sums[static_cast<size_t>(i)] += h;
      const double y = i < positives ? 1. : -1.;
      weights[static_cast<size_t>(i)] *= std::exp(-y * h);
      total += weights[static_cast<size_t>(i)];
    }
    for (double& w : weights)
      w /= total;
    result.stage.trees.push_back(std::move(tree));

    std::copy(sums.begin(), sums.begin() + positives, sorted.begin());
    std::sort(sorted.begin(), sorted.end());
    const int index = std::min(
        positives - 1,
        static_cast<int>(std::floor((1. - params.minHitRate) * positives)));
    result.stage.threshold = static_cast<float>(sorted[static_cast<size_t>(index)]);
    const double cut = stageCut(result.stage.threshold);
    int hits = 0, falseAlarms = 0;
    for (int i = 0; i < n; ++i)
      if (sums[static_cast<size_t>(i)] >= cut)
        ++(i < positives ? hits : falseAlarms);
    result.hitRate = static_cast<double>(hits) / positives;
    result.falseAlarmRate = static_cast<double>(falseAlarms) / negatives;
    if (progress)
      progress(static_cast<int>(result.stage.trees.size()), result.falseAlarmRate);
    if (result.falseAlarmRate <= params.maxFalseAlarmRate)
      break;
  }
  return result;
}

} // namespace training
