// Scoring a detector against marked boxes: each detection is matched to at
// most one marked box by overlap (intersection over union), and the matches
// give true positives, false positives and missed boxes, from which recall,
// precision and false positives per picture follow.
#ifndef QUILLMOR_TRAINING_DETECTION_SCORING_H
#define QUILLMOR_TRAINING_DETECTION_SCORING_H

#include <opencv2/core.hpp>

#include <utility>
#include <vector>

namespace training {

struct Matching {
  std::vector<std::pair<int, int>> hits; // (marked box, detection), both indices
  std::vector<int> missed;               // marked boxes no detection matched
  std::vector<int> falseAlarms;          // detections that matched no marked box
};

// Matches greedily, best overlap first: the pair of marked box and detection
// with the highest intersection over union that is at least `minOverlap` is
// taken, both leave the pool, and so on (ties go to the lower indices).
// Every box and detection ends in exactly one of the three lists, each list
// in ascending order of the first index.
Matching matchDetections(const std::vector<cv::Rect>& marked, const std::vector<cv::Rect>& found,
                         double minOverlap);

// Totals over the pictures of a list.
struct Tally {
  long pictures = 0;
  long truePositives = 0;
  long falsePositives = 0;
  long missed = 0;

  void add(const Matching& m);
  // NaN when undefined (no marked box; no detection; no picture).
  double recall() const;
  double precision() const;
  double falsePositivesPerPicture() const;
};

// Draws what a person checks: matched detections in green, missed boxes in
// red and false alarms in yellow, each 2 pixels wide, onto a colour picture.
void drawMatching(cv::Mat& picture, const std::vector<cv::Rect>& marked,
                  const std::vector<cv::Rect>& found, const Matching& m);

} // namespace training

#endif // QUILLMOR_TRAINING_DETECTION_SCORING_H
