/*
 * Wraps a health::ViewHealth monitor for a counting run behind one mutex: frame() runs watch(),
 * which says each change of state and saves the reference view as a PNG once it exists, then says
 * each follow not yet said. The follow callback runs after the lock is released, since std::mutex
 * is not recursive and the callback may call back into quality() or transform(). linesChanged()
 * either makes the view the new reference or re-anchors the lines through the inverse transform.
 */
#include "count_health.h"

#include "whole_file.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>

namespace counting {
namespace {

// The lines' ends, carried by `transform` (the view's back to the
// reference view's, for lines drawn on a followed view).
std::vector<cv::Point2d> endsOf(const std::vector<CountingLine>& lines,
                                const cv::Matx23d& transform = cv::Matx23d(1, 0, 0, 0, 1, 0)) {
  // Two points per line, a then b, so there are twice as many points as lines; the default
  // identity leaves them as drawn, while a transform (1,0,5; 0,1,-3) takes (10,10) to (15,7).
  std::vector<cv::Point2d> ends;
  for (const CountingLine& line : lines) {
    ends.push_back(transform * cv::Vec3d(line.a.x, line.a.y, 1));
    ends.push_back(transform * cv::Vec3d(line.b.x, line.b.y, 1));
  }
  return ends;
}

// The summary's history holds the latest spans, this many at most.
constexpr std::size_t kSummarySpans = 500;

// Seconds to the tenth, as the summary gives times.
double tenths(double seconds) { return std::round(seconds * 10) / 10; }

cv::Point2d moved(const cv::Point2d& p, const cv::Matx23d& t) { return t * cv::Vec3d(p.x, p.y, 1); }

// The six entries as two rows of three, each rounded to four decimals, so 0.99987 becomes 0.9999.
nlohmann::json transformJson(const cv::Matx23d& t) {
  const auto r = [](double v) { return std::round(v * 10000) / 10000; };
  return {{r(t(0, 0)), r(t(0, 1)), r(t(0, 2))}, {r(t(1, 0)), r(t(1, 1)), r(t(1, 2))}};
}

} // namespace

CountingLine movedLine(const CountingLine& line, const cv::Matx23d& transform) {
  CountingLine out = line;
  out.a = moved(line.a, transform);
  out.b = moved(line.b, transform);
  return out;
}

Zone movedZone(const Zone& zone, const cv::Matx23d& transform) {
  Zone out = zone;
  for (cv::Point2d& corner : out.corners)
    corner = moved(corner, transform);
  return out;
}

Calibration movedCalibration(const Calibration& calibration, const cv::Matx23d& transform) {
  Calibration out = calibration;
  for (cv::Point2d& p : out.picture)
    p = moved(p, transform);
  // A view point goes back to the reference view, and from there to the
  // ground; the horizon's side is the same (the third coordinate of a
  // point is its reference point's).
  const cv::Matx33d t(transform(0, 0), transform(0, 1), transform(0, 2), transform(1, 0), transform(1, 1),
                      transform(1, 2), 0, 0, 1);
  // Right-multiplying by the inverse applies it first, so a view pixel is taken back to the
  // reference before toGround maps it; the row 0 0 1 makes the affine an invertible 3x3.
  out.toGround = calibration.toGround * t.inv();
  return out;
}

// health_ is built from settings_, not from the moved-from `settings`; this works because
// settings_ is declared before health_, and members are initialised in declaration order.
CountHealth::CountHealth(Settings settings, const std::vector<CountingLine>& lines, Say say, UtcOf utcOf)
    : settings_(std::move(settings)), health_(settings_.health, endsOf(lines), settings_.reference),
      say_(std::move(say)), utcOf_(std::move(utcOf)) {}

// Called with the lock held; says the monitor's state line, with the UTC of `time_s` added for a
// live source.
void CountHealth::said(double time_s) {
  std::string line = health::stateLine(health_);
  if (utcOf_)
    line += " at " + utcOf_(time_s);
  say_(line);
}

void CountHealth::frame(const cv::Mat& frame, double time_s) {
  std::vector<health::ViewFollow> news;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    watch(frame, time_s);
    const std::vector<health::ViewFollow>& follows = health_.follows();
    // followsSaid_ counts follows ever said, in absolute indices; the kept follows hold indices
    // forgotten to forgotten+size-1, and raising the counter to `forgotten` skips follows dropped
    // before they were said. Example: forgotten 3, two kept, followsSaid_ 1: the loop says
    // follows[0] and follows[1] and ends at 5.
    const std::size_t forgotten = health_.followsForgotten();
    for (followsSaid_ = std::max(followsSaid_, forgotten); followsSaid_ < forgotten + follows.size();
         ++followsSaid_) {
      const health::ViewFollow& f = follows[followsSaid_ - forgotten];
      char text[200];
      // snprintf cuts a longer line to the 200-byte buffer rather than overrunning it.
      std::snprintf(text, sizeof text,
                    "view followed from %.1f s: the lines moved by %.1f px, %.1f px from where they were drawn "
                    "(%d features agree within %.2f px)",
                    f.time_s, f.shift_px, f.drawnShift_px, f.inliers, f.residual_px);
      std::string line = text;
      if (utcOf_)
        line += " at " + utcOf_(f.time_s);
      say_(line);
      news.push_back(f);
    }
  }
  // Outside the lock: the run moves its lines, and may ask the quality.
  if (followed_)
    for (const health::ViewFollow& f : news)
      followed_(f);
}

void CountHealth::watch(const cv::Mat& frame, double time_s) {
  if (health_.frame(frame, time_s))
    said(time_s);
  // saved_ is set before the path is checked, so an empty referenceOut or a failed write is not
  // retried on every frame; linesChanged() clears it when a new reference is taken.
  if (!saved_ && !health_.reference().empty()) {
    saved_ = true;
    if (settings_.referenceOut.empty())
      return;
    std::vector<uchar> png;
    std::string error;
    if (!cv::imencode(".png", health_.reference(), png))
      error = "cannot encode the reference view for " + settings_.referenceOut;
    else
      runtime::writeWholeFile(settings_.referenceOut, std::string(png.begin(), png.end()), error);
    if (!error.empty()) {
      failure_ = error;
      say_(error);
    }
  }
}

bool CountHealth::linesChanged(const std::vector<CountingLine>& lines) {
  const std::lock_guard<std::mutex> hold(lock_);
  const health::ViewState before = health_.state();
  // After a redraw the new reference has to be saved again, and the state is said only if it
  // changed, at the time the monitor gives for it.
  if (health_.redrawn(endsOf(lines))) {
    saved_ = false;
    if (health_.state() != before)
      said(health_.since_s());
    return true;
  }
  const cv::Matx23d& t = health_.transform();
  cv::Matx23d back;
  // The new lines were drawn on the current view; the inverse transform takes their ends back to
  // reference pixels, where the monitor measures moves.
  cv::invertAffineTransform(t, back);
  health_.setAnchors(endsOf(lines, back));
  return false;
}

cv::Matx23d CountHealth::transform() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return health_.transform();
}

void CountHealth::signalLost(double time_s) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (health_.signalLost(time_s))
    said(time_s);
}

void CountHealth::finish(double time_s) {
  const std::lock_guard<std::mutex> hold(lock_);
  health_.finish(time_s);
}

health::ViewState CountHealth::state() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return health_.state();
}

std::pair<double, std::string> CountHealth::quality(double start_s, double end_s) const {
  const std::lock_guard<std::mutex> hold(lock_);
  // The returned share is rounded to thousandths, so 0.87654 becomes 0.877; an empty string stands
  // for a worst state of Ok.
  const health::IntervalQuality q = health_.quality(start_s, end_s);
  return {std::round(q.quality * 1000) / 1000,
          q.worst == health::ViewState::Ok ? std::string() : health::stateName(q.worst)};
}

nlohmann::json CountHealth::json() const {
  const std::lock_guard<std::mutex> hold(lock_);
  using nlohmann::json;
  const health::ViewMeasures& m = health_.measures();
  json fit = nullptr;
  if (m.fit.valid) {
    const cv::Matx23d& t = m.fit.transform;
    fit = {{"transform", {{t(0, 0), t(0, 1), t(0, 2)}, {t(1, 0), t(1, 1), t(1, 2)}}},
           {"matches", m.fit.matches},
           {"inliers", m.fit.inliers},
           {"residual_px", std::round(m.fit.residual_px * 100) / 100},
           {"largest_shift_px", std::round(m.fit.largestShift_px * 10) / 10},
           {"drawn_shift_px", std::round(m.fit.drawnShift_px * 10) / 10}};
  }
  json measured = {{"time_s", tenths(m.time_s)},
                   {"brightness", m.brightness},
                   {"sharpness", std::round(m.sharpness * 1000) / 1000},
                   {"reference_sharpness", std::round(m.referenceSharpness * 1000) / 1000},
                   {"flat_share", std::round(m.flatShare * 1000) / 1000},
                   {"features", m.features},
                   {"reference_features", m.referenceFeatures},
                   {"fit", fit},
                   {"edge_shift_px", {std::round(m.edgeShift_px.x * 10) / 10, std::round(m.edgeShift_px.y * 10) / 10}},
                   {"edge_response", std::round(m.edgeResponse * 1000) / 1000}};
  // The latest spans only: a camera that flaps for months would make the
  // summary grow without end; the ok share is the whole run's all the same.
  const std::vector<health::StateSpan>& spans = health_.history();
  const std::size_t shown = std::min(spans.size(), kSummarySpans);
  json history = json::array();
  // Starts `shown` spans before the end, so the latest spans are listed oldest first.
  for (auto span = spans.end() - static_cast<std::ptrdiff_t>(shown); span != spans.end(); ++span) {
    json row = {{"state", health::stateName(span->state)}, {"start_s", tenths(span->start_s)},
                {"end_s", tenths(span->end_s)}};
    if (utcOf_) {
      row["start_utc"] = utcOf_(span->start_s);
      row["end_utc"] = utcOf_(span->end_s);
    }
    history.push_back(row);
  }
  // history_dropped adds the spans the monitor forgot to the kept ones left out: with 10 forgotten
  // and 520 kept, 500 are shown and 30 dropped.
  json out = {{"state", health::stateName(health_.state())},
              {"since_s", tenths(health_.since_s())},
              {"ok_share", std::round(health_.okShare() * 1000) / 1000},
              {"measured", measured},
              {"history", history},
              {"history_dropped", health_.spansForgotten() + spans.size() - shown}};
  if (utcOf_)
    out["since_utc"] = utcOf_(health_.since_s());
  json follows = json::array();
  // Every follow the monitor still keeps, each with the transform it fitted; followed_dropped
  // gives how many older ones it forgot.
  for (const health::ViewFollow& f : health_.follows()) {
    json row = {{"at_s", tenths(f.time_s)},
                {"since_s", tenths(f.since_s)},
                {"shift_px", std::round(f.shift_px * 10) / 10},
                {"drawn_shift_px", std::round(f.drawnShift_px * 10) / 10},
                {"inliers", f.inliers},
                {"residual_px", std::round(f.residual_px * 100) / 100},
                {"transform", transformJson(f.transform)}};
    if (utcOf_)
      row["at_utc"] = utcOf_(f.time_s);
    follows.push_back(row);
  }
  out["followed"] = follows;
  out["followed_dropped"] = health_.followsForgotten();
  out["transform"] = transformJson(health_.transform());
  return out;
}

std::string CountHealth::failure() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return failure_;
}

} // namespace counting
