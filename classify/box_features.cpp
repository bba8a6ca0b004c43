#include "box_features.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace classify {
namespace {

// Colour: the saturation-weighted mean hue as a direction (two values, so
// red near 0 and near 180 is one colour), then mean and spread of
// saturation and of value. Shape: log aspect, fill, and where the box's
// foot lies in the picture (perspective makes size depend on it). Size:
// log width and height in pixels. Metres: width on the road and height.
constexpr int kColour = 6, kShape = 3, kPixels = 2, kMetres = 2;

// A pixel belongs to the object when it differs from the ground round the
// box by more than this (sum over the three channels).
constexpr int kFillContrast = 60;

} // namespace

void write(cv::FileStorage& fs, const FeatureSettings& s) {
  fs << "{" << "hog_side" << s.hogSide << "hog_cell" << s.hogCell << "hog_bins" << s.hogBins << "metres"
     << static_cast<int>(s.metres) << "}";
}

bool read(const cv::FileNode& node, FeatureSettings& s) {
  if (!node.isMap())
    return false;
  for (const char* key : {"hog_side", "hog_cell", "hog_bins", "metres"})
    if (!node[key].isInt())
      return false;
  s.hogSide = static_cast<int>(node["hog_side"]);
  s.hogCell = static_cast<int>(node["hog_cell"]);
  s.hogBins = static_cast<int>(node["hog_bins"]);
  s.metres = static_cast<int>(node["metres"]) != 0;
  return s.hogCell >= 2 && s.hogCell <= 64 && s.hogSide >= 2 * s.hogCell && s.hogSide <= 256 &&
         s.hogSide % s.hogCell == 0 && s.hogBins >= 2 && s.hogBins <= 36;
}

BoxFeatures::BoxFeatures(const FeatureSettings& settings, const counting::Calibration* calibration)
    : settings_(settings), calibration_(calibration),
      hog_(cv::Size(settings.hogSide, settings.hogSide), cv::Size(2 * settings.hogCell, 2 * settings.hogCell),
           cv::Size(settings.hogCell, settings.hogCell), cv::Size(settings.hogCell, settings.hogCell),
           settings.hogBins) {
  length_ = static_cast<int>(hog_.getDescriptorSize()) + kColour + kShape + kPixels +
            (settings.metres ? kMetres : 0);
}

bool BoxFeatures::compute(const cv::Mat& picture, const cv::Rect& box, cv::Mat& out) {
  const cv::Rect whole(0, 0, picture.cols, picture.rows);
  const cv::Rect b = box & whole;
  if (b.width < 2 || b.height < 2)
    return false;
  const cv::Mat patch = picture(b);

  cv::resize(patch, scaled_, hog_.winSize, 0, 0, cv::INTER_AREA);
  cv::cvtColor(scaled_, grey_, cv::COLOR_BGR2GRAY);
  hog_.compute(grey_, hogValues_);

  out.create(1, length_, CV_32F);
  float* v = out.ptr<float>();
  std::copy(hogValues_.begin(), hogValues_.end(), v);
  v += hogValues_.size();

  // Colour from the scaled box: the same cost for a bus as for a person.
  cv::cvtColor(scaled_, hsv_, cv::COLOR_BGR2HSV);
  double hx = 0, hy = 0, weight = 0, s1 = 0, s2 = 0, v1 = 0, v2 = 0;
  const double n = static_cast<double>(hsv_.total());
  for (int y = 0; y < hsv_.rows; ++y)
    for (const cv::Vec3b& p : cv::Mat_<cv::Vec3b>(hsv_.row(y))) {
      const double angle = p[0] * (CV_PI / 90.0), s = p[1] / 255.0, value = p[2] / 255.0;
      hx += s * std::cos(angle), hy += s * std::sin(angle), weight += s;
      s1 += s, s2 += s * s, v1 += value, v2 += value * value;
    }
  const auto spread = [n](double sum, double squares) {
    return std::sqrt(std::max(0.0, squares / n - (sum / n) * (sum / n)));
  };
  *v++ = static_cast<float>(weight > 0 ? hx / n : 0);
  *v++ = static_cast<float>(weight > 0 ? hy / n : 0);
  *v++ = static_cast<float>(s1 / n);
  *v++ = static_cast<float>(spread(s1, s2));
  *v++ = static_cast<float>(v1 / n);
  *v++ = static_cast<float>(spread(v1, v2));

  // The ground round the box: the median of each channel over a ring
  // a sixth of the box's smaller side wide (at least 3 pixels).
  const int margin = std::max(3, std::min(b.width, b.height) / 6);
  const cv::Rect outer = cv::Rect(b.x - margin, b.y - margin, b.width + 2 * margin, b.height + 2 * margin) & whole;
  std::array<std::vector<uchar>, 3>& ring = ring_;
  for (std::vector<uchar>& r : ring)
    r.clear();
  for (int y = outer.y; y < outer.y + outer.height; ++y) {
    const cv::Vec3b* row = picture.ptr<cv::Vec3b>(y);
    const bool inside = y >= b.y && y < b.y + b.height;
    for (int x = outer.x; x < outer.x + outer.width; ++x) {
      if (inside && x >= b.x && x < b.x + b.width)
        x = b.x + b.width - 1;
      else
        for (int c = 0; c < 3; ++c)
          ring[static_cast<std::size_t>(c)].push_back(row[x][c]);
    }
  }
  double fill = 1;
  if (!ring[0].empty()) {
    cv::Vec3i ground;
    for (int c = 0; c < 3; ++c) {
      std::vector<uchar>& r = ring[static_cast<std::size_t>(c)];
      std::nth_element(r.begin(), r.begin() + static_cast<long>(r.size() / 2), r.end());
      ground[c] = r[r.size() / 2];
    }
    long long object = 0;
    for (int y = 0; y < patch.rows; ++y)
      for (const cv::Vec3b& p : cv::Mat_<cv::Vec3b>(patch.row(y)))
        object += std::abs(p[0] - ground[0]) + std::abs(p[1] - ground[1]) + std::abs(p[2] - ground[2]) >
                  kFillContrast;
    fill = static_cast<double>(object) / static_cast<double>(b.area());
  }
  *v++ = static_cast<float>(std::log(static_cast<double>(b.width) / b.height));
  *v++ = static_cast<float>(fill);
  *v++ = static_cast<float>(static_cast<double>(b.y + b.height) / picture.rows);
  *v++ = static_cast<float>(std::log(static_cast<double>(b.width)));
  *v++ = static_cast<float>(std::log(static_cast<double>(b.height)));

  if (settings_.metres) {
    // The box's lower edge lies on the road; its length there gives the
    // scale at the vehicle's depth, by which the height is measured too.
    double width = 0, height = 0;
    if (calibration_) {
      const auto left = calibration_->toGroundPoint({static_cast<double>(b.x), static_cast<double>(b.y + b.height)});
      const auto right = calibration_->toGroundPoint(
          {static_cast<double>(b.x + b.width), static_cast<double>(b.y + b.height)});
      if (left && right) {
        width = cv::norm(*left - *right);
        height = width * b.height / b.width;
      }
    }
    *v++ = static_cast<float>(width);
    *v++ = static_cast<float>(height);
  }
  return true;
}

} // namespace classify
