/*
 * Wraps a LiveConnection as a counting::FrameSource. open() starts the connection and reads one
 * frame ahead to fill the source info; read() hands that frame over first and then pulls the rest.
 * Each read stores the frame's wall-clock arrival in a ring that arrivalOf() searches by frame
 * index, and copies drop and gap figures into a Snapshot under mutex_. changes_ grows only when
 * those figures change. The reading thread writes this state, and other threads read it through
 * snapshot() and changes().
 */
#include "live_frames.h"

namespace live {

LiveFrameSource::LiveFrameSource(const SourceAddress& address, const LiveSettings& settings,
                                 const Clock& clock, const std::atomic<bool>& stop,
                                 LiveConnection::Report report)
    : source_(address, settings, clock, stop, std::move(report)) {}

std::unique_ptr<LiveFrameSource> LiveFrameSource::open(const SourceAddress& address,
                                                       const LiveSettings& settings,
                                                       const Clock& clock,
                                                       const std::atomic<bool>& stop,
                                                       int maxMissed, LiveConnection::Report report,
                                                       std::string& error) {
  std::unique_ptr<LiveFrameSource> self(
      new LiveFrameSource(address, settings, clock, stop, std::move(report)));
  // Set before the first read so the break test in read() uses the caller's limit.
  self->maxMissed_ = maxMissed;
  // Every failure to start has been reported by the source in its line.
  error.clear();
  if (!self->source_.start() || !self->source_.next(self->first_, self->firstArrival_))
    return nullptr;
  // The summary is for dashboards: no password of the URL in it.
  self->info_.name = displayName(address.location);
  // The frame read ahead gives the size, so callers know it before their first read().
  self->info_.size = self->first_.size();
  self->info_.fps = self->source_.fps();
  self->info_.frameCount = 0;
  return self;
}

bool LiveFrameSource::read(cv::Mat& frame, double& time_s) {
  Arrival arrival;
  if (!firstTaken_) {
    firstTaken_ = true;
    // Handed over once; clearing first_ drops this object's reference to the image.
    frame = first_;
    first_ = cv::Mat();
    arrival = firstArrival_;
  } else if (!source_.next(frame, arrival)) {
    return false;
  }
  // A gap longer than the tracker lets a vehicle go unseen ends every
  // track: what comes after is not the same traffic.
  const double fps = source_.fps() > 0 ? source_.fps() : 25.0;
  // With maxMissed_ 10 at 25 fps the limit is 11/25 = 0.44 s, so a gap of 0.5 s marks a break and
  // one of 0.4 s does not.
  followsBreak_ = arrival.gapSeconds > (maxMissed_ + 1) / fps;
  time_s = arrival.sinceStart;
  remember(arrival);
  return true;
}

void LiveFrameSource::remember(const Arrival& arrival) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Slot reads_ % 4096, so read 4096 overwrites read 0's arrival.
  arrivals_[static_cast<std::size_t>(reads_) % kRemembered] = arrival.utc;
  ++reads_;
  lastArrival_ = arrival.utc;
  shared_.lastArrival = arrival.utc;
  const long long dropped = source_.framesDropped();
  // A frame arriving ends any gap marked by the idle callback, so clearing currentGap below counts
  // as news.
  bool news = dropped != shared_.framesDropped || shared_.currentGap.has_value();
  shared_.framesDropped = dropped;
  shared_.currentGap.reset();
  const GapLog& gaps = source_.gaps();
  // The GapLog is copied into the snapshot only when its count moves, not on every frame.
  if (gaps.count() != seenGaps_) {
    news = true;
    seenGaps_ = gaps.count();
    shared_.gapCount = gaps.count();
    shared_.gapSeconds = gaps.totalSeconds();
    shared_.recentGaps = gaps.recent();
  }
  if (news)
    changes_.fetch_add(1, std::memory_order_release);
}

WallTime LiveFrameSource::arrivalOf(long long index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // With reads_ 5000, index 904 is still held (5000 - 904 = 4096), while index 903 falls back to
  // the latest arrival.
  if (index < 0 || index >= reads_ || reads_ - index > static_cast<long long>(kRemembered))
    return lastArrival_;
  return arrivals_[static_cast<std::size_t>(index) % kRemembered];
}

void LiveFrameSource::setIdle(std::function<void()> idle) {
  source_.setIdle([this, idle = std::move(idle)] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The gap is recorded once, when the first idle call finds the source lost; later calls
      // within the same gap change nothing.
      if (source_.inGap()) {
        if (!shared_.currentGap) {
          shared_.currentGap = GapLog::Gap{};
          shared_.currentGap->start = source_.gapStart();
          shared_.currentGap->cause = source_.gapCause();
          changes_.fetch_add(1, std::memory_order_release);
        }
      }
    }
    // mutex_ is released first, so the caller's idle callback can call snapshot() without
    // deadlocking on the non-recursive mutex.
    if (idle)
      idle();
  });
}

LiveFrameSource::Snapshot LiveFrameSource::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shared_;
}

} // namespace live
