#include "motion_detector.h"

#include "detections.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace detection {
namespace {

// The grid on which the brightness is compared: coarse enough to cost
// nothing, fine enough that a vehicle covers few of its cells.
const cv::Size kGrid(80, 45);
// Cells darker than this say little about the brightness (and divide badly).
constexpr float kDarkCell = 8.0f;
// MOG2's value for a pixel it takes for shadow.
constexpr int kShadowValue = 127;
// Only a pixel's strongest component is background while it holds half the
// weight: a newcomer (a waiting vehicle) joins the background once it has
// been there longer than what was there before, ln 2 x history frames,
// instead of after a tenth of that with the library's 0.9.
constexpr double kBackgroundRatio = 0.5;

std::string sizeText(const cv::Size& s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

} // namespace

MotionDetector::MotionDetector(const MotionSettings& settings, const cv::Mat& mask)
    : settings_(settings) {
  if (settings_.history < 1)
    throw std::invalid_argument("the history must be at least 1 frame");
  if (!(settings_.varThreshold > 0))
    throw std::invalid_argument("the variance threshold must be above 0");
  if (settings_.warmup < 0)
    throw std::invalid_argument("the warm-up must not be negative");
  if (settings_.minArea < 0 || settings_.maxArea < 0 ||
      (settings_.maxArea > 0 && settings_.maxArea < settings_.minArea))
    throw std::invalid_argument("the blob areas must be 0 or more, the largest not below the least");
  if (!mask.empty() && mask.type() != CV_8UC1)
    throw std::invalid_argument("the mask must be a one-channel 8-bit picture");
  // A copy of its own, 0 or 255, so that it can be ANDed with the foreground.
  if (!mask.empty())
    cv::threshold(mask, mask_, 0, 255, cv::THRESH_BINARY);
  for (auto& model : models_) {
    model = cv::createBackgroundSubtractorMOG2(settings_.history, settings_.varThreshold, true);
    model->setBackgroundRatio(kBackgroundRatio);
    model->setShadowValue(kShadowValue);
  }
  openKernel_ = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(kOpening, kOpening));
  closeKernel_ = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(kClosing, kClosing));
  ratios_.reserve(static_cast<std::size_t>(kGrid.area()));
}

void MotionDetector::level(const cv::Mat& picture, MotionWork& work) {
  if (size_.empty()) {
    if (picture.rows < kBands)
      throw std::runtime_error("the picture is " + sizeText(picture.size()) + ", too small to search");
    size_ = picture.size();
    if (!mask_.empty() && mask_.size() != size_)
      throw std::runtime_error("the mask is " + sizeText(mask_.size()) + " but the video is " +
                               sizeText(size_));
  } else if (picture.size() != size_) {
    throw std::runtime_error("the picture size changed from " + sizeText(size_) + " to " +
                             sizeText(picture.size()));
  }
  ++frames_;
  work.report = frames_ > settings_.warmup;
  // During the warm-up every frame seen counts alike (a running mean), so
  // that at its end the background is what each pixel showed most often,
  // and a vehicle in view from the first frame leaves no ghost once it has
  // moved on. After it the model remembers `history` frames.
  const double history = settings_.history;
  work.rate = frames_ <= settings_.warmup ? std::max(1.0 / static_cast<double>(frames_), 1.0 / history)
                                          : 1.0 / history;

  cv::resize(picture, coarse_, kGrid, 0, 0, cv::INTER_AREA);
  if (coarse_.channels() == 3)
    cv::cvtColor(coarse_, coarseGrey_, cv::COLOR_BGR2GRAY);
  else
    coarse_.copyTo(coarseGrey_);
  if (reference_.empty()) {
    coarseGrey_.convertTo(reference_, CV_32F);
    picture.copyTo(work.levelled);
    return;
  }
  ratios_.clear();
  for (int y = 0; y < kGrid.height; ++y) {
    const uchar* now = coarseGrey_.ptr<uchar>(y);
    const float* known = reference_.ptr<float>(y);
    for (int x = 0; x < kGrid.width; ++x)
      if (now[x] >= kDarkCell && known[x] >= kDarkCell)
        ratios_.push_back(known[x] / now[x]);
  }
  double gain = 1;
  if (ratios_.size() * 4 >= static_cast<std::size_t>(kGrid.area())) {
    const auto middle = ratios_.begin() + static_cast<std::ptrdiff_t>(ratios_.size() / 2);
    std::nth_element(ratios_.begin(), middle, ratios_.end());
    gain = *middle;
  }
  picture.convertTo(work.levelled, -1, gain);
  // The remembered level follows slow changes of the scene itself as the
  // background does, measured on the levelled frame.
  coarseGrey_.convertTo(coarseLevelled_, CV_32F, gain);
  cv::accumulateWeighted(coarseLevelled_, reference_, 1.0 / settings_.history);
}

void MotionDetector::model(int band, MotionWork& work) {
  const int rows = size_.height;
  const cv::Range range(rows * band / kBands, rows * (band + 1) / kBands);
  work.raw.create(size_, CV_8UC1);
  cv::Mat verdict = work.raw.rowRange(range);  // written in place
  models_[band]->apply(work.levelled.rowRange(range), verdict, work.rate);
}

void MotionDetector::blobs(MotionWork& work, std::vector<Detection>& found) const {
  found.clear();
  if (!work.report)
    return;
  // Moving pixels only (255), or shadows too (127).
  cv::threshold(work.raw, work.clean, settings_.shadows ? kShadowValue : 0, 255, cv::THRESH_BINARY);
  if (!mask_.empty())
    cv::bitwise_and(work.clean, mask_, work.clean);
  cv::morphologyEx(work.clean, work.clean, cv::MORPH_OPEN, openKernel_);
  cv::morphologyEx(work.clean, work.clean, cv::MORPH_CLOSE, closeKernel_);

  const double frameArea = static_cast<double>(size_.area());
  const double least = settings_.minArea > 0 ? settings_.minArea : frameArea * 0.0005;
  const double most = settings_.maxArea > 0 ? settings_.maxArea : frameArea * 0.25;
  const int count =
      cv::connectedComponentsWithStats(work.clean, work.labels, work.stats, work.centroids, 8, CV_32S);
  for (int i = 1; i < count; ++i) {
    const int* s = work.stats.ptr<int>(i);
    const double area = s[cv::CC_STAT_AREA];
    if (area < least || area > most)
      continue;
    const cv::Rect box(s[cv::CC_STAT_LEFT], s[cv::CC_STAT_TOP], s[cv::CC_STAT_WIDTH],
                       s[cv::CC_STAT_HEIGHT]);
    const double fill = area / static_cast<double>(box.area());
    found.push_back({box, "motion", fill * area / (area + least)});
  }
  sortDetections(found);
}

void MotionDetector::backgroundImage(cv::Mat& picture) const {
  if (size_.empty()) {
    picture.release();
    return;
  }
  picture.create(size_, CV_8UC3);
  for (int band = 0; band < kBands; ++band) {
    const cv::Range range(size_.height * band / kBands, size_.height * (band + 1) / kBands);
    cv::Mat part = picture.rowRange(range);  // written in place
    models_[band]->getBackgroundImage(part);
  }
}

void MotionDetector::detect(const cv::Mat& picture, std::vector<Detection>& found) {
  level(picture, work_);
  for (int band = 0; band < kBands; ++band)
    model(band, work_);
  blobs(work_, found);
}

DetectorFactory motionFactory(const MotionSettings& settings, const cv::Mat& mask) {
  return [settings, mask]() -> std::unique_ptr<Detector> {
    return std::make_unique<MotionDetector>(settings, mask);
  };
}

} // namespace detection
