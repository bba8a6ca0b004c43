#include "ground_speed.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace counting {
namespace {

// The fewest samples, and the least share of the window they must span,
// for a fit to be trusted.
constexpr std::size_t kMinSamples = 5;
constexpr double kMinSpan = 0.8;
// Below this speed a vehicle has no direction to measure its length along.
constexpr double kMinLengthSpeed = 0.5;  // metres a second
// How far back a track's history must reach: a little over the fit's whole
// window, so that a crossing settled a frame late still finds its first
// samples.
constexpr double kHistorySpan = 2 * kSpeedHalfWindow * 1.25;
// The most samples a track's history grows to, about 1,600 frames a second
// over kHistorySpan: timestamps that stand still cannot grow it for ever.
constexpr std::size_t kMaxHistory = 2048;

cv::Point2d bottomMiddle(const cv::Rect2d& box) { return {box.x + box.width / 2, box.y + box.height}; }

// The part [t0, t1] of the line p + t d inside `box` (edges included);
// false when it misses the box.
bool clip(const cv::Point2d& p, const cv::Point2d& d, const cv::Rect2d& box, double& t0, double& t1) {
  t0 = -HUGE_VAL;
  t1 = HUGE_VAL;
  const double lo[2] = {box.x, box.y}, hi[2] = {box.x + box.width, box.y + box.height};
  const double at[2] = {p.x, p.y}, step[2] = {d.x, d.y};
  for (int k = 0; k < 2; ++k) {
    if (std::abs(step[k]) < 1e-12) {
      if (at[k] < lo[k] - 1e-9 || at[k] > hi[k] + 1e-9)
        return false;
      continue;
    }
    double a = (lo[k] - at[k]) / step[k], b = (hi[k] - at[k]) / step[k];
    if (a > b)
      std::swap(a, b);
    t0 = std::max(t0, a);
    t1 = std::min(t1, b);
  }
  return t0 <= t1;
}

} // namespace

std::optional<GroundMotion> fitGroundMotion(const std::vector<GroundSample>& samples, double time_s,
                                            double half) {
  double n = 0, st = 0, sx = 0, sy = 0, first = HUGE_VAL, last = -HUGE_VAL;
  for (const GroundSample& s : samples)
    if (std::abs(s.time_s - time_s) <= half + 1e-9) {
      n += 1;
      st += s.time_s;
      sx += s.ground.x;
      sy += s.ground.y;
      first = std::min(first, s.time_s);
      last = std::max(last, s.time_s);
    }
  if (n < static_cast<double>(kMinSamples) || last - first < kMinSpan * half)
    return std::nullopt;
  const double mt = st / n, mx = sx / n, my = sy / n;
  double tt = 0, tx = 0, ty = 0;
  for (const GroundSample& s : samples)
    if (std::abs(s.time_s - time_s) <= half + 1e-9) {
      const double dt = s.time_s - mt;
      tt += dt * dt;
      tx += dt * (s.ground.x - mx);
      ty += dt * (s.ground.y - my);
    }
  if (!(tt > 0))
    return std::nullopt;
  return GroundMotion{{tx / tt, ty / tt}};
}

std::optional<double> boxGroundLength(const Calibration& cal, const cv::Rect2d& box,
                                      const cv::Point2d& direction) {
  const double bottom = box.y + box.height;
  const auto left = cal.toGroundPoint({box.x, bottom});
  const auto right = cal.toGroundPoint({box.x + box.width, bottom});
  const auto middle = cal.toGroundPoint(bottomMiddle(box));
  if (!left || !right || !middle)
    return std::nullopt;
  // The lower edge: the whole length of a vehicle seen from the side.
  double length = std::abs((*right - *left).dot(direction));
  // The ground line along the direction of travel through the ground point,
  // as far as the box reaches: the length of one seen end-on.
  const auto ahead = cal.toPicturePoint(*middle + direction);
  if (ahead) {
    const cv::Point2d p = bottomMiddle(box);
    double t0 = 0, t1 = 0;
    if (clip(p, *ahead - p, box, t0, t1)) {
      const auto a = cal.toGroundPoint(p + t0 * (*ahead - p));
      const auto b = cal.toGroundPoint(p + t1 * (*ahead - p));
      if (a && b)
        length = std::max(length, std::abs((*b - *a).dot(direction)));
    }
  }
  return length;
}

std::optional<std::vector<double>> parseLengthBins(const std::string& text, std::string& error) {
  std::vector<double> bins;
  std::string item;
  std::istringstream in(text);
  const auto refuse = [&](const std::string& why) {
    error = "--length-bins \"" + text + "\": " + why;
    return std::nullopt;
  };
  if (text.empty())
    return refuse("give one or more lengths in metres, such as 5.5,12.5");
  while (std::getline(in, item, ',')) {
    char* end = nullptr;
    const double v = std::strtod(item.c_str(), &end);
    if (item.empty() || !end || *end != '\0' || !std::isfinite(v))
      return refuse("\"" + item + "\" is not a number");
    if (v <= 0)
      return refuse("lengths must be above 0");
    if (!bins.empty() && v <= bins.back())
      return refuse("lengths must go up");
    bins.push_back(v);
  }
  if (text.back() == ',')
    return refuse("\"\" is not a number");
  return bins;
}

std::string lengthClass(double length, const std::vector<double>& bins) {
  const std::size_t i =
      static_cast<std::size_t>(std::upper_bound(bins.begin(), bins.end(), length) - bins.begin());
  return "L" + std::to_string(i + 1);
}

GroundSpeeds::GroundSpeeds(Calibration calibration, GroundSettings settings, CountSink* next)
    : calibration_(std::move(calibration)), settings_(std::move(settings)), next_(next) {
  // The declared rate is only a first guess: History::add grows the ring
  // when the frames come faster.
  const double fps = settings_.fps > 0 && settings_.fps < 1000 ? settings_.fps : 30.0;
  capacity_ = static_cast<std::size_t>(std::ceil(fps * kHistorySpan)) + 4;
}

void GroundSpeeds::History::add(const GroundSample& sample, std::size_t initial) {
  if (ring.empty())
    ring.resize(initial);
  // Full, and the oldest sample still within the span the fit may need:
  // twice the room, oldest first, rather than lose it.
  if (count == ring.size() && ring.size() < kMaxHistory &&
      sample.time_s - ring[next].time_s <= kHistorySpan) {
    std::rotate(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(next), ring.end());
    next = ring.size();
    ring.resize(std::min(ring.size() * 2, kMaxHistory));
  }
  ring[next] = sample;
  next = (next + 1) % ring.size();
  count = std::min(count + 1, ring.size());
}

void GroundSpeeds::crossing(const Crossing& crossing, const TrafficCounter& counter) {
  Held held;
  held.crossing = crossing;
  const std::vector<Track>& slots = counter.tracker().slots();
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (slots[i].active && slots[i].id == crossing.track)
      held.slot = static_cast<int>(i);
  held_.push_back(std::move(held));
}

void GroundSpeeds::settle(Held& held) {
  held.settled = true;
  if (held.isEnd || held.slot < 0 || static_cast<std::size_t>(held.slot) >= histories_.size())
    return;
  const History& h = histories_[static_cast<std::size_t>(held.slot)];
  window_.clear();
  for (std::size_t k = 0; k < h.count; ++k) {
    const GroundSample& s = h.ring[(h.next + h.ring.size() - h.count + k) % h.ring.size()];
    if (std::abs(s.time_s - held.crossing.time_s) <= kSpeedHalfWindow + 1e-9)
      window_.push_back(s);
  }
  const std::optional<GroundMotion> motion = fitGroundMotion(window_, held.crossing.time_s);
  if (!motion || !(motion->speedKmh() <= settings_.maxSpeedKmh))
    return;
  held.crossing.speedKmh = motion->speedKmh();
  const double speed = std::hypot(motion->velocity.x, motion->velocity.y);
  if (speed < kMinLengthSpeed)
    return;
  const cv::Point2d direction = motion->velocity * (1.0 / speed);
  lengths_.clear();
  for (const GroundSample& s : window_)
    if (const auto length = boxGroundLength(calibration_, s.box, direction))
      lengths_.push_back(*length);
  if (lengths_.empty())
    return;
  const auto middle = lengths_.begin() + static_cast<std::ptrdiff_t>(lengths_.size() / 2);
  std::nth_element(lengths_.begin(), middle, lengths_.end());
  if (*middle > 0)
    held.crossing.lengthM = *middle;
}

void GroundSpeeds::record(const TrafficCounter& counter, double time_s) {
  const std::vector<Track>& slots = counter.tracker().slots();
  if (histories_.size() < slots.size())
    histories_.resize(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const Track& track = slots[i];
    History& h = histories_[i];
    if (track.fresh || !track.active) {
      h.count = 0;
      h.next = 0;
    }
    if (!track.active || !track.matched)
      continue;
    const auto ground = calibration_.toGroundPoint(bottomMiddle(track.box));
    if (!ground)
      continue;
    h.add(GroundSample{time_s, *ground, track.box}, capacity_);
  }
}

void GroundSpeeds::frameDone(long long /*frame*/, double time_s, const TrafficCounter& counter) {
  // Crossings of tracks that have just ended are settled on their history
  // before a new track takes the slot over.
  const std::vector<Track>& slots = counter.tracker().slots();
  for (Held& held : held_) {
    if (held.settled || held.isEnd)
      continue;
    const std::size_t slot = static_cast<std::size_t>(held.slot);
    if (held.slot < 0 || slot >= slots.size() || !slots[slot].active || slots[slot].fresh ||
        slots[slot].id != held.crossing.track)
      settle(held);
  }
  record(counter, time_s);
  for (Held& held : held_)
    if (!held.settled && time_s >= held.crossing.time_s + kSpeedHalfWindow - 1e-9)
      settle(held);
  handOn(counter);
}

void GroundSpeeds::trackEnded(const TrackRecord& record, const TrafficCounter& counter) {
  for (Held& held : held_)
    if (!held.settled && !held.isEnd && held.crossing.track == record.track)
      settle(held);
  Held end;
  end.isEnd = true;
  end.settled = true;
  end.record = record;
  held_.push_back(std::move(end));
  handOn(counter);
}

void GroundSpeeds::finish(const TrafficCounter& counter) {
  for (Held& held : held_)
    if (!held.settled)
      settle(held);
  handOn(counter);
}

void GroundSpeeds::handOn(const TrafficCounter& counter) {
  if (lengthTotals_.size() < counter.lines().size())
    lengthTotals_.resize(counter.lines().size());
  while (!held_.empty() && held_.front().settled) {
    const Held& held = held_.front();
    if (held.isEnd) {
      if (next_)
        next_->trackEnded(held.record, counter);
    } else {
      const Crossing& c = held.crossing;
      if (c.lengthM && !settings_.lengthBins.empty()) {
        LineTotals& t = lengthTotals_[static_cast<std::size_t>(c.line)][lengthClass(*c.lengthM, settings_.lengthBins)];
        ++(c.in ? t.in : t.out);
      }
      if (next_)
        next_->crossing(c, counter);
    }
    held_.pop_front();
  }
}

void GroundSpeeds::addToSummary(nlohmann::json& summary) const {
  if (settings_.lengthBins.empty() || !summary.contains("lines"))
    return;
  nlohmann::json& lines = summary["lines"];
  for (std::size_t i = 0; i < lines.size(); ++i) {
    nlohmann::json classes = nlohmann::json::object();
    for (std::size_t k = 0; k <= settings_.lengthBins.size(); ++k) {
      const std::string name = "L" + std::to_string(k + 1);
      LineTotals t;
      if (i < lengthTotals_.size())
        if (const auto found = lengthTotals_[i].find(name); found != lengthTotals_[i].end())
          t = found->second;
      classes[name] = {{"in", t.in}, {"out", t.out}};
    }
    lines[i]["length_classes"] = classes;
  }
}

} // namespace counting
