/*
 * Builds the ordered feature lists the trainer numbers and prepares each window for evaluating
 * them. makeFeatureSet enumerates every HAAR pattern or LBP block grid that fits the window.
 * computeIntegrals builds the integral pictures the chosen kind needs, and windowView then points
 * into them at one window origin and computes the HAAR contrast normaliser. The inline evaluators
 * of the header read features through that view, so the integrals must be computed for the same
 * set before windowView is called.
 */
#include "feature_set.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace training {

std::string featureTypeName(FeatureType type) {
  return type == FeatureType::Haar ? "HAAR" : "LBP";
}

std::string haarModeName(HaarMode mode) {
  switch (mode) {
  case HaarMode::Basic: return "BASIC";
  case HaarMode::Core: return "CORE";
  case HaarMode::All: return "ALL";
  }
  // Reached only for a value outside the enum.
  return "BASIC";
}

bool parseFeatureType(const std::string& text, FeatureType& type) {
  if (text == "HAAR") type = FeatureType::Haar;
  else if (text == "LBP") type = FeatureType::Lbp;
  else return false;
  return true;
}

bool parseHaarMode(const std::string& text, HaarMode& mode) {
  if (text == "BASIC") mode = HaarMode::Basic;
  else if (text == "CORE") mode = HaarMode::Core;
  else if (text == "ALL") mode = HaarMode::All;
  else return false;
  return true;
}

int smallestWindowSide(FeatureType type) {
  // HAAR: the normalising rectangle, inside a border of one pixel, needs two
  // pixels a side to show any contrast; LBP: one grid of 1x1 blocks.
  return type == FeatureType::Haar ? 4 : 3;
}

namespace {

HaarFeature haar2(cv::Rect a, float wa, cv::Rect b, float wb, bool tilted = false) {
  HaarFeature f;
  f.rects[0] = a;
  f.weights[0] = wa;
  f.rects[1] = b;
  f.weights[1] = wb;
  f.count = 2;
  f.tilted = tilted;
  return f;
}

HaarFeature haar3(cv::Rect a, float wa, cv::Rect b, float wb, cv::Rect c, float wc) {
  HaarFeature f = haar2(a, wa, b, wb);
  f.rects[2] = c;
  f.weights[2] = wc;
  f.count = 3;
  return f;
}

// Each pattern is an outer rectangle weighted -1 plus inner rectangles weighted so that the areas
// balance: for an edge, -1 times the 2dx by dy outer plus 2 times its right half equals the right
// half minus the left half.
void addHaarFeatures(HaarMode mode, cv::Size size, std::vector<HaarFeature>& out) {
  const int W = size.width, H = size.height;
  const bool core = mode != HaarMode::Basic;
  const bool all = mode == HaarMode::All;
  // Upright rectangle fits; tilted one (top corner x, y; w down-right, h
  // down-left) fits.
  auto fits = [&](int x, int y, int w, int h) { return x + w <= W && y + h <= H; };
  auto tfits = [&](int x, int y, int w, int h) {
    return x - h >= 0 && x + w <= W && y + w + h <= H;
  };
  // Position comes first, then cell size, then a fixed pattern order; this order is the feature
  // numbering, so reordering changes every index.
  for (int x = 0; x < W; ++x)
    for (int y = 0; y < H; ++y)
      for (int dx = 1; dx <= W; ++dx)
        for (int dy = 1; dy <= H; ++dy) {
          // Edges, horizontal then vertical.
          if (fits(x, y, 2 * dx, dy))
            out.push_back(haar2({x, y, 2 * dx, dy}, -1, {x + dx, y, dx, dy}, 2));
          if (fits(x, y, dx, 2 * dy))
            out.push_back(haar2({x, y, dx, 2 * dy}, -1, {x, y + dy, dx, dy}, 2));
          // Lines of three: the outer rectangle covers the middle third too.
          if (fits(x, y, 3 * dx, dy))
            out.push_back(haar2({x, y, 3 * dx, dy}, -1, {x + dx, y, dx, dy}, 2));
          if (fits(x, y, dx, 3 * dy))
            out.push_back(haar2({x, y, dx, 3 * dy}, -1, {x, y + dy, dx, dy}, 2));
          if (core) {
            if (fits(x, y, 4 * dx, dy))
              out.push_back(haar2({x, y, 4 * dx, dy}, -1, {x + dx, y, 2 * dx, dy}, 2));
            if (fits(x, y, dx, 4 * dy))
              out.push_back(haar2({x, y, dx, 4 * dy}, -1, {x, y + dy, dx, 2 * dy}, 2));
          }
          // Checkerboard of four squares.
          if (fits(x, y, 2 * dx, 2 * dy))
            out.push_back(haar3({x, y, 2 * dx, 2 * dy}, -1, {x, y, dx, dy}, 2,
                                {x + dx, y + dy, dx, dy}, 2));
          // The centre weight of 9 balances the outer rectangle's 9 cells.
          if (core && fits(x, y, 3 * dx, 3 * dy))
            out.push_back(haar2({x, y, 3 * dx, 3 * dy}, -1, {x + dx, y + dy, dx, dy}, 9));
          if (all) {
            // Tilted rectangles run w down-right and h down-left from their top corner, so tfits
            // bounds the leftmost x - h, the rightmost x + w and the bottom y + w + h.
            if (tfits(x, y, 2 * dx, dy))
              out.push_back(haar2({x, y, 2 * dx, dy}, -1, {x, y, dx, dy}, 2, true));
            if (tfits(x, y, dx, 2 * dy))
              out.push_back(haar2({x, y, dx, 2 * dy}, -1, {x, y, dx, dy}, 2, true));
            // A step of one cell down-right moves both x and y by dx, which puts the middle third
            // at (x + dx, y + dx); a step down-left moves x by -dy and y by +dy.
            if (tfits(x, y, 3 * dx, dy))
              out.push_back(haar2({x, y, 3 * dx, dy}, -1, {x + dx, y + dx, dx, dy}, 2, true));
            if (tfits(x, y, dx, 3 * dy))
              out.push_back(haar2({x, y, dx, 3 * dy}, -1, {x - dy, y + dy, dx, dy}, 2, true));
            if (tfits(x, y, 4 * dx, dy))
              out.push_back(
                  haar2({x, y, 4 * dx, dy}, -1, {x + dx, y + dx, 2 * dx, dy}, 2, true));
            if (tfits(x, y, dx, 4 * dy))
              out.push_back(
                  haar2({x, y, dx, 4 * dy}, -1, {x - dy, y + dy, dx, 2 * dy}, 2, true));
          }
        }
}

} // namespace

FeatureSet makeFeatureSet(FeatureType type, HaarMode mode, cv::Size size) {
  FeatureSet set;
  set.type = type;
  set.mode = mode;
  set.size = size;
  if (type == FeatureType::Haar) {
    addHaarFeatures(mode, size, set.haar);
  } else {
    // Every corner and block size whose 3x3 grid fits is kept: at 24x24 the widths give
    // 22+19+...+1 = 92 positions and sizes, so 92 times 92 = 8464 features.
    for (int x = 0; x < size.width; ++x)
      for (int y = 0; y < size.height; ++y)
        for (int w = 1; w <= size.width / 3; ++w)
          for (int h = 1; h <= size.height / 3; ++h)
            if (x + 3 * w <= size.width && y + 3 * h <= size.height)
              set.lbp.push_back({cv::Rect(x, y, w, h)});
  }
  return set;
}

void computeIntegrals(const cv::Mat& grey, const FeatureSet& set, Integrals& out) {
  CV_Assert(grey.type() == CV_8UC1);
  if (set.type == FeatureType::Lbp) {
    cv::integral(grey, out.sum, CV_32S);
  } else if (set.mode == HaarMode::All) {
    cv::integral(grey, out.sum, out.sqsum, out.tilted, CV_32S, CV_64F);
  } else {
    cv::integral(grey, out.sum, out.sqsum, CV_32S, CV_64F);
  }
}

bool windowView(const Integrals& in, const FeatureSet& set, cv::Point origin, WindowView& view) {
  view.stride = static_cast<int>(in.sum.step1());
  view.sum = in.sum.ptr<int>(origin.y) + origin.x;
  // Integrals made for a set other than ALL leave tilted empty, so the view carries null.
  view.tilted = in.tilted.empty() ? nullptr : in.tilted.ptr<int>(origin.y) + origin.x;
  if (set.type == FeatureType::Lbp) {
    view.invNorm = 1.f;
    return true;
  }
  // The normalising rectangle leaves a border of one pixel.
  const cv::Rect norm(1, 1, set.size.width - 2, set.size.height - 2);
  const int s = rectSum(view.sum, view.stride, norm);
  const int qs = static_cast<int>(in.sqsum.step1());
  const double* q = in.sqsum.ptr<double>(origin.y + 1) + origin.x + 1;
  const double* qb = q + norm.height * qs;
  // Window sums of squares are whole numbers well below 2^53: exact.
  const double sq = q[0] - q[norm.width] - qb[0] + qb[norm.width];
  const double area = norm.area();
  // area times the sum of squares, minus the square of the sum, equals area squared times the
  // variance, so 1 / sqrt(n) is 1 / (area times sigma); pixels 0, 0, 2, 2 give 4 times 8 - 16 = 16
  // and invNorm 0.25.
  const double n = area * sq - static_cast<double>(s) * s;
  if (n <= 0.) {
    view.invNorm = 1.f;
    return false;
  }
  view.invNorm = static_cast<float>(1. / std::sqrt(n));
  // area times invNorm is 1 / sigma, so true means sigma is above 10 grey levels.
  return area * view.invNorm < 1e-1;
}

} // namespace training
