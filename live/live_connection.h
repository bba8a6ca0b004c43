// Frames from a live source (a camera or a network stream) for as long as
// the run lasts: opened with time limits, reopened after every drop with a
// growing delay, each interruption reported in one line and recorded, and
// frames dropped evenly when the counting falls behind the source.
#ifndef QUILLMOR_LIVE_LIVE_CONNECTION_H
#define QUILLMOR_LIVE_LIVE_CONNECTION_H

#include "live_clock.h"
#include "live_outputs.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <atomic>
#include <functional>
#include <string>

namespace live {

enum class SourceKind { File, Camera, Stream };

struct SourceAddress {
  SourceKind kind = SourceKind::File;
  std::string location;  // the path, device or URL as given
  int cameraIndex = -1;  // for "N" and "/dev/videoN"; -1 for other devices
};

// What the command-line SOURCE names: a bare index "N" (unless a file of
// that name is in the working folder) or a device under /dev/ is a camera; "scheme://..." is a stream (rtsp, http, https, udp,
// tcp, srt or any other scheme FFmpeg may open), except file:// which is a
// file; anything else is a video file.
SourceAddress classifySource(const std::string& text);

// A line saying why `address` cannot be counted, or empty: a path under
// /dev/ that exists and is not a Video4Linux device (/dev/null, a disk, a
// terminal) would otherwise be taken for a camera and waited for without
// end. A device that does not exist (yet) is not refused.
std::string sourceProblem(const SourceAddress& address);

// True for cameras and streams: they have no end and may drop.
inline bool isLive(const SourceAddress& address) { return address.kind != SourceKind::File; }

// `location` fit for a log line: the password of a URL's user information
// replaced by "***".
std::string displayName(const std::string& location);

struct LiveSettings {
  double timeoutSeconds = 10;       // limit for opening and for each read
  double reconnectMaxSeconds = 30;  // the delay between attempts doubles up to this
  bool retry = true;                // false: give up at the first failure
};

// Decides which frames of a live source to count when counting is slower
// than the source. The source is behind when, since the last moment it had
// to wait for a frame, it has taken frames more slowly than their rate. Past
// a second behind it counts only the share of frames it can keep up with,
// spread evenly (every k-th, or a regular mix), holding the lag near half a
// second, until counting is fast enough again and the lag falls below a
// quarter second. Times are real seconds on any steady scale.
class CatchUp {
public:
  // `fps` is the source's frame rate; 0 or less turns dropping off.
  explicit CatchUp(double fps = 0);

  // Starts afresh, as after a (re)connection, at time `now`.
  void restart(double now);

  // For each frame taken from the source at `now`, the take having waited
  // `waitSeconds` for it: true to count the frame, false to drop it.
  bool keep(double now, double waitSeconds);

  // Seconds behind the source at the last call.
  double lag() const { return lag_; }
  bool dropping() const { return dropping_; }

private:
  double interval_ = 0;
  double base_ = 0;        // time at which frame `taken_` was due
  long long taken_ = 0;    // frames taken since base_
  double lastCall_ = -1;
  bool lastKept_ = true;
  double keepCost_ = 0;    // mean real time per counted frame
  double dropCost_ = 0;    // mean real time per dropped frame
  double credit_ = 0;      // share of a frame owed to counting
  double lag_ = 0;
  bool dropping_ = false;
};

// Arrival of one counted frame.
struct Arrival {
  WallTime utc;                // clock time at which the frame arrived
  double sinceStart = 0;       // clock seconds since the run started
  double gapSeconds = 0;       // > 0 on the first frame after an interruption
  long long droppedBefore = 0; // frames dropped to catch up since the last one counted
};

class LiveConnection {
public:
  using Report = std::function<void(const std::string& line)>;

  // `report` receives each line meant for standard error (without a line
  // end); `stop` ends every wait early when raised.
  LiveConnection(SourceAddress address, LiveSettings settings, const Clock& clock,
             const std::atomic<bool>& stop, Report report);

  // Opens the source for the first time. When it cannot be reached: with
  // retry, says so in one line and keeps trying as after a drop; without,
  // reports one line and returns false. False as well when stopped first.
  bool start();

  // The next frame to count, into `frame` (its memory reused). Waits through
  // drops and reconnections. False when the run must end: the stop flag was
  // raised, or the source dropped and retry is off (both reported).
  bool next(cv::Mat& frame, Arrival& arrival);

  // `idle` is called when the source is lost and then while waiting to
  // reconnect, at least every quarter second of real time, on the thread
  // that called start() or next().
  void setIdle(std::function<void()> idle) { idle_ = std::move(idle); }

  // Frame rate the source reports at its last opening; 0 when unknown.
  double fps() const { return fps_; }
  const GapLog& gaps() const { return gaps_; }
  long long framesDropped() const { return dropped_; }
  long long framesCounted() const { return counted_; }
  // While the source is lost: since when (the last frame's arrival, or the
  // start) and why.
  bool inGap() const { return inGap_; }
  WallTime gapStart() const { return haveFrame_ ? lastArrival_ : started_; }
  const std::string& gapCause() const { return gapCause_; }

private:
  bool open();
  bool reconnect(bool atStart);
  bool wait(double seconds);
  void lost(const std::string& cause);

  SourceAddress address_;
  LiveSettings settings_;
  const Clock& clock_;
  const std::atomic<bool>& stop_;
  Report report_;
  std::function<void()> idle_;
  std::string name_;

  cv::VideoCapture capture_;
  bool opened_ = false;
  double fps_ = 0;
  CatchUp catchUp_;
  GapLog gaps_;
  long long dropped_ = 0;
  long long droppedSinceCounted_ = 0;
  long long counted_ = 0;
  bool haveFrame_ = false;
  WallTime lastArrival_{};
  double lastWait_ = 0;  // real seconds the last successful read waited
  WallTime started_{};
  bool inGap_ = false;
  std::string gapCause_;
  std::chrono::steady_clock::time_point dropReported_{};
};

} // namespace live

#endif // QUILLMOR_LIVE_LIVE_CONNECTION_H
