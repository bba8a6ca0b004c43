// One camera of the running station as the station's own files share it:
// its settings, its thread, the line changes waiting for it, and what the
// page shows of it (its status, its latest picture). Counted by station.cpp;
// its lines changed by station_lines.cpp. Not for use outside the station.
#ifndef QUILLMOR_STATION_STATION_CAMERA_H
#define QUILLMOR_STATION_STATION_CAMERA_H

#include "station.h"

#include "count_view.h"

#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace station {

struct Station::Camera : counting::CountSink {
  Station* station = nullptr;
  std::string name;
  counting::TrafficCountOptions options;
  std::optional<std::int64_t> startMs;  // the video file's, as configured
  // While it counts: its run's hooks, and where a video file's timeline
  // starts.
  const counting::TrafficCountIo* io = nullptr;
  std::int64_t fileStartMs = 0;
  counting::LineMailbox lineChanges;
  std::thread thread;
  std::atomic<bool> stop{false};
  int status = 0;

  mutable std::mutex mutex;
  CameraStatus shown;       // what the page shows of it
  std::string jpeg;         // its latest picture
  long long serial = 0;
  std::chrono::steady_clock::time_point lastPicture{};
  // The rate over the last two seconds or so, not since the start, so that
  // a camera back from a reconnection shows what it does now.
  std::chrono::steady_clock::time_point rateMark{};
  long long rateFrames = 0;
  bool rateKnown = false;
  cv::Mat drawn;            // reused for each picture
  std::vector<uchar> encoded;
  // A camera or a stream as its run last told (TrafficCountIo::liveState):
  // its drops and gaps, and since when it is away while it is.
  long long liveDropped = 0, liveGaps = 0;
  std::optional<std::string> awaySinceUtc;

  void crossing(const counting::Crossing& c, const counting::TrafficCounter& counter) override;

  // When frame `frame` (at video time `time_s`) was taken, the time its
  // row in the camera's CSV carries: its arrival for a camera or a stream;
  // its place on a video file's timeline, so that a recording counted
  // faster than it was made lands in the hours it shows. The same for a
  // crossing handed over late (its speed measured, the run ending).
  std::int64_t frameUtcMs(long long frame, double time_s) const;

  // Each frame once counted: the figures, and at most five pictures a
  // second, drawn and encoded here so that no client ever waits for one.
  void watch(const counting::FrameView& view);
  // Writes the bins up to the latest frame once the run has ended.
  void runEnded(double end_s);

  // The source's drops and gaps, from the run's threads.
  void liveState(const live::LiveFrameSource::Snapshot& state);
  // Its view's health as the run tells it (TrafficCountIo::health), from
  // the run's threads; a video file's times placed on its timeline.
  void healthState(const nlohmann::json& health);

  // The view's quality per 15-minute bin (UTC) into the database, each bin
  // once the run can no longer date a change into it: a check's finding is
  // dated from the check before. The run time of a UTC time is known from
  // the latest frame; bins before the run's first frame are not the run's.
  std::optional<std::int64_t> openBinMs;  // the first bin not yet written
  double runOffsetMs = 0;                 // UTC minus run time, at the latest frame
  double firstTime_s = 0, lastTime_s = 0;
  // Writes the bins that end by `untilMs` (UTC; with `partial`, that start
  // by it), seen up to run time `end_s`.
  void closeBins(std::int64_t untilMs, double end_s, bool partial);
};

} // namespace station

#endif // QUILLMOR_STATION_STATION_CAMERA_H
