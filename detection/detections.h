// What is done to a picture's detections whatever found them: put in an
// order that depends on the boxes alone, and merged across classes so that
// one vehicle labelled twice ("car" and "truck") counts once. Every
// detector sorts its boxes this way; the detector set and the counter merge
// them this way.
#ifndef QUILLMOR_DETECTION_DETECTIONS_H
#define QUILLMOR_DETECTION_DETECTIONS_H

#include "detector.h"

#include <cstddef>
#include <vector>

namespace detection {

// Sorts detections top to bottom, then left to right, then by size, class
// and score, so that their order never depends on how they were found.
void sortDetections(std::vector<Detection>& found);

// Overlap at or above which boxes of different classes are one vehicle.
constexpr double kClassOverlap = 0.5;

// Drops, from `found` (in place, the boxes kept staying in the order
// given), each box that overlaps a box of another class by kClassOverlap or
// more and has the lower score. Boxes are taken surest first, ties in the
// order given; a box is dropped only for a box that is kept. `order` and
// `kept` are working buffers.
void mergeClasses(std::vector<Detection>& found, std::vector<std::size_t>& order,
                  std::vector<char>& kept);

} // namespace detection

#endif // QUILLMOR_DETECTION_DETECTIONS_H
