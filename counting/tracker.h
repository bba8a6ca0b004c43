// Following vehicles from frame to frame: each track predicts its box with a
// constant-velocity Kalman filter, and each frame's detections are matched to
// the predictions by the Hungarian method on box overlap, with a gate below
// which a detection is not taken to be the same vehicle.
#ifndef QUILLMOR_COUNTING_TRACKER_H
#define QUILLMOR_COUNTING_TRACKER_H

#include "assignment.h"

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include <vector>

namespace counting {

struct TrackerParams {
  int confirm = 3;        // detections in a row before a track is confirmed
  int maxMissed = 10;     // frames a confirmed track may go undetected and go on
  double minOverlap = 0.1; // least intersection over union of a match
};

// One followed vehicle. Tracks live in numbered slots that are reused once a
// track has ended, so the tracker allocates nothing in a steady run.
struct Track {
  bool active = false;
  bool fresh = false;     // started in the last update (the slot's old track is gone)
  bool confirmedNow = false; // confirmed in the last update
  int id = 0;             // number given at confirmation (1, 2, ...); 0 while tentative
  long long hits = 0;     // detections matched so far
  int missed = 0;         // updates in a row without a detection
  bool matched = false;   // a detection was matched in the last update
  int detection = -1;     // its index in that update's detections (also the one that started it); -1 when unmatched
  cv::Rect2d box;         // that detection, or the prediction when unmatched
  cv::KalmanFilter filter;
};

class Tracker {
public:
  explicit Tracker(TrackerParams params);

  // Advances every track by one frame and matches `detections` (boxes in
  // any fixed pixel frame) to them. A tentative track that misses one frame
  // ends; a confirmed one ends after more than maxMissed misses in a row.
  // Unmatched detections start tentative tracks.
  void update(const std::vector<cv::Rect2d>& detections);

  // Ends every track at once, tentative or confirmed (the numbers already
  // given stay used), as when the picture breaks off.
  void endAll();

  // All slots, active or not; look at Track::active.
  const std::vector<Track>& slots() const { return slots_; }

  // Number of tracks confirmed since the start.
  int confirmedCount() const { return lastId_; }

  const TrackerParams& params() const { return params_; }

private:
  void start(Track& track, const cv::Rect2d& box, int detection);

  TrackerParams params_;
  std::vector<Track> slots_;
  int lastId_ = 0;
  // Reused every frame.
  std::vector<int> activeSlots_;
  std::vector<double> cost_;
  std::vector<int> match_;
  std::vector<char> detectionTaken_;
  AssignmentBuffers assignment_;
  cv::Mat measurement_;
};

} // namespace counting

#endif // QUILLMOR_COUNTING_TRACKER_H
