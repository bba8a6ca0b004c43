/*
 * Counts vehicles crossing named lines. Each frame's detections enter through addFrame, which
 * fills boxes_ and labels_ and calls update. update feeds the tracker and keeps one TrackState per
 * tracker slot, holding the track's path record, its class weights and its state against each
 * line. For every matched track, follow turns a change of sign of side() into a pending candidate,
 * which counts only when the centre leaves the band on the new side. record holds the crossings of
 * tracks whose id is still 0, and update hands them to add when the track is confirmed. setLines
 * and followLines change the lines between frames, and endRecord passes finished records out
 * through ended_.
 */
#include "traffic_counter.h"

#include "detections.h"

#include <algorithm>
#include <cmath>

namespace counting {
namespace {

// The band is a quarter of the box's smaller side, floored at 2: a 40×20 box gives max(2, 5) = 5.
// It is compared with side() divided by the line's length.
constexpr double kBandFraction = 0.25;
constexpr double kMinBand = 2.0;
// A track's path gets a point when its centre has moved from the last one
// by more than the counting band (a quarter of the box's smaller side, at
// least 2 pixels): a vehicle standing still adds none, however its box
// wobbles.

cv::Point2d centre(const cv::Rect2d& box) {
  return {box.x + box.width / 2.0, box.y + box.height / 2.0};
}

// Exactly 0 gives 0, which follow takes as lying on the line: such a sample never replaces the
// last one.
int signOf(double v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// Each field is rounded on its own, so the right edge is x + width after rounding, not the rounded
// edge.
cv::Rect roundBox(const cv::Rect2d& box) {
  return {static_cast<int>(std::lround(box.x)), static_cast<int>(std::lround(box.y)),
          static_cast<int>(std::lround(box.width)), static_cast<int>(std::lround(box.height))};
}

} // namespace

// The initialisers read lines_.size(), which relies on lines_ being declared before retired_,
// totals_ and classTotals_.
TrafficCounter::TrafficCounter(std::vector<CountingLine> lines, TrackerParams params)
    : lines_(std::move(lines)), retired_(lines_.size(), false), totals_(lines_.size()),
      classTotals_(lines_.size()), tracker_(params) {
  for (const CountingLine& line : lines_)
    lengths_.push_back(length(line));
}

void TrafficCounter::setLines(const std::vector<CountingLine>& lines) {
  // given marks which known lines appear in the new list. New lines push true, so given stays
  // parallel to lines_.
  std::vector<bool> given(lines_.size(), false);
  for (const CountingLine& line : lines) {
    const auto known = std::find_if(lines_.begin(), lines_.end(),
                                    [&](const CountingLine& l) { return l.name == line.name; });
    const std::size_t at = static_cast<std::size_t>(known - lines_.begin());
    if (known == lines_.end()) {
      lines_.push_back(line);
      lengths_.push_back(length(line));
      retired_.push_back(false);
      totals_.emplace_back();
      classTotals_.emplace_back();
      given.push_back(true);
      continue;
    }
    given[at] = true;
    // If the line lies where it did and is still counting, each track keeps its side of it.
    if (known->a == line.a && known->b == line.b && !retired_[at])
      continue;
    *known = line;
    lengths_[at] = length(line);
    // A retired line given again counts once more, with its old totals.
    retired_[at] = false;
    // Where each vehicle is against the moved line is learnt afresh, so the
    // move itself is never taken for a crossing.
    for (TrackState& state : states_)
      if (at < state.lines.size())
        state.lines[at] = LineState();
  }
  // Lines left out are retired only once, and each track's state against them is dropped.
  for (std::size_t l = 0; l < lines_.size(); ++l)
    if (!given[l] && !retired_[l]) {
      retired_[l] = true;
      for (TrackState& state : states_)
        if (l < state.lines.size())
          state.lines[l] = LineState();
    }
  // Tracks followed now learn where they are against the added lines too.
  for (TrackState& state : states_)
    state.lines.resize(lines_.size());
}

void TrafficCounter::followLines(const std::vector<CountingLine>& lines) {
  const std::vector<Track>& slots = tracker_.slots();
  for (const CountingLine& line : lines) {
    const auto known = std::find_if(lines_.begin(), lines_.end(),
                                    [&](const CountingLine& l) { return l.name == line.name; });
    const std::size_t at = static_cast<std::size_t>(known - lines_.begin());
    // Unknown or retired names are ignored, so followLines never adds a line or revives one.
    if (known == lines_.end() || retired_[at])
      continue;
    *known = line;
    lengths_[at] = length(line);
    for (std::size_t i = 0; i < slots.size() && i < states_.size(); ++i) {
      const Track& track = slots[i];
      TrackState& state = states_[i];
      if (!track.active || at >= state.lines.size())
        continue;
      LineState& st = state.lines[at];
      const int was = st.side;
      const cv::Point2d p = centre(track.box);
      const double s = side(line, p);
      const double band = std::max(kMinBand, kBandFraction * std::min(track.box.width, track.box.height));
      // For example, with a band of 5, a distance of -7 gives now = -1, and -3 gives 0.
      const int now = std::abs(s / lengths_[at]) > band ? signOf(s) : 0;
      // Which way the vehicle travels across the line: its path's last
      // steps.
      int travel = 0;
      const std::vector<cv::Point2f>& path = state.record.path;
      if (path.size() >= 2) {
        // from is the path point three steps back, or the first point on a shorter path. travel is
        // the sign of the change in s over that displacement, measured against the moved line.
        const cv::Point2d from(path[path.size() >= 4 ? path.size() - 4 : 0]);
        travel = signOf(s - side(line, p - (cv::Point2d(path.back()) - from)));
      }
      st = LineState();
      if (was == 0)
        continue;  // learnt afresh, as a track that has not settled on a side yet
      Sample sample{lastFrame_, lastTime_s_, track.box, s};
      // For example, with was = +1, now = -1 and travel = +1, the track settles on -1 with skip =
      // +1. Its next crossing to the + side then only clears skip.
      if (now == -was && travel != now) {
        // Counted on the old place already: it settles on its new side and
        // is not counted crossing back to the old one.
        st.side = now;
        st.skip = was;
      } else {
        // Still on its side, or within the band, or passed by the line the
        // way it goes: the last sample is taken as on its side, so that
        // being beyond the line is a crossing.
        st.side = was;
        // The sample is given a tiny value of was's sign, so that follow sees a sign change once
        // the vehicle is beyond the line.
        if (signOf(s) != was)
          sample.s = was * 1e-9;
      }
      // A sample of exactly 0 is not kept, as follow never keeps one.
      if (sample.s != 0.0) {
        st.last = sample;
        st.haveLast = true;
      }
    }
  }
}

void TrafficCounter::classifyWith(BoxClassifier* classifier, double votesPerSecond) {
  classifier_ = classifier;
  // A period of 0 lets a track vote on every matched frame.
  votePeriod_s_ = votesPerSecond > 0 ? 1.0 / votesPerSecond : 0.0;
}

void TrafficCounter::breakTracks() {
  ended_.clear();
  tracker_.endAll();
  for (TrackState& state : states_)
    endRecord(state);
}

void TrafficCounter::finishTracks() {
  ended_.clear();
  for (TrackState& state : states_)
    endRecord(state);
}

void TrafficCounter::endRecord(TrackState& state) {
  // record.track is set only at confirmation, so tentative tracks hand out no record.
  if (state.alive && state.record.track != 0) {
    state.record.label = trackClass(state);
    state.record.classShare = classShare(state);
    ended_.push_back(std::move(state.record));
  }
  state.alive = false;
  state.record = TrackRecord();
}

void TrafficCounter::addFrame(long long frame, double time_s, const std::vector<cv::Rect>& detections,
                              std::vector<Crossing>& counted) {
  // labels_ points at this static, which outlives the call.
  static const std::string none;
  boxes_.assign(detections.begin(), detections.end());
  labels_.assign(detections.size(), &none);
  followed_.resize(detections.size());
  for (std::size_t i = 0; i < detections.size(); ++i)
    followed_[i] = {detections[i], none, 0.0};
  update(frame, time_s, counted);
}

void TrafficCounter::addFrame(long long frame, double time_s,
                              const std::vector<detection::Detection>& detections,
                              std::vector<Crossing>& counted, const cv::Mat* picture) {
  picture_ = picture;
  followed_.assign(detections.begin(), detections.end());
  // labels_ points into followed_, so followed_ must not change size until update returns.
  detection::mergeClasses(followed_, mergeOrder_, mergeKept_);
  boxes_.resize(followed_.size());
  labels_.resize(followed_.size());
  for (std::size_t i = 0; i < followed_.size(); ++i) {
    boxes_[i] = followed_[i].box;
    labels_[i] = &followed_[i].label;
  }
  update(frame, time_s, counted);
  // Reset so the plain-box overload, which never sets it, takes no votes.
  picture_ = nullptr;
}

const std::string& TrafficCounter::trackClassOf(std::size_t slot) const {
  static const std::string none;
  return slot < states_.size() ? trackClass(states_[slot]) : none;
}

const std::string& TrafficCounter::trackClass(const TrackState& state) {
  static const std::string none;
  const std::pair<std::string, double>* best = nullptr;
  for (const auto& seen : state.labels)
    if (!best || seen.second > best->second)
      best = &seen;
  return best ? best->first : none;
}

std::optional<double> TrafficCounter::classShare(const TrackState& state) const {
  if (!classifier_ || state.labels.empty())
    return std::nullopt;
  double all = 0, best = 0;
  for (const auto& seen : state.labels)
    all += seen.second, best = std::max(best, seen.second);
  // For example, weights of car 3 and truck 1 give 0.75.
  return all > 0 ? best / all : 0.0;
}

void TrafficCounter::weigh(TrackState& state, const std::string& label, double weight) {
  auto seen = std::find_if(state.labels.begin(), state.labels.end(), [&](const auto& s) { return s.first == label; });
  if (seen == state.labels.end())
    state.labels.emplace_back(label, weight);
  else
    seen->second += weight;
}

void TrafficCounter::vote(TrackState& state, const Track& track, double time_s) {
  const cv::Rect box = followed_[static_cast<std::size_t>(track.detection)].box;
  const bool cut = box.x <= 0 || box.y <= 0 || box.x + box.width >= picture_->cols ||
                   box.y + box.height >= picture_->rows;
  // The first whole view after views cut by the edge is taken at once: a
  // long vehicle may cross a line soon after it is wholly in the picture.
  if (state.voted && time_s - state.lastVote_s < votePeriod_s_ - 1e-9 && !(state.lastVoteCut && !cut))
    return;
  double sure = 0;
  if (!classifier_->classify(*picture_, box, voteLabel_, sure))
    return;
  // A vote of weight 0 still names a class, so a track whose every vote is
  // unsure is not left without one.
  weigh(state, voteLabel_, std::max(1e-6, sure * (cut ? 0.1 : 1.0)));
  state.voted = true;
  state.lastVoteCut = cut;
  state.lastVote_s = time_s;
}

void TrafficCounter::add(Crossing& c, const Track& track, TrackState& state,
                         std::vector<Crossing>& counted) {
  c.track = track.id;
  c.label = trackClass(state);
  c.classShare = classShare(state);
  ++(c.in ? totals_[c.line].in : totals_[c.line].out);
  state.record.lines.push_back(c.line);
  LineTotals& byClass = classTotals_[c.line][c.label];
  ++(c.in ? byClass.in : byClass.out);
  if (c.classShare) {
    byClass.shareSum += *c.classShare;
    // A share below 1 means some vote weight went to another class.
    byClass.disputed += *c.classShare < 1 - 1e-9;
  }
  counted.push_back(c);
}

void TrafficCounter::update(long long frame, double time_s, std::vector<Crossing>& counted) {
  // ended_ only ever holds the records of this call.
  ended_.clear();
  lastFrame_ = frame;
  lastTime_s_ = time_s;
  tracker_.update(boxes_);
  const std::vector<Track>& slots = tracker_.slots();
  // states_ only grows, and its slots are reused as the tracker reuses them.
  if (states_.size() < slots.size())
    states_.resize(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const Track& track = slots[i];
    TrackState& state = states_[i];
    // A slot whose track ended, or was replaced by a fresh one, hands out its record first.
    if (state.alive && (!track.active || track.fresh))
      endRecord(state);
    if (track.fresh) {
      state.alive = true;
      state.lines.assign(lines_.size(), LineState());
      state.held.clear();
      state.labels.clear();
      state.voted = false;
    }
    if (!track.active)
      continue;
    // With a classifier, only tracks with a nonzero id that are matched to a detection vote.
    // Without one, every active track with a detection adds weight 1 per frame.
    if (classifier_) {
      if (picture_ && track.id != 0 && track.matched && track.detection >= 0)
        vote(state, track, time_s);
    } else if (track.detection >= 0) {
      weigh(state, *labels_[static_cast<std::size_t>(track.detection)], 1);
    }
    if (track.matched) {
      TrackRecord& r = state.record;
      const cv::Point2d c = centre(track.box);
      if (r.path.empty()) {
        r.firstFrame = frame;
        r.firstTime_s = time_s;
      }
      r.lastFrame = frame;
      r.lastTime_s = time_s;
      // For example, a 40×20 box adds a point only after its centre moves more than 5.
      const double step = std::max(kMinBand, kBandFraction * std::min(track.box.width, track.box.height));
      if (r.path.empty() || cv::norm(cv::Point2d(r.path.back()) - c) > step)
        r.path.emplace_back(static_cast<float>(c.x), static_cast<float>(c.y));
    }
    if (track.confirmedNow)
      state.record.track = track.id;
    if (track.matched)
      follow(state, track, frame, time_s, counted);
    if (track.confirmedNow) {
      // Held crossings are appended after any crossing that follow counted for this track in the
      // same frame.
      for (Crossing& c : state.held)
        add(c, track, state, counted);
      state.held.clear();
    }
  }
}

void TrafficCounter::follow(TrackState& state, const Track& track, long long frame, double time_s,
                            std::vector<Crossing>& counted) {
  const cv::Point2d p = centre(track.box);
  const double band = std::max(kMinBand, kBandFraction * std::min(track.box.width, track.box.height));
  for (std::size_t l = 0; l < lines_.size(); ++l) {
    if (retired_[l])
      continue;
    const CountingLine& line = lines_[l];
    LineState& st = state.lines[l];
    const Sample cur{frame, time_s, track.box, side(line, p)};

    // A sample exactly on the line is skipped, so the sign change is measured from the last sample
    // off it.
    if (cur.s != 0.0) {
      const int to = signOf(cur.s);
      // A new candidate needs a change of sign, a settled side opposite the new sign, and no
      // candidate already pending.
      if (st.haveLast && signOf(st.last.s) != to && st.side == -to && !st.pending) {
        // The path met the line between the last sample and this one.
        const double u = st.last.s / (st.last.s - cur.s);
        const cv::Point2d from = centre(st.last.box);
        const cv::Point2d at = from + u * (p - from);
        const cv::Point2d ab = line.b - line.a;
        // t places the meeting point along a→b: 0 to 1 lies on the segment.
        const double t = (at - line.a).dot(ab) / ab.dot(ab);
        // First frame on the new side, when frames were missed in between.
        const long long span = cur.frame - st.last.frame;
        // For example, with frames 10 and 14 and u = 0.75, the span is 4 and f = 14. With u = 0.2,
        // f = 11 and w = 0.25.
        long long f = st.last.frame + static_cast<long long>(std::floor(u * static_cast<double>(span))) + 1;
        f = std::clamp(f, st.last.frame + 1, cur.frame);
        const double w = span > 0 ? static_cast<double>(f - st.last.frame) / static_cast<double>(span) : 1.0;
        const cv::Rect2d& b0 = st.last.box;
        const cv::Rect2d& b1 = cur.box;
        const cv::Rect2d box(b0.x + w * (b1.x - b0.x), b0.y + w * (b1.y - b0.y),
                             b0.width + w * (b1.width - b0.width),
                             b0.height + w * (b1.height - b0.height));
        st.pending = true;
        st.pendingOnSegment = t >= 0.0 && t <= 1.0;
        st.candidate.frame = f;
        st.candidate.time_s = st.last.time_s + w * (cur.time_s - st.last.time_s);
        st.candidate.line = static_cast<int>(l);
        st.candidate.in = to < 0;
        st.candidate.box = roundBox(box);
      }
      st.last = cur;
      st.haveLast = true;
    }

    const double distance = cur.s / lengths_[l];
    // Inside the band the side and any pending candidate stay as they are. The count is decided
    // only beyond the band.
    if (std::abs(distance) <= band)
      continue;
    const int now = signOf(distance);
    // A track that returns beyond the band on its old side clears pending without counting.
    if (st.side == -now && st.pending && st.pendingOnSegment) {
      if (st.skip == now)
        st.skip = 0;
      else
        record(st.candidate, track, state, counted);
    }
    st.side = now;
    st.pending = false;
  }
}

void TrafficCounter::record(const Crossing& crossing, const Track& track, TrackState& state,
                            std::vector<Crossing>& counted) {
  // A track with id 0 has not been confirmed. Its crossings wait in held until update adds them at
  // confirmation.
  if (track.id == 0) {
    state.held.push_back(crossing);
    return;
  }
  // The copy is made because add fills in track, label and share.
  Crossing c = crossing;
  add(c, track, state, counted);
}

} // namespace counting
