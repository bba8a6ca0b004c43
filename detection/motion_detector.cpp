#include "motion_detector.h"

#include "detections.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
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

// Night mode's lamps. A lamp's core reaches kLampLevel in its brightest
// channel and is clipped (kSaturated) somewhere; beams and reflections are
// drawn by the lamps' light on the road and stay well below. Its area lies
// between kLeastLamp pixels and kMostLamp of the frame.
constexpr int kLampLevel = 230;
constexpr int kSaturated = 250;
constexpr double kLeastLamp = 3;
constexpr double kMostLamp = 0.005;
// A reflection reaching a lamp's brightness lies straight below the lamp,
// within this many of the lamp's heights.
constexpr double kReflectionReach = 8;
// Two lamps of one vehicle: their spacing in lamp sizes (the square root
// of a lamp's area) between kPairLeast and kPairMost, kPairTypical the
// likeliest; their heights apart by at most kPairSlope of the spacing (and
// a pixel); their areas at most kPairSizes times each other. A pair melted
// into one blob is kMeltedWide times wider than tall or more. A vehicle's
// box around a pair is kPairTall of its width high, the lamps in the middle.
constexpr double kPairLeast = 2.5;
constexpr double kPairMost = 14;
constexpr double kPairTypical = 6;
constexpr double kPairSlope = 0.2;
constexpr double kPairSizes = 3;
constexpr double kMeltedWide = 2.5;
constexpr double kPairTall = 0.6;

std::string sizeText(const cv::Size& s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

} // namespace

MotionDetector::MotionDetector(const MotionSettings& settings, const cv::Mat& mask)
    : settings_(settings), night_(settings.night) {
  if (settings_.history < 1)
    throw std::invalid_argument("the history must be at least 1 frame");
  if (!(settings_.varThreshold > 0))
    throw std::invalid_argument("the variance threshold must be above 0");
  if (settings_.warmup < 0)
    throw std::invalid_argument("the warm-up must not be negative");
  if (settings_.persist < 1)
    throw std::invalid_argument("a blob must be seen in at least 1 frame");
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
  // Blobs are looked for in the warm-up's last frames already, so that what
  // is in view at its end has lasted long enough to be reported at once.
  work.search = frames_ + settings_.persist - 1 > settings_.warmup;
  work.night = night_.load();
  // Night mode's pictures are made with the frame's first work whatever the
  // mode, so that switching it on later makes none.
  if (work.bright.empty()) {
    work.bright.create(size_, CV_8UC1);
    work.lamps.reserve(64);
    work.byX.reserve(64);
  }
  // During the warm-up every frame seen counts alike (a running mean), so
  // that at its end the background is what each pixel showed most often,
  // and a vehicle in view from the first frame leaves no ghost once it has
  // moved on. After it the model remembers `history` frames.
  const double history = settings_.history;
  work.rate = frames_ <= settings_.warmup ? std::max(1.0 / static_cast<double>(frames_), 1.0 / history)
                                          : 1.0 / history;

  // At night the brightness is held where it was: most of the picture is
  // too dark to measure it, and the beams sweeping the road would sway the
  // measure and, through the remembered level, keep it swayed.
  if (work.night && !reference_.empty()) {
    picture.convertTo(work.levelled, -1, gain_);
    return;
  }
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
  gain_ = gain;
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
  if (!work.search)
    return;
  if (work.night) {
    lampBlobs(work, found);
    return;
  }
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

void MotionDetector::lampBlobs(MotionWork& work, std::vector<Detection>& found) const {
  // A lamp's core: bright, and not held by the background model (street
  // lamps and lit signs are).
  work.bright.create(size_, CV_8UC1);
  for (int y = 0; y < size_.height; ++y) {
    const uchar* pixel = work.levelled.ptr<uchar>(y);
    const uchar* verdict = work.raw.ptr<uchar>(y);
    const uchar* allowed = mask_.empty() ? nullptr : mask_.ptr<uchar>(y);
    uchar* out = work.bright.ptr<uchar>(y);
    for (int x = 0; x < size_.width; ++x, pixel += 3) {
      const int brightest = std::max({pixel[0], pixel[1], pixel[2]});
      out[x] = brightest >= kLampLevel && verdict[x] == 255 && (!allowed || allowed[x]) ? 255 : 0;
    }
  }
  // Joins a lamp's core where compression or noise split it.
  cv::morphologyEx(work.bright, work.bright, cv::MORPH_CLOSE, cv::Mat());
  const int count =
      cv::connectedComponentsWithStats(work.bright, work.labels, work.stats, work.centroids, 8, CV_32S);

  const double most = kMostLamp * static_cast<double>(size_.area());
  work.lamps.clear();
  for (int i = 1; i < count; ++i) {
    const int* s = work.stats.ptr<int>(i);
    const double area = s[cv::CC_STAT_AREA];
    const cv::Rect box(s[cv::CC_STAT_LEFT], s[cv::CC_STAT_TOP], s[cv::CC_STAT_WIDTH], s[cv::CC_STAT_HEIGHT]);
    // Small and compact; a streak taller than wide is a reflection.
    if (area < kLeastLamp || area > most || area < 0.4 * box.area() || box.height > 2 * box.width)
      continue;
    int peak = 0;
    double red = 0, green = 0, blue = 0;
    for (int y = box.y; y < box.y + box.height; ++y) {
      const int* label = work.labels.ptr<int>(y);
      const uchar* pixel = work.levelled.ptr<uchar>(y);
      for (int x = box.x; x < box.br().x; ++x) {
        if (label[x] != i)
          continue;
        const uchar* p = pixel + 3 * x;
        peak = std::max({peak, static_cast<int>(p[0]), static_cast<int>(p[1]), static_cast<int>(p[2])});
        blue += p[0], green += p[1], red += p[2];
      }
    }
    if (peak < kSaturated)
      continue;
    const double* c = work.centroids.ptr<double>(i);
    work.lamps.push_back({box, {c[0], c[1]}, area, red > 1.5 * green && red > 1.5 * blue, false});
  }

  // What lies straight below a lamp, near it, is its reflection.
  for (MotionLamp& low : work.lamps)
    for (const MotionLamp& high : work.lamps) {
      const double below = low.centre.y - high.centre.y;
      if (below > 0 && below <= kReflectionReach * high.box.height &&
          std::abs(low.centre.x - high.centre.x) <= std::max(low.box.width, high.box.width))
        low.taken = true;
    }

  // Pairs, left to right: each lamp with the likeliest partner to its right.
  work.byX.resize(work.lamps.size());
  for (std::size_t i = 0; i < work.byX.size(); ++i)
    work.byX[i] = static_cast<int>(i);
  std::sort(work.byX.begin(), work.byX.end(), [&](int a, int b) {
    return work.lamps[static_cast<std::size_t>(a)].centre.x < work.lamps[static_cast<std::size_t>(b)].centre.x;
  });
  const cv::Rect frame(cv::Point(), size_);
  const auto vehicleAround = [&](const cv::Rect& lamps, double score) {
    const double high = kPairTall * lamps.width;
    const double middle = lamps.y + lamps.height / 2.0;
    const cv::Rect box = cv::Rect(lamps.x, static_cast<int>(std::lround(middle - high / 2)), lamps.width,
                                  static_cast<int>(std::lround(high))) &
                         frame;
    if (!box.empty())
      found.push_back({box, "motion", score});
  };
  for (std::size_t a = 0; a < work.byX.size(); ++a) {
    MotionLamp& left = work.lamps[static_cast<std::size_t>(work.byX[a])];
    if (left.taken)
      continue;
    MotionLamp* partner = nullptr;
    double best = 0;
    for (std::size_t b = a + 1; b < work.byX.size(); ++b) {
      MotionLamp& right = work.lamps[static_cast<std::size_t>(work.byX[b])];
      if (right.taken || right.red != left.red)
        continue;
      const double size = std::sqrt((left.area + right.area) / 2);
      const double apart = right.centre.x - left.centre.x;
      const double height = std::abs(right.centre.y - left.centre.y);
      const double sizes = std::max(left.area, right.area) / std::min(left.area, right.area);
      if (apart < kPairLeast * size || apart > kPairMost * size || height > kPairSlope * apart + 1 ||
          sizes > kPairSizes)
        continue;
      const double cost = height / apart + std::log(sizes) + std::abs(std::log(apart / (kPairTypical * size)));
      if (!partner || cost < best) {
        partner = &right;
        best = cost;
      }
    }
    if (partner) {
      left.taken = partner->taken = true;
      vehicleAround(left.box | partner->box, 1 / (1 + best));
    } else if (left.box.width >= kMeltedWide * left.box.height) {
      left.taken = true;
      vehicleAround(left.box, 0.5);
    }
  }
  sortDetections(found);
}

void MotionDetector::settle(const MotionWork& work, std::vector<Detection>& found) {
  if (!work.search) {
    lasting_.clear();
    seen_.clear();
    found.clear();
    return;
  }
  // How long each blob has lasted: one frame more than the longest lasting
  // of those it overlaps in the frame before.
  nextLasting_.clear();
  nextSeen_.clear();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const cv::Rect& box = found[i].box;
    int seen = 1;
    for (std::size_t j = 0; j < lasting_.size(); ++j)
      if ((box & lasting_[j]).area() > 0)
        seen = std::max(seen, seen_[j] + 1);
    nextLasting_.push_back(box);
    nextSeen_.push_back(std::min(seen, settings_.persist));
    if (seen >= settings_.persist && work.report) {
      if (kept != i)
        found[kept] = std::move(found[i]);
      ++kept;
    }
  }
  found.resize(kept);
  lasting_.swap(nextLasting_);
  seen_.swap(nextSeen_);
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
  settle(work_, found);
}

DetectorFactory motionFactory(const MotionSettings& settings, const cv::Mat& mask) {
  return [settings, mask]() -> std::unique_ptr<Detector> {
    return std::make_unique<MotionDetector>(settings, mask);
  };
}

} // namespace detection
