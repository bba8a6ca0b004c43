// The record of one followed vehicle's whole path, which the counter hands
// out when its track ends (or when the run ends with the track still
// alive): what a study reads to find movements, zone visits and speeds.
#ifndef QUILLMOR_COUNTING_TRACK_RECORD_H
#define QUILLMOR_COUNTING_TRACK_RECORD_H

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <vector>

namespace counting {

// One followed vehicle from its first frame to its last.
struct TrackRecord {
  int track = 0;               // the track's number (confirmed tracks only)
  std::string label;           // its class, as its crossings carry it
  // With a box classifier: the share of its vote weight that went to
  // `label` over its whole life (0..1).
  std::optional<double> classShare;
  long long firstFrame = 0;    // first and last frame it was seen in
  long long lastFrame = 0;
  double firstTime_s = 0;      // those frames' video times
  double lastTime_s = 0;
  std::vector<int> lines;      // indexes of the lines it crossed, in the order crossed
  // Its reference points in video pixels (box centres), thinned so that a
  // vehicle that stands still does not add points without end.
  std::vector<cv::Point2f> path;
};

} // namespace counting

#endif // QUILLMOR_COUNTING_TRACK_RECORD_H
