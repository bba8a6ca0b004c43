// The picture of a study: the camera's view with the counting lines, the
// zones and the path of every vehicle followed, each path coloured by its
// movement (the line it crossed first and the line it crossed last), with a
// legend. Paths are drawn into one canvas the moment their track ends and
// then forgotten, so a run of days keeps a frame's worth of memory however
// many vehicles pass.
#ifndef QUILLMOR_STUDY_STUDY_PICTURE_H
#define QUILLMOR_STUDY_STUDY_PICTURE_H

#include "count_outputs.h"
#include "counting_line.h"
#include "study_types.h"

#include <opencv2/core.hpp>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace counting {

// A movement by line indexes: first line crossed, last line crossed; -1
// for both when the track crossed no line.
using Movement = std::pair<int, int>;

// The colour (BGR) of a movement: the same for the same pair in every run
// and every picture, distinct for all pairs among the first four lines; grey
// for tracks that crossed no line.
cv::Scalar movementColour(Movement movement);

class StudyPicture : public CountSink {
public:
  StudyPicture(cv::Size frameSize, std::vector<CountingLine> lines, std::vector<Zone> zones);

  void crossing(const Crossing&, const TrafficCounter&) override {}
  // Draws the track's path into the canvas in its movement's colour.
  void trackEnded(const TrackRecord& record, const TrafficCounter& counter) override;
  void addTrack(const TrackRecord& record);

  // Keeps a copy of `frame` (the buffer is reused) as the picture's ground.
  void setFrame(const cv::Mat& frame);

  // The picture: the last frame given (dark grey without one), the paths,
  // the zones and lines with their names, and a legend of the movements
  // with the number of tracks of each.
  cv::Mat render() const;

  // The tracks drawn, per movement.
  const std::map<Movement, int>& movements() const { return movements_; }

private:
  cv::Size size_;
  std::vector<CountingLine> lines_;
  std::vector<Zone> zones_;
  cv::Mat frame_;
  cv::Mat paths_;  // the paths drawn so far, in colour
  cv::Mat drawn_;  // 255 where a path was drawn
  std::map<Movement, int> movements_;
};

// Writes `picture` whole to `path` as PNG. False with a line naming the
// file in `error` when it cannot.
bool writePng(const std::string& path, const cv::Mat& picture, std::string& error);

} // namespace counting

#endif // QUILLMOR_STUDY_STUDY_PICTURE_H
