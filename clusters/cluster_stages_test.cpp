// The picture work of cluster_boxes, without a window.
#include "cluster_stages.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

using namespace clusters;

namespace {

// Generator state after `draws` calls of uniform(0, 255) from `start`.
cv::RNG advanced(cv::RNG start, int draws) {
  // start is taken by value, so the caller's generator is not changed. Each uniform(0, 255) call
  // here matches one colour draw of drawOutlineBoxes.
  for (int i = 0; i < draws; ++i)
    start.uniform(0, 255);
  return start;
}

} // namespace

TEST(CloudRows, TileTheSamplesInOrderWithTheRemainderLast) {
  struct Case {
    int clusters, samples;
    std::vector<cv::Range> rows;
  };
  // Examples: 1000 / 3 = 333, so the last of 3 clouds over 1000 samples gets 334 rows. The case 3
  // of 3 gives the smallest legal ranges, one row each.
  const Case cases[] = {
      {3, 10, {{0, 3}, {3, 6}, {6, 10}}},
      {3, 1000, {{0, 333}, {333, 666}, {666, 1000}}},
      {1, 1, {{0, 1}}},
      {3, 3, {{0, 1}, {1, 2}, {2, 3}}},
  };
  for (const Case& c : cases)
    for (int k = 0; k < c.clusters; ++k)
      EXPECT_EQ(cloudRows(k, c.clusters, c.samples), c.rows[k])
          << "cloud " << k << " of " << c.clusters << ", " << c.samples << " samples";
}

TEST(CloudCounts, ClusterCountIsDrawnFirstAndLimitedToTheSampleCount) {
  // Look for seeds whose sample count falls below the drawn cluster count.
  int limited = 0;
  // probe repeats the two draws of drawCloudCounts. The lowering case needs a sample count of 4 or
  // less, so many seeds are tried, up to five hits or 200000 seeds.
  for (std::uint64_t seed = 1; limited < 5 && seed < 200000; ++seed) {
    cv::RNG probe(seed);
    const int drawnClusters = probe.uniform(2, 6);
    const int samples = probe.uniform(1, 1001);
    cv::RNG rng(seed);
    const CloudCounts counts = drawCloudCounts(rng);
    // An equal sample count shows that the sample count is the second draw.
    ASSERT_EQ(counts.samples, samples);
    if (drawnClusters > samples) {
      EXPECT_EQ(counts.clusters, samples) << "seed " << seed;
      ++limited;
    } else {
      ASSERT_EQ(counts.clusters, drawnClusters);
    }
  }
  EXPECT_EQ(limited, 5);
}

TEST(FillClouds, SingleCloudCentresOnTheDrawnXThenY) {
  cv::RNG rng(7);
  cv::RNG probe = rng;
  // The copy repeats the centre draws, x first and then y.
  const int x = probe.uniform(0, 500);
  const int y = probe.uniform(0, 400);
  cv::Mat points(1000, 1, CV_32FC2);
  fillClouds(rng, 1, cv::Size(500, 400), points);
  cv::Scalar mean, deviation;
  cv::meanStdDev(points, mean, deviation);
  // With 1000 samples and a deviation of 25, the mean lies well within 3 pixels of the centre.
  EXPECT_NEAR(mean[0], x, 3.0);
  EXPECT_NEAR(mean[1], y, 3.0);
  EXPECT_NEAR(deviation[0], 25.0, 2.5); // 5 % of the width
  EXPECT_NEAR(deviation[1], 20.0, 2.0); // 5 % of the height
}

TEST(FillClouds, SeededGeneratorRepeatsTheSamples) {
  cv::RNG first(12345), second(12345);
  cv::Mat a(10, 1, CV_32FC2), b(10, 1, CV_32FC2);
  fillClouds(first, 3, cv::Size(500, 500), a);
  fillClouds(second, 3, cv::Size(500, 500), b);
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
  // Equal states show that both calls took the same number of draws, the shuffle included.
  EXPECT_EQ(first.state, second.state);
}

TEST(ClusterPoints, SeparateCloudsGetOneLabelEachAndTheirCentres) {
  cv::Mat points(6, 1, CV_32FC2);
  // The two tight clouds alternate rows: even rows lie near (10, 10), odd rows near (400, 300).
  const cv::Point2f samples[] = {{10, 10}, {400, 300}, {11, 10}, {401, 300}, {10, 11}, {400, 301}};
  for (int i = 0; i < 6; ++i)
    points.at<cv::Point2f>(i) = samples[i];
  cv::Mat labels, centres;
  clusterPoints(points, 2, labels, centres);
  ASSERT_EQ(labels.rows, 6);
  for (int i = 2; i < 6; ++i)
    EXPECT_EQ(labels.at<int>(i), labels.at<int>(i % 2)) << "sample " << i;
  EXPECT_NE(labels.at<int>(0), labels.at<int>(1));
  const cv::Point2f near = centres.at<cv::Point2f>(labels.at<int>(0));
  // The mean of (10, 10), (11, 10) and (10, 11) is (31/3, 31/3).
  EXPECT_NEAR(near.x, 31.0f / 3, 1e-4);
  EXPECT_NEAR(near.y, 31.0f / 3, 1e-4);
}

TEST(PaintClusters, EachLabelPaintsItsColourAtTheRoundedPosition) {
  cv::Mat points(5, 1, CV_32FC2);
  cv::Mat labels(5, 1, CV_32S);
  for (int label = 0; label < 5; ++label) {
    // Each label is placed 20 pixels further right, and the fractions check the rounding to (20 +
    // 20 * label, 31).
    points.at<cv::Point2f>(label) = cv::Point2f(20.4f + 20 * label, 30.6f);
    labels.at<int>(label) = label;
  }
  cv::Mat picture(60, 120, CV_8UC3, cv::Scalar::all(77)); // cleared first
  paintClusters(points, labels, picture);
  for (int label = 0; label < 5; ++label) {
    const cv::Scalar& colour = kClusterColours[label];
    EXPECT_EQ(picture.at<cv::Vec3b>(31, 20 + 20 * label),
              cv::Vec3b(colour[0], colour[1], colour[2]))
        << "label " << label;
  }
  EXPECT_EQ(picture.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
  // This pins the light-blue entry, whose value is not a plain 0 or 255 one.
  EXPECT_EQ(kClusterColours[2], cv::Scalar(255, 100, 100));
}

TEST(PaintClusters, SamplesOutsideThePictureAreClipped) {
  cv::Mat points(2, 1, CV_32FC2);
  // The disc at x = -40 lies wholly outside the picture. The disc at the origin keeps only its
  // quarter inside.
  points.at<cv::Point2f>(0) = cv::Point2f(-40, 5);
  points.at<cv::Point2f>(1) = cv::Point2f(0, 0);
  const cv::Mat labels = (cv::Mat_<int>(2, 1) << 1, 1);
  cv::Mat picture(10, 10, CV_8UC3);
  paintClusters(points, labels, picture);
  cv::Mat expected(10, 10, CV_8UC3, cv::Scalar::all(0));
  cv::circle(expected, cv::Point(0, 0), 2, kClusterColours[1], cv::FILLED, cv::LINE_AA);
  EXPECT_EQ(cv::norm(picture, expected, cv::NORM_INF), 0.0);
  EXPECT_EQ(picture.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 255, 0));
}

TEST(OutlineBoxes, LevelAboveEveryPixelGivesBlackAndNoDraws) {
  // The threshold keeps only pixels above 255, so an all-white picture still gives no outline.
  cv::Mat grey(50, 60, CV_8U, cv::Scalar(255));
  cv::Mat binary, drawing;
  cv::RNG rng(12345);
  const OutlineBoxes outlines = findOutlineBoxes(grey, 255, binary);
  EXPECT_TRUE(outlines.polygons.empty());
  drawOutlineBoxes(outlines, grey.size(), rng, drawing);
  EXPECT_EQ(drawing.size(), grey.size());
  EXPECT_EQ(drawing.type(), CV_8UC3);
  EXPECT_EQ(cv::countNonZero(drawing.reshape(1)), 0);
  // An unchanged state proves that no colour was drawn.
  EXPECT_EQ(rng.state, cv::RNG(12345).state);
}

TEST(OutlineBoxes, ThreeDrawsPerOutlineColouredRedGreenBlue) {
  // Two squares, the second with a hole: three outlines.
  cv::Mat grey(100, 100, CV_8U, cv::Scalar(0));
  cv::rectangle(grey, cv::Rect(10, 10, 20, 20), cv::Scalar(200), cv::FILLED);
  cv::rectangle(grey, cv::Rect(50, 50, 40, 40), cv::Scalar(200), cv::FILLED);
  cv::rectangle(grey, cv::Rect(60, 60, 20, 20), cv::Scalar(0), cv::FILLED);
  cv::Mat binary, drawing;
  const OutlineBoxes outlines = findOutlineBoxes(grey, 100, binary);
  ASSERT_EQ(outlines.polygons.size(), 3u);
  ASSERT_EQ(outlines.boxes.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Each axis-aligned square simplifies to its four corners.
    EXPECT_EQ(outlines.polygons[i].size(), 4u) << "outline " << i;
    EXPECT_EQ(outlines.boxes[i], cv::boundingRect(outlines.polygons[i]));
  }

  cv::RNG rng(12345);
  drawOutlineBoxes(outlines, grey.size(), rng, drawing);
  // Nine draws are three per outline for the three outlines.
  EXPECT_EQ(rng.state, advanced(cv::RNG(12345), 9).state);

  // The last outline drawn wins where they cross: the colour of outline i is
  // (c, b, a) from its draws a, b, c.
  for (std::size_t i = 0; i < 3; ++i) {
    cv::RNG colours = advanced(cv::RNG(12345), 3 * static_cast<int>(i));
    // a, b and c are the red, green and blue draws, so the pixel holds (c, b, a) in blue, green,
    // red order.
    const uchar a = colours.uniform(0, 255), b = colours.uniform(0, 255),
                c = colours.uniform(0, 255);
    bool found = false;
    // Any one corner is enough, since outlines drawn later may paint over the others.
    for (const cv::Point& corner : outlines.polygons[i])
      found = found || drawing.at<cv::Vec3b>(corner) == cv::Vec3b(c, b, a);
    EXPECT_TRUE(found) << "outline " << i;
  }
}

TEST(OutlineBoxes, OnePixelOutlineGivesAOneByOneBoxDrawnAsASmallSquare) {
  cv::Mat grey(20, 20, CV_8U, cv::Scalar(0));
  grey.at<uchar>(7, 5) = 255;
  cv::Mat binary, drawing;
  const OutlineBoxes outlines = findOutlineBoxes(grey, 100, binary);
  ASSERT_EQ(outlines.polygons.size(), 1u);
  // The pixel at row 7, column 5 becomes the point (5, 7), which is x then y.
  EXPECT_EQ(outlines.polygons[0], std::vector<cv::Point>{cv::Point(5, 7)});
  EXPECT_EQ(outlines.boxes[0], cv::Rect(5, 7, 1, 1));

  cv::RNG rng(1);
  drawOutlineBoxes(outlines, grey.size(), rng, drawing);
  cv::Mat expected(20, 20, CV_8UC3, cv::Scalar::all(0));
  cv::RNG colours(1);
  const int red = colours.uniform(0, 255), green = colours.uniform(0, 255),
            blue = colours.uniform(0, 255);
  // The 1 x 1 box's br() is (6, 8), drawn with thickness 2 as in drawOutlineBoxes.
  cv::rectangle(expected, cv::Point(5, 7), cv::Point(6, 8), cv::Scalar(blue, green, red), 2);
  EXPECT_EQ(cv::norm(drawing, expected, cv::NORM_INF), 0.0);
}

TEST(GreyBlurred, SpreadsAWhitePixelOverItsNeighbours) {
  cv::Mat picture(5, 5, CV_8UC3, cv::Scalar::all(0));
  picture.at<cv::Vec3b>(2, 2) = cv::Vec3b(255, 255, 255);
  cv::Mat grey;
  greyBlurred(picture, grey);
  ASSERT_EQ(grey.type(), CV_8U);
  // 255 / 9 is 28.3, which rounds to 28. Both (1, 1) and (2, 2) have the white pixel inside their
  // 3 x 3 window.
  EXPECT_EQ(grey.at<uchar>(1, 1), 28); // 255 / 9, rounded
  EXPECT_EQ(grey.at<uchar>(2, 2), 28);
  // The window of (0, 0) does not reach (2, 2), so it stays black.
  EXPECT_EQ(grey.at<uchar>(0, 0), 0);
}
