// What a traffic study adds to a run beside the line totals: the zones a
// user draws. (Each vehicle's whole path, which the study reads, is the
// counter's own record: counting/track_record.h.)
#ifndef QUILLMOR_STUDY_STUDY_TYPES_H
#define QUILLMOR_STUDY_STUDY_TYPES_H

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace counting {

// A closed polygon in video pixels, at least three corners.
struct Zone {
  std::string name;
  std::vector<cv::Point2d> corners;
};

} // namespace counting

#endif // QUILLMOR_STUDY_STUDY_TYPES_H
