#include "count_health.h"

#include "whole_file.h"

#include <opencv2/imgcodecs.hpp>

#include <cmath>

namespace counting {
namespace {

std::vector<cv::Point2d> endsOf(const std::vector<CountingLine>& lines) {
  std::vector<cv::Point2d> ends;
  for (const CountingLine& line : lines) {
    ends.push_back(line.a);
    ends.push_back(line.b);
  }
  return ends;
}

// Seconds to the tenth, as the summary gives times.
double tenths(double seconds) { return std::round(seconds * 10) / 10; }

} // namespace

CountHealth::CountHealth(Settings settings, const std::vector<CountingLine>& lines, Say say, UtcOf utcOf)
    : settings_(std::move(settings)), health_(settings_.health, endsOf(lines), settings_.reference),
      say_(std::move(say)), utcOf_(std::move(utcOf)) {}

void CountHealth::said(double time_s) {
  std::string line = health::stateLine(health_);
  if (utcOf_)
    line += " at " + utcOf_(time_s);
  say_(line);
}

void CountHealth::frame(const cv::Mat& frame, double time_s) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (health_.frame(frame, time_s))
    said(time_s);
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
           {"largest_shift_px", std::round(m.fit.largestShift_px * 10) / 10}};
  }
  json measured = {{"time_s", tenths(m.time_s)},
                   {"brightness", m.brightness},
                   {"sharpness", std::round(m.sharpness * 1000) / 1000},
                   {"reference_sharpness", std::round(m.referenceSharpness * 1000) / 1000},
                   {"flat_share", std::round(m.flatShare * 1000) / 1000},
                   {"features", m.features},
                   {"reference_features", m.referenceFeatures},
                   {"fit", fit}};
  json history = json::array();
  double ok = 0, total = 0;
  for (const health::StateSpan& span : health_.history()) {
    json row = {{"state", health::stateName(span.state)}, {"start_s", tenths(span.start_s)},
                {"end_s", tenths(span.end_s)}};
    if (utcOf_) {
      row["start_utc"] = utcOf_(span.start_s);
      row["end_utc"] = utcOf_(span.end_s);
    }
    history.push_back(row);
    total += span.end_s - span.start_s;
    if (span.state == health::ViewState::Ok)
      ok += span.end_s - span.start_s;
  }
  json out = {{"state", health::stateName(health_.state())},
              {"since_s", tenths(health_.since_s())},
              {"ok_share", total > 0 ? std::round(ok / total * 1000) / 1000 : 1.0},
              {"measured", measured},
              {"history", history}};
  if (utcOf_)
    out["since_utc"] = utcOf_(health_.since_s());
  return out;
}

std::string CountHealth::failure() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return failure_;
}

} // namespace counting
