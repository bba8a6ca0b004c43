/*
 * Follows vehicles across frames with one Kalman filter per track over centre, size and centre
 * velocity. Each update() predicts every active track, scores each track–detection pair by one
 * minus box overlap, and lets assignMinCost pick the pairing. Matched tracks are corrected and may
 * be confirmed; the rest count a miss and may end. Detections left over start tentative tracks in
 * reusable slots. The buffers measurement_, cost_, match_ and detectionTaken_ are members so that
 * a steady run reuses them and allocates nothing.
 */
#include "tracker.h"

#include "cascade_search.h"

namespace counting {
namespace {

// State: centre x, centre y, width, height, and the centre's velocity in
// pixels per frame. The size follows a random walk.
constexpr int kState = 6;
// The measurement is the first four state entries; the velocity is never measured, only inferred
// from how the centre moves.
constexpr int kMeasure = 4;

cv::Rect2d boxFromState(const cv::Mat& state) {
  const float cx = state.at<float>(0), cy = state.at<float>(1);
  // Width and height are held to at least one pixel, so a size that drifts to zero or below in the
  // random walk still gives a box with area.
  const float w = std::max(state.at<float>(2), 1.0f), h = std::max(state.at<float>(3), 1.0f);
  return {cx - w / 2.0, cy - h / 2.0, w, h};
}

void toMeasurement(const cv::Rect2d& box, cv::Mat& m) {
  m.at<float>(0) = static_cast<float>(box.x + box.width / 2.0);
  m.at<float>(1) = static_cast<float>(box.y + box.height / 2.0);
  m.at<float>(2) = static_cast<float>(box.width);
  m.at<float>(3) = static_cast<float>(box.height);
}

} // namespace

Tracker::Tracker(TrackerParams params) : params_(params), measurement_(kMeasure, 1, CV_32F) {}

void Tracker::start(Track& track, const cv::Rect2d& box, int detection) {
  cv::KalmanFilter& f = track.filter;
  f.init(kState, kMeasure, 0, CV_32F);
  cv::setIdentity(f.transitionMatrix);
  // Each predict adds the velocity to the centre: a centre at x 100 with velocity 3 is predicted
  // at x 103.
  f.transitionMatrix.at<float>(0, 4) = 1.0f;
  f.transitionMatrix.at<float>(1, 5) = 1.0f;
  f.measurementMatrix.setTo(0);
  for (int i = 0; i < kMeasure; ++i)
    f.measurementMatrix.at<float>(i, i) = 1.0f;
  // Vehicles keep their speed: little process noise on the velocity; the
  // detector's boxes wobble by a few pixels between frames.
  f.processNoiseCov.setTo(0);
  for (int i = 0; i < 4; ++i)
    f.processNoiseCov.at<float>(i, i) = 1.0f;
  f.processNoiseCov.at<float>(4, 4) = f.processNoiseCov.at<float>(5, 5) = 0.05f;
  cv::setIdentity(f.measurementNoiseCov, cv::Scalar::all(4.0));
  f.errorCovPost.setTo(0);
  for (int i = 0; i < 4; ++i)
    f.errorCovPost.at<float>(i, i) = 10.0f;
  // The first detection says nothing about the speed.
  f.errorCovPost.at<float>(4, 4) = f.errorCovPost.at<float>(5, 5) = 100.0f;
  toMeasurement(box, measurement_);
  f.statePost.setTo(0);
  for (int i = 0; i < kMeasure; ++i)
    f.statePost.at<float>(i) = measurement_.at<float>(i);

  track.active = true;
  track.fresh = true;
  track.confirmedNow = false;
  track.id = 0;
  track.hits = 1;
  track.missed = 0;
  track.matched = true;
  track.detection = detection;
  track.box = box;
  // With confirm at 1 or less, the first detection confirms the track and numbers it at once.
  if (params_.confirm <= 1) {
    track.id = ++lastId_;
    track.confirmedNow = true;
  }
}

void Tracker::endAll() {
  for (Track& t : slots_)
    t.active = false;
}

void Tracker::update(const std::vector<cv::Rect2d>& detections) {
  activeSlots_.clear();
  for (int i = 0; i < static_cast<int>(slots_.size()); ++i) {
    Track& t = slots_[i];
    // Both flags are cleared on every slot, inactive ones too, so after the update only tracks
    // started or confirmed in this update carry them.
    t.fresh = false;
    t.confirmedNow = false;
    if (!t.active)
      continue;
    activeSlots_.push_back(i);
    t.box = boxFromState(t.filter.predict());
  }

  const int rows = static_cast<int>(activeSlots_.size());
  const int cols = static_cast<int>(detections.size());
  cost_.resize(static_cast<std::size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const double o = detection::boxOverlap(slots_[activeSlots_[r]].box, detections[c]);
      // Below the gate a pair is worth nothing, the same as no match.
      cost_[static_cast<std::size_t>(r) * cols + c] = o >= params_.minOverlap ? 1.0 - o : 1.0;
    }
  assignMinCost(cost_, rows, cols, match_, assignment_);

  detectionTaken_.assign(cols, 0);
  for (int r = 0; r < rows; ++r) {
    Track& t = slots_[activeSlots_[r]];
    const int c = match_[r];
    // The assignment may still pair a track with a detection under the gate; the cost test turns
    // such a pair back into a miss.
    if (c >= 0 && cost_[static_cast<std::size_t>(r) * cols + c] < 1.0) {
      detectionTaken_[c] = 1;
      toMeasurement(detections[c], measurement_);
      t.filter.correct(measurement_);
      t.box = detections[c];
      t.matched = true;
      t.detection = c;
      t.missed = 0;
      ++t.hits;
      if (t.id == 0 && t.hits >= params_.confirm) {
        t.id = ++lastId_;
        t.confirmedNow = true;
      }
      continue;
    }
    t.matched = false;
    t.detection = -1;
    ++t.missed;
    // A tentative track ends on its first miss. With maxMissed 10, a confirmed one survives ten
    // misses in a row and ends on the eleventh.
    if (t.id == 0 || t.missed > params_.maxMissed)
      t.active = false;
  }

  std::size_t free = 0;
  for (int c = 0; c < cols; ++c) {
    if (detectionTaken_[c])
      continue;
    // The slot index only moves forward, so one scan serves all the detections. Slots whose tracks
    // ended earlier in this update can be reused. Fresh slots were started earlier in this loop
    // and are skipped.
    while (free < slots_.size() && (slots_[free].active || slots_[free].fresh))
      ++free;
    // When no slot is free, a new one is appended, and `free` is then its index.
    if (free == slots_.size())
      slots_.emplace_back();
    start(slots_[free], detections[c], c);
  }
}

} // namespace counting
