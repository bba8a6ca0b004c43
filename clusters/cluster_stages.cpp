/*
 * Carries out one cycle of cluster_boxes and its threshold stage with OpenCV. clusterCycle chains
 * the steps in order: the counts are drawn, the clouds are filled and shuffled, k-means labels the
 * points, discs are painted into the caller's picture, and its grey blurred copy is made, which
 * findOutlineBoxes then thresholds and drawOutlineBoxes colours. The only state the steps share is
 * the caller's cv::RNG, which each step advances in a fixed order, so the same seed gives the same
 * pictures.
 */
#include "cluster_stages.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace clusters {

const std::array<cv::Scalar, 5> kClusterColours = {
    cv::Scalar(0, 0, 255), cv::Scalar(0, 255, 0), cv::Scalar(255, 100, 100),
    cv::Scalar(255, 0, 255), cv::Scalar(0, 255, 255)};

CloudCounts drawCloudCounts(cv::RNG& rng) {
  // The cluster count is drawn before the sample count; swapping these two draws changes every
  // later picture for the same seed.
  const int clusters = rng.uniform(2, 6);
  const int samples = rng.uniform(1, 1001);
  // For example, 5 clusters and 3 samples become 3 clusters, so each cloud still gets at least one
  // row.
  return {std::min(clusters, samples), samples};
}

cv::Range cloudRows(int k, int clusters, int samples) {
  // Example: 3 clouds over 10 samples give rows 0 to 3, 3 to 6 and 6 to 10, so the last cloud
  // takes the remainder.
  const int end = k == clusters - 1 ? samples : (k + 1) * samples / clusters;
  return cv::Range(k * samples / clusters, end);
}

void fillClouds(cv::RNG& rng, int clusters, cv::Size canvas, cv::Mat& points) {
  const int samples = points.rows;
  for (int k = 0; k < clusters; ++k) {
    // Two statements: the centre's x must be drawn before its y.
    const int x = rng.uniform(0, canvas.width);
    const int y = rng.uniform(0, canvas.height);
    // rowRange is a view into points, so rng.fill writes the cloud straight into the sample
    // matrix.
    cv::Mat chunk = points.rowRange(cloudRows(k, clusters, samples));
    rng.fill(chunk, cv::RNG::NORMAL, cv::Scalar(x, y),
             cv::Scalar(canvas.width * 0.05, canvas.height * 0.05));
  }
  // The shuffle mixes the clouds' rows and is the last draw of the cycle.
  cv::randShuffle(points, 1., &rng);
}

void clusterPoints(const cv::Mat& points, int clusters, cv::Mat& labels, cv::Mat& centres) {
  // labels holds one CV_32S label per row. With at most 5 clusters the labels stay within 0 to 4,
  // which is the range of kClusterColours.
  cv::kmeans(points, clusters, labels,
             cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 10, 1.0), 3,
             cv::KMEANS_PP_CENTERS, centres);
}

void paintClusters(const cv::Mat& points, const cv::Mat& labels, cv::Mat& picture) {
  // The picture is cleared first because main reuses it from cycle to cycle.
  picture = cv::Scalar::all(0);
  for (int i = 0; i < points.rows; ++i) {
    // Converting to cv::Point rounds each coordinate, so (20.4, 30.6) is painted at (20, 31).
    const cv::Point centre = points.at<cv::Point2f>(i);
    cv::circle(picture, centre, 2, kClusterColours[labels.at<int>(i)], cv::FILLED, cv::LINE_AA);
  }
}

void greyBlurred(const cv::Mat& picture, cv::Mat& grey) {
  cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
  cv::blur(grey, grey, cv::Size(3, 3));
}

cv::Mat clusterCycle(cv::RNG& rng, cv::Mat& picture, cv::Mat& grey) {
  const CloudCounts counts = drawCloudCounts(rng);
  cv::Mat points(counts.samples, 1, CV_32FC2);
  fillClouds(rng, counts.clusters, picture.size(), points);
  cv::Mat labels, centres;
  clusterPoints(points, counts.clusters, labels, centres);
  paintClusters(points, labels, picture);
  greyBlurred(picture, grey);
  return centres;
}

OutlineBoxes findOutlineBoxes(const cv::Mat& grey, int level, cv::Mat& binary) {
  // Only pixels above level become 255. At level 255 no pixel passes, so no outline is found.
  cv::threshold(grey, binary, level, 255, cv::THRESH_BINARY);
  std::vector<std::vector<cv::Point>> contours;
  std::vector<cv::Vec4i> hierarchy;
  // RETR_TREE also returns the outlines of holes, so a ring gives two polygons.
  cv::findContours(binary, contours, hierarchy, cv::RETR_TREE, cv::CHAIN_APPROX_SIMPLE);
  OutlineBoxes outlines;
  outlines.polygons.resize(contours.size());
  outlines.boxes.resize(contours.size());
  for (std::size_t i = 0; i < contours.size(); ++i) {
    cv::approxPolyDP(contours[i], outlines.polygons[i], 3, true);
    outlines.boxes[i] = cv::boundingRect(outlines.polygons[i]);
  }
  return outlines;
}

void drawOutlineBoxes(const OutlineBoxes& outlines, cv::Size size, cv::RNG& rng,
                      cv::Mat& drawing) {
  // create keeps the buffer when its size and type already match; the clear that follows removes
  // the previous drawing.
  drawing.create(size, CV_8UC3);
  drawing = cv::Scalar::all(0);
  for (std::size_t i = 0; i < outlines.polygons.size(); ++i) {
    // Separate statements fix the order of the draws: red, green, blue.
    const int red = rng.uniform(0, 255);
    const int green = rng.uniform(0, 255);
    const int blue = rng.uniform(0, 255);
    const cv::Scalar colour(blue, green, red);
    // With an empty hierarchy and level 0, only polygon i is drawn.
    cv::drawContours(drawing, outlines.polygons, static_cast<int>(i), colour, 1, cv::LINE_8,
                     std::vector<cv::Vec4i>(), 0);
    // br() is one past the box, so a 1 x 1 box at (5, 7) is drawn from (5, 7) to (6, 8).
    cv::rectangle(drawing, outlines.boxes[i].tl(), outlines.boxes[i].br(), colour, 2,
                  cv::LINE_8);
  }
}

} // namespace clusters
