#include "view_health.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace health {
namespace {

// The checks work on pictures at most this wide: features and sharpness
// of a larger frame say nothing more about the view, and cost more.
constexpr int kWorkWidth = 640;

// Sharpness: a view whose Laplacian deviation (relative to its brightness)
// falls below this share of the reference's is blocked. A covered or misted
// lens keeps only the sensor's noise, a few percent; haze and rain keep
// well over half.
constexpr double kBlockedSharpness = 0.3;
// Flatness: a block of the half-size picture whose grey levels vary by less
// than this (standard deviation) has no texture; a view most of whose
// blocks are flat is blocked even without a reference to compare with.
constexpr int kBlockSide = 16;
constexpr double kFlatDeviation = 2.5;
constexpr double kBlockedFlatShare = 0.8;

// Features: the fit needs this many agreeing pairs to be believed; a view
// with at least kPlentyFeatures of its own of which fewer than kMinInliers
// agree with the reference is not the reference's view.
constexpr int kFeatures = 500;
constexpr double kRatio = 0.8;        // Lowe's test: best match clearly better than the second
constexpr double kFitError_px = 3.0;  // RANSAC's threshold, working pixels
constexpr int kMinInliers = 12;
constexpr int kPlentyFeatures = 150;
// A camera knocked or turned on its mount is shifted and turned a little,
// never shrunk or spun: a fit beyond these is the features' mistake.
constexpr double kMaxScaleChange = 0.2;
constexpr double kMaxTurn_rad = 0.35;
// A fit the lines may follow: more agreeing pairs than a fit needs to be
// believed, most of the pairs offered among them, and close to them. A
// wrong fit moves the lines off their lanes for good, where a missed one
// only leaves the view moved for a person to look at.
constexpr int kFollowInliers = 25;
constexpr double kFollowInlierShare = 0.5;
constexpr double kFollowResidual_px = 1.5;  // video pixels
// The whole view placed by phase correlation of its edges with the
// reference's: believed when its peak holds at least this share. Unrelated
// pictures peak below 0.02; a road busy enough to hide most of its
// features, clouds and a swaying mast still give well over 0.1.
constexpr double kEdgeResponse = 0.08;
// A reference feature is found where a shift puts it when a feature of the
// view lies within kFitError_px of there and looks like it (Hamming
// distance of their descriptors, of 256 bits).
constexpr int kPlacedDistance = 64;
// Features are looked for only where the three samples agree within this
// (grey levels): what moved between them (vehicles) is left out, here and
// in the reference.
constexpr int kStillRange = 20;
// How far (working pixels) a mast may sway between the samples.
constexpr int kSwayRadius = 2;

// The frozen check looks at every fourth pixel each way; a mean difference
// below this (grey levels over all channels) is no change. A live camera's
// noise alone differs by several levels between frames; a repeated picture,
// even through a lossy stream, by a fraction of one.
constexpr int kSparseStep = 4;
constexpr double kSameLevel = 0.6;

int median(const cv::Mat& grey) {
  int bins[256] = {};
  for (int r = 0; r < grey.rows; ++r) {
    const uchar* p = grey.ptr<uchar>(r);
    for (int c = 0; c < grey.cols; ++c)
      ++bins[p[c]];
  }
  const long long half = (static_cast<long long>(grey.total()) + 1) / 2;
  long long seen = 0;
  for (int v = 0; v < 256; ++v)
    if ((seen += bins[v]) >= half)
      return v;
  return 255;
}

} // namespace

const char* stateName(ViewState state) {
  switch (state) {
  case ViewState::Ok: return "ok";
  case ViewState::Dark: return "dark";
  case ViewState::Moved: return "moved";
  case ViewState::Blocked: return "blocked";
  case ViewState::Frozen: return "frozen";
  case ViewState::NoSignal: return "no signal";
  }
  return "ok";
}

ViewState worse(ViewState a, ViewState b) { return static_cast<int>(a) >= static_cast<int>(b) ? a : b; }

ViewHealth::ViewHealth(const HealthSettings& settings, std::vector<cv::Point2d> anchors,
                       const cv::Mat& reference)
    : settings_(settings), anchors_(std::move(anchors)), orb_(cv::ORB::create(kFeatures)),
      matcher_(cv::BFMatcher::create(cv::NORM_HAMMING)) {
  if (!(settings.every_s > 0) || !(settings.darkBelow >= 0 && settings.darkBelow <= 255) ||
      !(settings.moved_px > 0) || !(settings.frozen_s > 0) || !(settings.follow_px >= 0))
    throw std::invalid_argument("view health settings out of range");
  sampleStep_s_ = std::min(1.0, settings.every_s / 3);
  sway_ = cv::getStructuringElement(cv::MORPH_RECT, {2 * kSwayRadius + 1, 2 * kSwayRadius + 1});
  if (!reference.empty()) {
    if (reference.depth() != CV_8U || (reference.channels() != 1 && reference.channels() != 3))
      throw std::invalid_argument("the reference view is not an 8-bit grey or colour picture");
    if (reference.channels() == 3)
      cv::cvtColor(reference, referenceFull_, cv::COLOR_BGR2GRAY);
    else
      referenceFull_ = reference.clone();
  }
  history_.push_back({ViewState::Ok, 0, 0});
}

bool ViewHealth::frame(const cv::Mat& frame, double time_s) {
  if (!seenFrame_) {
    seenFrame_ = true;
    size_ = frame.size();
    if (!referenceFull_.empty() && referenceFull_.size() != size_)
      throw std::runtime_error("the reference view is " + std::to_string(referenceFull_.cols) + "x" +
                               std::to_string(referenceFull_.rows) + ", the video " +
                               std::to_string(size_.width) + "x" + std::to_string(size_.height));
    scale_ = size_.width > kWorkWidth ? static_cast<double>(kWorkWidth) / size_.width : 1.0;
    history_.front().start_s = history_.front().end_s = time_s;
    lastCheck_s_ = time_s;
    nextCheck_s_ = time_s + settings_.every_s;
    changed_s_ = time_s;
    if (!referenceFull_.empty())
      takeReference(referenceFull_, cv::Mat());
  } else if (frame.size() != size_) {
    throw std::runtime_error("the frame size changed while the view was watched");
  }
  lastTime_s_ = std::max(lastTime_s_, time_s);
  history_.back().end_s = std::max(history_.back().end_s, time_s);

  bool changed = false;
  // Frames read before the source was lost may still come, from a run
  // that counts several at once: only a later one ends the loss.
  if (lost_ && time_s <= lostAt_s_)
    return false;
  if (lost_) {
    // The source is back: the picture is judged afresh.
    lost_ = false;
    changed_s_ = time_s;
    frozen_ = false;
    anchorSparse_.release();
    changed |= enter(viewed_, time_s);
  }
  if (settings_.live && frozenCheck(frame, time_s) != frozen_) {
    frozen_ = !frozen_;
    // Frozen since the picture last changed.
    changed |= enter(frozen_ ? ViewState::Frozen : viewed_, frozen_ ? changed_s_ : time_s);
  }

  // Three samples a step apart, the last at the check's frame.
  const double due = nextCheck_s_ - (2 - samplesDue_) * sampleStep_s_;
  if (time_s >= due) {
    sample(frame);
    if (samplesDue_ < 2) {
      ++samplesDue_;
    } else {
      samplesDue_ = 0;
      const ViewState found = check(time_s);
      const double since = lastCheck_s_;
      lastCheck_s_ = time_s;
      while (nextCheck_s_ <= time_s)
        nextCheck_s_ += settings_.every_s;
      if (found != viewed_) {
        // The view was still as before at the last check: a trouble came
        // since then, and every interval it may have touched is flagged;
        // one is over only once a check sees it so.
        const bool worsened = worse(found, viewed_) == found;
        viewed_ = found;
        if (!frozen_)
          changed |= enter(found, worsened ? since : time_s);
      }
    }
  }
  return changed;
}

bool ViewHealth::redrawn(std::vector<cv::Point2d> anchors) {
  if ((viewed_ != ViewState::Ok && viewed_ != ViewState::Moved) || frozen_ || lost_)
    return false;
  anchors_ = std::move(anchors);
  transform_ = cv::Matx23d(1, 0, 0, 0, 1, 0);
  reference_.release();
  referenceFull_.release();
  referencePoints_.clear();
  referenceDescriptors_.release();
  if (viewed_ == ViewState::Moved) {
    viewed_ = ViewState::Ok;
    enter(ViewState::Ok, lastTime_s_);
  }
  return true;
}

bool ViewHealth::signalLost(double time_s) {
  if (lost_)
    return false;
  lost_ = true;
  lostAt_s_ = time_s;
  lastTime_s_ = std::max(lastTime_s_, time_s);
  history_.back().end_s = std::max(history_.back().end_s, time_s);
  return enter(ViewState::NoSignal, time_s);
}

void ViewHealth::finish(double time_s) {
  lastTime_s_ = std::max(lastTime_s_, time_s);
  history_.back().end_s = std::max(history_.back().end_s, time_s);
}

bool ViewHealth::enter(ViewState state, double time_s) {
  StateSpan& current = history_.back();
  if (state == current.state)
    return false;
  const double at = std::max(time_s, current.start_s);
  if (at <= current.start_s) {
    // The current state lasted no time at all: it never was.
    current.state = state;
    if (history_.size() > 1 && history_[history_.size() - 2].state == state) {
      // The span before goes on: it has not ended after all.
      StateSpan& before = history_[history_.size() - 2];
      ended_s_ -= before.end_s - before.start_s;
      if (before.state == ViewState::Ok)
        endedOk_s_ -= before.end_s - before.start_s;
      before.end_s = current.end_s;
      history_.pop_back();
    }
    return true;
  }
  const double end = std::max(at, current.end_s);
  current.end_s = at;
  ended_s_ += at - current.start_s;
  if (current.state == ViewState::Ok)
    endedOk_s_ += at - current.start_s;
  history_.push_back({state, at, end});
  if (history_.size() > kMaxSpans) {
    history_.erase(history_.begin());
    ++spansForgotten_;
  }
  return true;
}

double ViewHealth::okShare() const {
  const StateSpan& current = history_.back();
  const double now = current.end_s - current.start_s;
  const double total = ended_s_ + now;
  const double ok = endedOk_s_ + (current.state == ViewState::Ok ? now : 0);
  return total > 0 ? std::clamp(ok / total, 0.0, 1.0) : 1.0;
}

void ViewHealth::sample(const cv::Mat& frame) {
  if (frame.channels() == 3)
    cv::cvtColor(frame, grey_, cv::COLOR_BGR2GRAY);
  else
    frame.copyTo(grey_);
  cv::Mat& into = samples_[static_cast<std::size_t>(samplesTaken_ % 3)];
  if (scale_ < 1)
    cv::resize(grey_, into, cv::Size(), scale_, scale_, cv::INTER_AREA);
  else
    grey_.copyTo(into);
  ++samplesTaken_;
}

bool ViewHealth::frozenCheck(const cv::Mat& frame, double time_s) {
  cv::resize(frame, sparse_, cv::Size((frame.cols + kSparseStep - 1) / kSparseStep,
                                      (frame.rows + kSparseStep - 1) / kSparseStep),
             0, 0, cv::INTER_NEAREST);
  if (anchorSparse_.empty()) {
    sparse_.copyTo(anchorSparse_);
    changed_s_ = time_s;
    return false;
  }
  cv::absdiff(sparse_, anchorSparse_, sparseDiff_);
  const cv::Scalar mean = cv::mean(sparseDiff_);
  const double level = (mean[0] + mean[1] + mean[2] + mean[3]) / sparse_.channels();
  if (level >= kSameLevel) {
    std::swap(sparse_, anchorSparse_);
    changed_s_ = time_s;
    return false;
  }
  return time_s - changed_s_ >= settings_.frozen_s;
}

ViewState ViewHealth::check(double time_s) {
  // The median of the samples taken, as far as there are three.
  const int have = std::min(samplesTaken_, 3);
  const cv::Mat& latest = samples_[static_cast<std::size_t>((samplesTaken_ - 1) % 3)];
  if (have < 3) {
    latest.copyTo(median_);
    still_ = cv::Mat(latest.size(), CV_8U, cv::Scalar(255));
  } else {
    // Each sample at the latest one's brightness first: a cloud or the
    // exposure changes every pixel at once, which is no motion.
    const double level = std::max(1.0, cv::mean(latest)[0]);
    for (std::size_t k = 0; k < 3; ++k)
      samples_[k].convertTo(levelled_[k], -1, level / std::max(1.0, cv::mean(samples_[k])[0]));
    cv::min(levelled_[0], levelled_[1], low_);
    cv::max(levelled_[0], levelled_[1], high_);
    // What stood still: each sample's pixel within kStillRange of what the
    // others had within kSwayRadius of it, so that a mast swaying in the
    // wind by a pixel or two leaves its view still, where a vehicle that
    // moved between the samples does not.
    cv::max(high_, levelled_[2], range_);   // the samples' highest
    cv::min(low_, levelled_[2], still_);    // and lowest
    for (std::size_t k = 0; k < 3; ++k) {
      cv::dilate(levelled_[k], spread_, sway_);
      k == 0 ? spread_.copyTo(reach_) : cv::min(reach_, spread_, reach_);
    }
    cv::subtract(range_, reach_, range_);   // above the lowest of the others' highs nearby
    for (std::size_t k = 0; k < 3; ++k) {
      cv::erode(levelled_[k], spread_, sway_);
      k == 0 ? spread_.copyTo(reach_) : cv::max(reach_, spread_, reach_);
    }
    cv::subtract(reach_, still_, still_);   // below the highest of the others' lows nearby
    cv::max(range_, still_, range_);
    cv::compare(range_, kStillRange, still_, cv::CMP_LT);
    cv::erode(still_, still_, cv::Mat(), cv::Point(-1, -1), 2);
    cv::min(high_, levelled_[2], high_);
    cv::max(low_, high_, median_);
  }
  measures_ = ViewMeasures{};
  measures_.time_s = time_s;
  measures_.brightness = median(median_);
  if (reference_.empty())
    takeReference(median_, still_);
  measures_.referenceSharpness = referenceSharpness_;
  measures_.referenceFeatures = static_cast<int>(referencePoints_.size());
  if (measures_.brightness < settings_.darkBelow)
    return ViewState::Dark;
  measures_.sharpness = sharpnessOf(median_, &measures_.flatShare);
  if (measures_.flatShare > kBlockedFlatShare || measures_.sharpness < kBlockedSharpness * referenceSharpness_)
    return ViewState::Blocked;
  measures_.fit = fitToReference(median_, measures_.features);
  edgesOf(median_, edges_);
  measures_.edgeShift_px = cv::phaseCorrelate(referenceEdges_, edges_, window_, &measures_.edgeResponse) / scale_;
  const ViewFit& fit = measures_.fit;
  if (fit.valid && fit.largestShift_px > settings_.moved_px && followable(fit)) {
    // The check before saw the view as it was: the move came since, and
    // the lines lay where they were until now.
    follows_.push_back({time_s, lastCheck_s_, fit.largestShift_px, fit.drawnShift_px, fit.transform,
                        fit.inliers, fit.residual_px});
    if (follows_.size() > kMaxFollows) {
      follows_.erase(follows_.begin());
      ++followsForgotten_;
    }
    transform_ = fit.transform;
    return ViewState::Ok;
  }
  if (fit.valid)
    return fit.largestShift_px > settings_.moved_px ? ViewState::Moved : ViewState::Ok;
  // No fit: on a road busy enough to hide most of its features (and whose
  // lane marks repeat too alike for a match by its looks alone), the edges
  // of the whole view place it. Placed surely close to where the lines are
  // counted, it is ok. Placed far off, it is moved when the reference's
  // features are found where that shift puts them, more of them than where
  // the lines are counted: a passing lorry's edges can outweigh the road's,
  // but they do not carry the road's features with them.
  if (measures_.edgeResponse >= kEdgeResponse) {
    const cv::Point2d shift = measures_.edgeShift_px;
    const cv::Matx23d shifted(1, 0, shift.x, 0, 1, shift.y);
    if (shiftsOf(shifted).first <= settings_.moved_px)
      return ViewState::Ok;
    const int there = placedBy(shifted), here = placedBy(transform_);
    measures_.edgePlaced = there;
    if (there >= kMinInliers && there >= 2 * here)
      return ViewState::Moved;
    return viewed_;
  }
  // No fit: the view is another one when it has plenty to match, the
  // reference did too, and it is lit about as well (a dim view's features
  // are few and faint, and its noise makes more); else it cannot tell.
  const bool unknown = measures_.features >= kPlentyFeatures &&
                       measures_.referenceFeatures >= kPlentyFeatures &&
                       measures_.brightness >= 0.5 * referenceBrightness_;
  return unknown ? ViewState::Moved : viewed_;
}

void ViewHealth::takeReference(const cv::Mat& grey, const cv::Mat& still) {
  if (grey.size() == size_ && scale_ < 1) {
    cv::resize(grey, reference_, cv::Size(), scale_, scale_, cv::INTER_AREA);
  } else {
    grey.copyTo(reference_);
  }
  if (referenceFull_.empty()) {
    if (scale_ < 1)
      cv::resize(grey, referenceFull_, size_, 0, 0, cv::INTER_LINEAR);
    else
      grey.copyTo(referenceFull_);
  }
  edgesOf(reference_, referenceEdges_);
  if (window_.size() != reference_.size())
    cv::createHanningWindow(window_, reference_.size(), CV_32F);
  double flat = 0;
  referenceSharpness_ = sharpnessOf(reference_, &flat);
  referenceBrightness_ = median(reference_);
  if (still.empty())
    orb_->detectAndCompute(reference_, cv::noArray(), referencePoints_, referenceDescriptors_);
  else
    orb_->detectAndCompute(reference_, still, referencePoints_, referenceDescriptors_);
}

void ViewHealth::edgesOf(const cv::Mat& grey, cv::Mat& edges) {
  cv::Sobel(grey, gradX_, CV_32F, 1, 0);
  cv::Sobel(grey, gradY_, CV_32F, 0, 1);
  cv::magnitude(gradX_, gradY_, edges);
}

double ViewHealth::sharpnessOf(const cv::Mat& grey, double* flatShare) {
  // At half size the sensor's noise is halved and the view's edges stay.
  cv::pyrDown(grey, half_);
  cv::Laplacian(half_, laplacian_, CV_16S);
  cv::Scalar mean, deviation;
  cv::meanStdDev(laplacian_, mean, deviation);
  const double brightness = std::max(1.0, cv::mean(half_)[0]);
  int blocks = 0, flat = 0;
  for (int y = 0; y + kBlockSide <= half_.rows; y += kBlockSide)
    for (int x = 0; x + kBlockSide <= half_.cols; x += kBlockSide) {
      cv::Scalar m, d;
      cv::meanStdDev(half_(cv::Rect(x, y, kBlockSide, kBlockSide)), m, d);
      ++blocks;
      flat += d[0] < kFlatDeviation;
    }
  *flatShare = blocks ? static_cast<double>(flat) / blocks : 0;
  // Relative to the brightness, so that dusk or a cloud (which scale every
  // edge alike) leave it alone.
  return deviation[0] / brightness;
}

ViewFit ViewHealth::fitToReference(const cv::Mat& grey, int& features) {
  ViewFit fit;
  orb_->detectAndCompute(grey, still_, points_, descriptors_);
  features = static_cast<int>(points_.size());
  if (descriptors_.empty() || referenceDescriptors_.empty())
    return fit;
  knn_.clear();
  matcher_->knnMatch(referenceDescriptors_, descriptors_, knn_, 2);
  // Each feature of the view taken once, by its best match: many of the
  // reference's matched to one point would agree on a fit that shrinks the
  // picture to that point.
  best_.assign(points_.size(), nullptr);
  for (const std::vector<cv::DMatch>& pair : knn_)
    if (pair.size() == 2 && pair[0].distance < kRatio * pair[1].distance) {
      const cv::DMatch*& taken = best_[static_cast<std::size_t>(pair[0].trainIdx)];
      if (!taken || pair[0].distance < taken->distance)
        taken = &pair[0];
    }
  std::vector<cv::Point2f> from, to;
  for (const cv::DMatch* match : best_)
    if (match) {
      from.push_back(referencePoints_[static_cast<std::size_t>(match->queryIdx)].pt);
      to.push_back(points_[static_cast<std::size_t>(match->trainIdx)].pt);
    }
  fit.matches = static_cast<int>(from.size());
  if (fit.matches < kMinInliers)
    return fit;
  std::vector<uchar> inliers;
  const cv::Mat affine = cv::estimateAffinePartial2D(from, to, inliers, cv::RANSAC, kFitError_px);
  if (affine.empty())
    return fit;
  fit.inliers = cv::countNonZero(inliers);
  if (fit.inliers < kMinInliers)
    return fit;
  const cv::Matx23d a(affine);
  const double scale = std::hypot(a(0, 0), a(1, 0)), turn = std::atan2(a(1, 0), a(0, 0));
  if (std::abs(scale - 1) > kMaxScaleChange || std::abs(turn) > kMaxTurn_rad)
    return fit;
  double error = 0;
  for (std::size_t i = 0; i < from.size(); ++i)
    if (inliers[i]) {
      const cv::Vec3d p(from[i].x, from[i].y, 1);
      error += cv::norm(cv::Point2d(a * p) - cv::Point2d(to[i].x, to[i].y));
    }
  fit.valid = true;
  fit.residual_px = error / fit.inliers / scale_;
  // In video pixels: the rotation and scale stay, the shift grows.
  fit.transform = a;
  fit.transform(0, 2) /= scale_;
  fit.transform(1, 2) /= scale_;
  std::tie(fit.largestShift_px, fit.drawnShift_px) = shiftsOf(fit.transform);
  return fit;
}

int ViewHealth::placedBy(const cv::Matx23d& transform) const {
  // In working pixels.
  cv::Matx23d t = transform;
  t(0, 2) *= scale_;
  t(1, 2) *= scale_;
  int placed = 0;
  for (std::size_t r = 0; r < referencePoints_.size(); ++r) {
    const cv::Point2f& at = referencePoints_[r].pt;
    const cv::Point2d there = t * cv::Vec3d(at.x, at.y, 1);
    for (std::size_t v = 0; v < points_.size(); ++v)
      if (cv::norm(cv::Point2d(points_[v].pt) - there) <= kFitError_px &&
          cv::norm(referenceDescriptors_.row(static_cast<int>(r)), descriptors_.row(static_cast<int>(v)),
                   cv::NORM_HAMMING) <= kPlacedDistance) {
        ++placed;
        break;
      }
  }
  return placed;
}

std::pair<double, double> ViewHealth::shiftsOf(const cv::Matx23d& transform) const {
  std::vector<cv::Point2d> ends = anchors_;
  if (ends.empty())
    ends = {{0, 0}, {static_cast<double>(size_.width), 0}, {0, static_cast<double>(size_.height)},
            {static_cast<double>(size_.width), static_cast<double>(size_.height)}};
  double largest = 0, drawn = 0;
  for (const cv::Point2d& end : ends) {
    const cv::Vec3d at(end.x, end.y, 1);
    const cv::Point2d moved = transform * at, counted = transform_ * at;
    largest = std::max(largest, cv::norm(moved - counted));
    drawn = std::max(drawn, cv::norm(moved - end));
  }
  return {largest, drawn};
}

bool ViewHealth::followable(const ViewFit& fit) const {
  return settings_.follow_px > 0 && fit.valid && fit.drawnShift_px <= settings_.follow_px &&
         fit.inliers >= kFollowInliers && fit.inliers >= kFollowInlierShare * fit.matches &&
         fit.residual_px <= kFollowResidual_px;
}

IntervalQuality ViewHealth::quality(double start_s, double end_s) const {
  IntervalQuality q;
  const double end = std::min(end_s, lastTime_s_);
  if (end <= start_s) {
    // Seen for an instant at most: as the state at its start.
    for (const StateSpan& span : history_)
      if (span.start_s <= start_s && (start_s < span.end_s || &span == &history_.back()) &&
          start_s <= lastTime_s_) {
        q.worst = span.state;
        q.quality = span.state == ViewState::Ok ? 1 : 0;
      }
    return q;
  }
  double ok = 0;
  for (const StateSpan& span : history_) {
    const double from = std::max(span.start_s, start_s), to = std::min(span.end_s, end);
    if (to > from || (span.start_s >= start_s && span.start_s < end))
      q.worst = worse(q.worst, span.state);
    if (to > from && span.state == ViewState::Ok)
      ok += to - from;
  }
  q.quality = std::clamp(ok / (end - start_s), 0.0, 1.0);
  return q;
}

std::string stateLine(const ViewHealth& health) {
  const ViewMeasures& m = health.measures();
  char text[256];
  std::string line = std::string("view ") + stateName(health.state());
  std::snprintf(text, sizeof text, " from %.1f s", health.since_s());
  line += text;
  switch (health.state()) {
  case ViewState::Dark:
    std::snprintf(text, sizeof text, " (median brightness %.0f)", m.brightness);
    break;
  case ViewState::Blocked:
    std::snprintf(text, sizeof text, " (sharpness %.3f, the reference view's %.3f; %.0f%% of the picture flat)",
                  m.sharpness, m.referenceSharpness, m.flatShare * 100);
    break;
  case ViewState::Moved:
    if (m.fit.valid)
      std::snprintf(text, sizeof text, " (a line's end shifted by %.1f px; %d of %d features agree)",
                    m.fit.largestShift_px, m.fit.inliers, m.fit.matches);
    else if (m.edgePlaced > 0)
      std::snprintf(text, sizeof text, " (the view's edges shifted by %.1f, %.1f px; %d features found there)",
                    m.edgeShift_px.x, m.edgeShift_px.y, m.edgePlaced);
    else
      std::snprintf(text, sizeof text, " (%d features, none placed on the reference view)", m.features);
    break;
  default:
    text[0] = '\0';
  }
  return line + text;
}

} // namespace health
