// The features a cascade is trained on and evaluated with: HAAR rectangle
// features (upright and 45-degree tilted) normalised by the window's
// contrast, and LBP 3x3-block codes. Values are computed from integral
// pictures exactly as the detector computes them, so that a value measured
// in training is the value the detector sees on the same window.
#ifndef QUILLMOR_TRAINING_FEATURE_SET_H
#define QUILLMOR_TRAINING_FEATURE_SET_H

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace training {

enum class FeatureType { Haar, Lbp };
enum class HaarMode { Basic, Core, All };

// "HAAR"/"LBP" and "BASIC"/"CORE"/"ALL", as the cascade files spell them.
std::string featureTypeName(FeatureType type);
std::string haarModeName(HaarMode mode);
bool parseFeatureType(const std::string& text, FeatureType& type);
bool parseHaarMode(const std::string& text, HaarMode& mode);

// A HAAR feature: two or three weighted rectangles relative to the window.
// A tilted rectangle (x, y, w, h) has its top corner at (x, y) and runs w
// pixels down-right and h pixels down-left.
struct HaarFeature {
  cv::Rect rects[3];
  float weights[3] = {0.f, 0.f, 0.f};
  int count = 0;
  bool tilted = false;
};

// An LBP feature: a grid of 3x3 blocks; `block` is the grid's top-left
// corner and the size of one block.
struct LbpFeature {
  cv::Rect block;
};

// Every feature of one kind that fits a window of `size`, in the fixed order
// the trainer numbers them by.
struct FeatureSet {
  FeatureType type = FeatureType::Haar;
  HaarMode mode = HaarMode::Basic;
  cv::Size size;
  std::vector<HaarFeature> haar;
  std::vector<LbpFeature> lbp;

  int count() const {
    return static_cast<int>(type == FeatureType::Haar ? haar.size() : lbp.size());
  }
};

FeatureSet makeFeatureSet(FeatureType type, HaarMode mode, cv::Size size);

// The smallest window any feature of `type` fits into, per side.
int smallestWindowSide(FeatureType type);

// One window's view of its integral pictures: `sum` points at the integral
// entry of the window's top-left corner, `tilted` (HAAR ALL only, else null)
// at the rotated integral's, both rows `stride` ints apart; `invNorm` is
// 1 / (area * sigma) of the window's normalising rectangle (HAAR only).
struct WindowView {
  const int* sum = nullptr;
  const int* tilted = nullptr;
  int stride = 0;
  float invNorm = 0.f;
};

// Pixel sum of an upright rectangle through integral offsets.
inline int rectSum(const int* sum, int stride, const cv::Rect& r) {
  const int* top = sum + r.y * stride + r.x;
  const int* bottom = top + r.height * stride;
  return top[0] - top[r.width] - bottom[0] + bottom[r.width];
}

// Pixel sum of a tilted rectangle through rotated-integral offsets.
inline int tiltedSum(const int* tilted, int stride, const cv::Rect& r) {
  const int p0 = r.y * stride + r.x;
  const int p1 = (r.y + r.height) * stride + r.x - r.height;
  const int p2 = (r.y + r.width) * stride + r.x + r.width;
  const int p3 = (r.y + r.width + r.height) * stride + r.x + r.width - r.height;
  return tilted[p0] - tilted[p1] - tilted[p2] + tilted[p3];
}

// The normalised value of a HAAR feature on a window, in single precision
// and in the detector's order of operations.
inline float haarValue(const HaarFeature& f, const WindowView& w) {
  float total = 0.f;
  for (int k = 0; k < f.count; ++k) {
    const int s = f.tilted ? tiltedSum(w.tilted, w.stride, f.rects[k])
                           : rectSum(w.sum, w.stride, f.rects[k]);
    total += f.weights[k] * static_cast<float>(s);
  }
  return total * w.invNorm;
}

// The 8-bit code of an LBP feature on a window: one bit per neighbour block
// whose sum is at least the centre block's (top-left 128, clockwise).
inline int lbpCode(const LbpFeature& f, const WindowView& w) {
  const cv::Rect& b = f.block;
  const int s = w.stride;
  const int* p = w.sum + b.y * s + b.x;
  const int dx = b.width, dy = b.height * s;
  // The 4x4 grid of integral corners.
  const int c00 = p[0], c01 = p[dx], c02 = p[2 * dx], c03 = p[3 * dx];
  const int c10 = p[dy], c11 = p[dy + dx], c12 = p[dy + 2 * dx], c13 = p[dy + 3 * dx];
  const int c20 = p[2 * dy], c21 = p[2 * dy + dx], c22 = p[2 * dy + 2 * dx],
            c23 = p[2 * dy + 3 * dx];
  const int c30 = p[3 * dy], c31 = p[3 * dy + dx], c32 = p[3 * dy + 2 * dx],
            c33 = p[3 * dy + 3 * dx];
  const int centre = c11 - c12 - c21 + c22;
  return ((c00 - c01 - c10 + c11 >= centre) << 7) | ((c01 - c02 - c11 + c12 >= centre) << 6) |
         ((c02 - c03 - c12 + c13 >= centre) << 5) | ((c12 - c13 - c22 + c23 >= centre) << 4) |
         ((c22 - c23 - c32 + c33 >= centre) << 3) | ((c21 - c22 - c31 + c32 >= centre) << 2) |
         ((c20 - c21 - c30 + c31 >= centre) << 1) | (c10 - c11 - c20 + c21 >= centre);
}

// Integral pictures of one grey 8-bit picture, kept for window views.
struct Integrals {
  cv::Mat sum;     // CV_32S, (rows + 1) x (cols + 1)
  cv::Mat sqsum;   // CV_64F, same size (HAAR only)
  cv::Mat tilted;  // CV_32S, same size (HAAR ALL only)
};

// Computes the integrals `grey` needs for `set`'s kind, reusing buffers.
void computeIntegrals(const cv::Mat& grey, const FeatureSet& set, Integrals& out);

// The view of the window of set.size at `origin` of the integrals. For HAAR
// the normalising factor is set and false returned when the detector would
// reject the window as flat (too little contrast); LBP windows are never flat.
bool windowView(const Integrals& in, const FeatureSet& set, cv::Point origin, WindowView& view);

} // namespace training

#endif // QUILLMOR_TRAINING_FEATURE_SET_H
