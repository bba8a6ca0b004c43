// The picture work of enclose_shapes, without a window.
#include "enclosing.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <sstream>

using namespace shapes;

namespace {
cv::Vec3b bgr(const cv::Scalar& colour) {
  return cv::Vec3b(colour[0], colour[1], colour[2]);
}

// An anti-aliased pixel of `colour`: strong where the colour is full, weak
// where it is empty.
bool looksLike(const cv::Vec3b& pixel, const cv::Scalar& colour) {
  // Every channel must agree. A full channel in the colour needs a value above 150, any other
  // channel needs 150 or less, and an empty channel must stay at 60 or below. Pure cyan
  // (255,255,0) therefore fails against green (0,255,0) on its first channel.
  for (int c = 0; c < 3; ++c)
    if ((colour[c] == 255) != (pixel[c] > 150) || (colour[c] == 0 && pixel[c] > 60))
      return false;
  return true;
}
} // namespace

TEST(EnclosingHelp, NamesTheFunctionsTheCallAndTheBuildVersion) {
  std::ostringstream out;
  help(out);
  EXPECT_EQ(out.str(),
            "This program demonstrates finding the minimum enclosing box or circle of a set\n"
            "of points using functions: minAreaRect() minEnclosingCircle().\n"
            "Random points are generated and then enclosed.\n"
            "Call:\n"
            "./enclose_shapes\n"
            "Using OpenCV version " CV_VERSION "\n\n");
}

TEST(ScatterPoints, DrawsTheCountThenEachXBeforeItsY) {
  // A second generator with the same seed replays the expected draws in order. Equal states at the
  // end show that scatterPoints drew nothing more. For 500 x 400 the middle half is x 125 to 374
  // and y 100 to 299.
  cv::RNG rng(99), probe(99);
  const std::vector<cv::Point> points = scatterPoints(rng, cv::Size(500, 400));
  ASSERT_EQ(points.size(), static_cast<std::size_t>(probe.uniform(1, 101)));
  for (const cv::Point& point : points) {
    EXPECT_EQ(point.x, probe.uniform(125, 375));
    EXPECT_EQ(point.y, probe.uniform(100, 300));
  }
  EXPECT_EQ(rng.state, probe.state);
}

TEST(ScatterPoints, CountsAndCoordinatesStayInTheirRanges) {
  cv::RNG rng; // the library's unseeded start
  int fewest = 101, most = 0;
  // Five hundred sets from the unseeded start. Rect::contains leaves out the far edges, so it
  // accepts 125 to 374 on both axes.
  for (int cycle = 0; cycle < 500; ++cycle) {
    const std::vector<cv::Point> points = scatterPoints(rng, cv::Size(500, 500));
    fewest = std::min<int>(fewest, points.size());
    most = std::max<int>(most, points.size());
    for (const cv::Point& point : points)
      ASSERT_TRUE(cv::Rect(125, 125, 250, 250).contains(point)) << point;
  }
  EXPECT_GE(fewest, 1);
  EXPECT_LE(most, 100);
}

TEST(Enclose, SquareCornersGiveTheSquareAndItsCircumcircle) {
  // The centre point lies inside and changes nothing. The rectangle is the 20 x 20 square, and the
  // circle passes through its corners at sqrt(200), about 14.14, from (20, 20).
  const std::vector<cv::Point> points = {{10, 10}, {30, 10}, {30, 30}, {10, 30}, {20, 20}};
  const Enclosure enclosure = enclose(points);
  EXPECT_NEAR(enclosure.rectangle.size.area(), 400.0, 1e-3);
  EXPECT_NEAR(enclosure.rectangle.center.x, 20.0, 1e-4);
  EXPECT_NEAR(enclosure.centre.x, 20.0, 1e-3);
  EXPECT_NEAR(enclosure.centre.y, 20.0, 1e-3);
  EXPECT_NEAR(enclosure.radius, std::sqrt(200.0), 1e-2);
}

TEST(DrawEnclosure, SinglePointGetsItsDiscAndCollapsedShapes) {
  const std::vector<cv::Point> points = {{40, 30}};
  const Enclosure enclosure = enclose(points);
  EXPECT_EQ(enclosure.rectangle.size.area(), 0.0f);
  EXPECT_LT(enclosure.radius, 0.01f);
  cv::Mat picture(60, 80, CV_8UC3, cv::Scalar::all(90)); // cleared first
  drawEnclosure(points, enclosure, picture);
  EXPECT_TRUE(looksLike(picture.at<cv::Vec3b>(30, 40), kPointColour));
  // Two pixels right of the point lies inside the disc and away from the collapsed shapes, so it
  // must be exact red. The point itself only has to look red, since the collapsed shapes are drawn
  // there too.
  EXPECT_EQ(picture.at<cv::Vec3b>(30, 42), bgr(kPointColour));
  // As one channel, each pixel's three bytes are three columns. The box covers pixels x 36 to 44
  // and y 26 to 34, so every byte drawn lies within four pixels of the point, and the grey fill is
  // gone.
  EXPECT_EQ(cv::countNonZero(picture.reshape(1)), cv::countNonZero(picture.reshape(1)(
                                                      cv::Rect(36 * 3, 26, 9 * 3, 9))));
}

TEST(DrawEnclosure, RectangleOverTheDiscsAndTheCircleInItsOwnColour) {
  // A right triangle with axis-aligned legs: the rectangle is its 200 x 100
  // bounding box, the circle has the hypotenuse as diameter (centre
  // (200, 150), radius about 111.8, drawn as 112).
  const std::vector<cv::Point> points = {{100, 100}, {300, 100}, {100, 200}};
  const Enclosure enclosure = enclose(points);
  cv::Mat picture(400, 400, CV_8UC3);
  drawEnclosure(points, enclosure, picture);
  // These two checks show that the circle's colour cannot pass for the rectangle's or the points',
  // so the pixel checks below tell the shapes apart.
  EXPECT_FALSE(looksLike(bgr(kCircleColour), kRectangleColour));
  EXPECT_FALSE(looksLike(bgr(kCircleColour), kPointColour));
  EXPECT_TRUE(looksLike(picture.at<cv::Vec3b>(100, 200), kRectangleColour)); // an edge
  EXPECT_TRUE(looksLike(picture.at<cv::Vec3b>(200, 102), kRectangleColour)); // over a disc
  EXPECT_EQ(picture.at<cv::Vec3b>(201, 98), bgr(kPointColour));              // the disc
  // Top and bottom of the circle at x 200: 150 - 112 = 38 and 150 + 112 = 262.
  EXPECT_TRUE(looksLike(picture.at<cv::Vec3b>(38, 200), kCircleColour));
  EXPECT_TRUE(looksLike(picture.at<cv::Vec3b>(262, 200), kCircleColour));
  EXPECT_EQ(picture.at<cv::Vec3b>(150, 200), cv::Vec3b(0, 0, 0));
}
