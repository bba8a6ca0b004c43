/*
 * Scores detections by a greedy one-to-one matching: the pairs whose overlap reaches the threshold
 * are sorted best first, each is taken unless its box or detection is already used, and what is
 * left over becomes a miss or a false alarm. Tally sums the list lengths over pictures into rates,
 * and drawMatching outlines the three lists.
 */
#include "detection_scoring.h"

#include "cascade_search.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

namespace training {

Matching matchDetections(const std::vector<cv::Rect>& marked, const std::vector<cv::Rect>& found,
                         double minOverlap) {
  struct Pair {
    double overlap;
    int box, detection;
  };
  std::vector<Pair> pairs;
  for (int i = 0; i < static_cast<int>(marked.size()); ++i)
    for (int j = 0; j < static_cast<int>(found.size()); ++j) {
      const double o = detection::boxOverlap(marked[i], found[j]);
      // o > 0 keeps pairs that do not touch out even when minOverlap is 0.
      if (o > 0 && o >= minOverlap)
        pairs.push_back({o, i, j});
    }
  // The index tiebreak gives equal overlaps to the lower box, then the lower detection.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    if (a.overlap != b.overlap)
      return a.overlap > b.overlap;
    return std::tie(a.box, a.detection) < std::tie(b.box, b.detection);
  });
  std::vector<bool> boxTaken(marked.size()), detectionTaken(found.size());
  Matching m;
  for (const Pair& p : pairs) {
    if (boxTaken[p.box] || detectionTaken[p.detection])
      continue;
    boxTaken[p.box] = detectionTaken[p.detection] = true;
    m.hits.emplace_back(p.box, p.detection);
  }
  // Hits come out in overlap order; sorting them puts them in ascending box order.
  std::sort(m.hits.begin(), m.hits.end());
  for (int i = 0; i < static_cast<int>(marked.size()); ++i)
    if (!boxTaken[i])
      m.missed.push_back(i);
  for (int j = 0; j < static_cast<int>(found.size()); ++j)
    if (!detectionTaken[j])
      m.falseAlarms.push_back(j);
  return m;
}

void Tally::add(const Matching& m) {
  ++pictures;
  truePositives += static_cast<long>(m.hits.size());
  missed += static_cast<long>(m.missed.size());
  falsePositives += static_cast<long>(m.falseAlarms.size());
}

namespace {
double ratio(long a, long b) {
  // A zero denominator gives NaN rather than a division by zero; 3 hits and 1 miss give a recall
  // of 3 / 4 = 0.75.
  return b > 0 ? static_cast<double>(a) / b : std::numeric_limits<double>::quiet_NaN();
}
} // namespace

double Tally::recall() const { return ratio(truePositives, truePositives + missed); }
double Tally::precision() const { return ratio(truePositives, truePositives + falsePositives); }
double Tally::falsePositivesPerPicture() const { return ratio(falsePositives, pictures); }

void drawMatching(cv::Mat& picture, const std::vector<cv::Rect>& marked,
                  const std::vector<cv::Rect>& found, const Matching& m) {
  const cv::Scalar green(0, 255, 0), red(0, 0, 255), yellow(0, 255, 255);
  auto outline = [&](const cv::Rect& r, const cv::Scalar& colour) {
    cv::rectangle(picture, r, colour, 2, cv::LINE_8);
  };
  // Misses first: a detection that only just failed to match is drawn over
  // its box, so both stay visible.
  for (int i : m.missed)
    outline(marked[i], red);
  // A hit is outlined with its detection's rectangle, and false alarms are drawn last, over
  // anything they cross.
  for (const auto& hit : m.hits)
    outline(found[hit.second], green);
  for (int j : m.falseAlarms)
    outline(found[j], yellow);
}

} // namespace training
