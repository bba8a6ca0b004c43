// A camera or a stream as the counter's frame source: frames from a
// LiveConnection, timed in seconds since the run started, with each frame's
// arrival remembered for the outputs and the gaps that no track may span.
#ifndef QUILLMOR_LIVE_LIVE_FRAMES_H
#define QUILLMOR_LIVE_LIVE_FRAMES_H

#include "frame_source.h"
#include "live_connection.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace live {

class LiveFrameSource : public counting::FrameSource {
public:
  // What the outputs need to know of the source, copied at one moment.
  struct Snapshot {
    std::optional<WallTime> lastArrival;  // of the latest frame read
    long long framesDropped = 0;          // to keep up, since the start
    long long gapCount = 0;
    double gapSeconds = 0;
    std::deque<GapLog::Gap> recentGaps;
    std::optional<GapLog::Gap> currentGap;  // the source is lost now (end unset)
  };

  // Opens `address` (retrying as `settings` allow) and reads its first frame,
  // which read() then gives first. Null, with a line in `error`, when it
  // cannot be reached and retry is off, or when `stop` was raised first
  // (then `error` is empty). `maxMissed` is the tracker's limit: a gap
  // longer than that many frames' time ends every track.
  static std::unique_ptr<LiveFrameSource> open(const SourceAddress& address,
                                               const LiveSettings& settings,
                                               const Clock& clock, const std::atomic<bool>& stop,
                                               int maxMissed, LiveConnection::Report report,
                                               std::string& error);

  const counting::SourceInfo& info() const override { return info_; }
  // time_s is clock seconds since the run started. False when the run must
  // end (stop raised, or the source lost with retry off).
  bool read(cv::Mat& frame, double& time_s) override;
  bool followsBreak() const override { return followsBreak_; }
  std::string endNote() const override { return endNote_; }

  // Arrival time of frame `index` (counted from 0 over every read). Frames
  // are remembered for a few thousand reads, enough for every frame still
  // being counted; an older index gives the latest arrival.
  WallTime arrivalOf(long long index) const;

  // Safe from any thread.
  Snapshot snapshot() const;
  // Grows each time the drops, the gaps or whether the source is lost now
  // change (not with every frame's arrival), so a caller can ask for a
  // snapshot only when there is news. Safe from any thread.
  long long changes() const { return changes_.load(std::memory_order_acquire); }

  // Called while the source waits to reconnect, every quarter second of
  // real time at most, from the thread that reads (see LiveConnection::setIdle).
  void setIdle(std::function<void()> idle);

private:
  LiveFrameSource(const SourceAddress& address, const LiveSettings& settings, const Clock& clock,
                  const std::atomic<bool>& stop, LiveConnection::Report report);
  void remember(const Arrival& arrival);

  static constexpr std::size_t kRemembered = 4096;

  LiveConnection source_;
  counting::SourceInfo info_;
  int maxMissed_ = 10;
  cv::Mat first_;
  Arrival firstArrival_;
  bool firstTaken_ = false;
  bool followsBreak_ = false;
  std::string endNote_;

  mutable std::mutex mutex_;
  long long reads_ = 0;
  std::array<WallTime, kRemembered> arrivals_{};
  WallTime lastArrival_{};
  long long seenGaps_ = 0;
  Snapshot shared_;
  std::atomic<long long> changes_{0};
};

} // namespace live

#endif // QUILLMOR_LIVE_LIVE_FRAMES_H
