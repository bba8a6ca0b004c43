// Picture work of cluster_boxes: random Gaussian point clouds, their k-means
// grouping painted in cluster colours, and the threshold stage that outlines
// the painted blobs with simplified polygons and upright boxes.
//
// Every function that takes a cv::RNG draws from it in a fixed order, so a
// seeded generator reproduces the same pictures run after run.
#ifndef QUILLMOR_CLUSTERS_CLUSTER_STAGES_H
#define QUILLMOR_CLUSTERS_CLUSTER_STAGES_H

#include <opencv2/core.hpp>

#include <array>
#include <vector>

namespace clusters {

// Number of clouds and of samples in one cycle.
struct CloudCounts {
  int clusters; // 1 to 5, never more than samples
  int samples;  // 1 to 1000
};

// Draws the cluster count (2 to 5) and then the sample count (1 to 1000) from
// `rng`, and lowers the cluster count to the sample count when it is larger.
CloudCounts drawCloudCounts(cv::RNG& rng);

// Rows of the sample matrix that cloud `k` of `clusters` fills: the clouds
// tile rows 0 to samples - 1 in order, the last one taking the remainder.
// Requires 0 <= k < clusters <= samples; no range is empty.
cv::Range cloudRows(int k, int clusters, int samples);

// Fills `points` (samples x 1, CV_32FC2, x then y in pixels of a picture of
// `canvas` size) with one Gaussian cloud per cluster and shuffles its rows.
// Draws, in order: per cloud its centre x (0 to width - 1), its centre y
// (0 to height - 1) and its samples (standard deviation 5 % of the width and
// height, not clamped to the picture); then the shuffle.
void fillClouds(cv::RNG& rng, int clusters, cv::Size canvas, cv::Mat& points);

// k-means over `points` into `clusters` groups: at most 10 iterations or a
// centre move below 1.0, 3 attempts, k-means++ start. Gives one CV_32S label
// per row and the centres (one row of x, y per cluster). The library draws
// its start centres from cv::theRNG().
void clusterPoints(const cv::Mat& points, int clusters, cv::Mat& labels, cv::Mat& centres);

// Colour of each cluster label (blue, green, red): red, green, light blue,
// magenta, yellow.
extern const std::array<cv::Scalar, 5> kClusterColours;

// Clears `picture` (a CV_8UC3 picture made by the caller) to black and paints
// every sample, in row order, as a filled anti-aliased disc of radius 2 in
// the colour of its label, at its position rounded to whole pixels. Samples
// outside the picture are clipped.
void paintClusters(const cv::Mat& points, const cv::Mat& labels, cv::Mat& picture);

// `grey` = the grey version of the colour `picture`, smoothed by a 3 x 3 box
// filter; the input of the threshold stage.
void greyBlurred(const cv::Mat& picture, cv::Mat& grey);

// One cycle's clustering: clouds drawn from `rng` over `picture` (a CV_8UC3
// picture made by the caller), grouped, painted into it, and its grey,
// blurred copy into `grey`. Returns the centres.
cv::Mat clusterCycle(cv::RNG& rng, cv::Mat& picture, cv::Mat& grey);

// The outlines of the regions of `grey` brighter than `level`, each as a
// polygon simplified to within 3 pixels, with the upright box of the polygon.
struct OutlineBoxes {
  std::vector<std::vector<cv::Point>> polygons;
  std::vector<cv::Rect> boxes; // boxes[i] bounds polygons[i]
};

// Thresholds `grey` at `level` (0 to 255) and finds every outline, outer and
// inner, in the order that the contour search gives them. `binary` is the
// caller's work buffer, reused between calls.
OutlineBoxes findOutlineBoxes(const cv::Mat& grey, int level, cv::Mat& binary);

// Clears `drawing` to a black CV_8UC3 picture of `size` and draws each
// polygon (thickness 1) with its box (thickness 2, corner to corner + 1) in a
// colour of its own. Takes exactly three draws from `rng` per outline, in
// outline order: red, green, blue; none when there are no outlines.
void drawOutlineBoxes(const OutlineBoxes& outlines, cv::Size size, cv::RNG& rng,
                      cv::Mat& drawing);

} // namespace clusters

#endif // QUILLMOR_CLUSTERS_CLUSTER_STAGES_H
