// The counting run: frames read once from a source, vehicles searched for
// in several frames at once, the results put back in frame order for the
// tracker and the counting lines, crossings handed to a sink as they are
// counted. A bounded number of frames is in flight, and their buffers are
// reused, so memory stays flat however long the video.
#ifndef QUILLMOR_COUNTING_COUNT_RUN_H
#define QUILLMOR_COUNTING_COUNT_RUN_H

#include "count_outputs.h"
#include "frame_source.h"
#include "traffic_counter.h"
#include "detector.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace counting {

// One frame after tracking and counting, as the observer sees it (on the
// run's ordered stage, one frame at a time, in frame order).
struct FrameView {
  const cv::Mat& frame;                     // the video frame
  long long index;                          // from 0
  double time_s;
  // Video pixels, as the counter followed them (one box a vehicle where a
  // detector gave several of different classes).
  const std::vector<detection::Detection>& detections;
  const std::vector<Crossing>& counted;     // crossings counted on this frame
  const TrafficCounter& counter;
  double fps;                               // processing rate so far
};

using FrameObserver = std::function<void(const FrameView&)>;

struct RunOutcome {
  long long frames = 0;  // frames processed
  double seconds = 0;    // wall time of the run
  bool stopped = false;  // ended by the stop flag
  std::string error;     // a line saying what failed; empty on success
};

// Makes a detector per worker thread with `makeDetector` and counts every
// frame of `source` on `threads` workers with at most 2 x threads frames in
// flight. A sequential detector (a background model) is made once and fed
// every frame in order; its steps then overlap across frames instead. `sink` (may be null) gets each crossing
// and the record of each confirmed track when it ends (and, at the run's
// end, of each still alive), `observer` (may be empty)
// each frame; the run ends at the end of the source, when `stop` (may be
// null) becomes true, or on an error. The library's own threading is
// switched off while it runs, so each search is the same for any number of
// workers and the results do not depend on it.
RunOutcome runCounting(FrameSource& source, const detection::DetectorFactory& makeDetector,
                       int threads, TrafficCounter& counter, CountSink* sink,
                       const FrameObserver& observer, const std::atomic<bool>* stop);

} // namespace counting

#endif // QUILLMOR_COUNTING_COUNT_RUN_H
