// The tolerance comparison behind the gallery check.
#include "picture_compare.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

namespace {

// An 80 by 60 background of (40, 90, 140) in BGR order, with a filled red rectangle of 20 by 30
// pixels whose top-left corner is at (10, 10).
cv::Mat scene() {
  cv::Mat picture(60, 80, CV_8UC3, cv::Scalar(40, 90, 140));
  cv::rectangle(picture, cv::Rect(10, 10, 20, 30), cv::Scalar(0, 0, 255), cv::FILLED);
  return picture;
}

} // namespace

TEST(PictureCompare, CountsOnlyPixelsBeyondTheLevelInAnyChannel) {
  const cv::Mat expected = scene();
  cv::Mat actual = expected.clone();
  // Noise at the level everywhere: not a difference.
  actual += cv::Scalar(0, 24, 0);
  // Ten pixels off in the red channel alone: differences.
  for (int x = 50; x < 60; ++x)
    actual.at<cv::Vec3b>(5, x)[2] = 250;
  // The added 24 in the green channel equals the level, and compare counts only differences above
  // it, so the background stays unmarked; the ten pixels in row 5 go from 140 to 250 in red, so 10
  // of 4800 pixels differ and the largest is 110.
  const pictures::Difference difference = pictures::compare(expected, actual, 24);
  EXPECT_TRUE(difference.sameSize);
  EXPECT_DOUBLE_EQ(difference.differingShare, 10.0 / (60 * 80));
  EXPECT_EQ(difference.largest, 250 - 140);
  EXPECT_EQ(pictures::compare(expected, expected, 0).differingShare, 0.0);
}

TEST(PictureCompare, WithinTheRadiusMovedThingsMatchButMissingOrRecolouredOnesDoNot) {
  const cv::Mat expected = scene();
  cv::Mat moved(expected.size(), expected.type(), cv::Scalar(40, 90, 140));
  cv::rectangle(moved, cv::Rect(13, 8, 20, 30), cv::Scalar(0, 0, 255), cv::FILLED);
  cv::Mat missing(expected.size(), expected.type(), cv::Scalar(40, 90, 140));
  cv::Mat recoloured = expected.clone();
  cv::rectangle(recoloured, cv::Rect(10, 10, 20, 30), cv::Scalar(0, 255, 0), cv::FILLED);
  const double rectangleShare = 20.0 * 30 / (60 * 80);

  // The moved rectangle sits 3 pixels right and 2 up. Radius 3 reaches that shift on both axes,
  // but radius 2 falls one pixel short horizontally.
  EXPECT_GT(pictures::compare(expected, moved, 24, 0).differingShare, 0.0);
  EXPECT_EQ(pictures::compare(expected, moved, 24, 3).differingShare, 0.0);
  EXPECT_GT(pictures::compare(expected, moved, 24, 2).differingShare, 0.0);
  // Every background pixel finds background nearby; the rectangle that is
  // gone, or painted another colour, still counts whole.
  EXPECT_DOUBLE_EQ(pictures::compare(expected, missing, 24, 3).differingShare, rectangleShare);
  // Both directions are checked and the larger result kept, so swapping the arguments gives the
  // same 600 of 4800 pixels.
  EXPECT_DOUBLE_EQ(pictures::compare(missing, expected, 24, 3).differingShare, rectangleShare);
  // Green against red, or against the background, is off by 165 or more in some channel, so every
  // recoloured pixel stays a difference at any radius.
  EXPECT_DOUBLE_EQ(pictures::compare(expected, recoloured, 24, 3).differingShare, rectangleShare);
}

TEST(PictureCompare, PicturesOfAnotherShapeNeverMatch) {
  const cv::Mat expected = scene();
  cv::Mat grey;
  cv::cvtColor(expected, grey, cv::COLOR_BGR2GRAY);
  // An empty picture, one row too few, a single channel, and 16-bit depth each fail the shape
  // check, so even level 255 leaves the defaults of 1.0 and not the same size.
  const cv::Mat cases[] = {cv::Mat(), expected(cv::Rect(0, 0, 80, 59)).clone(), grey,
                           cv::Mat(60, 80, CV_16UC3, cv::Scalar::all(0))};
  for (const cv::Mat& actual : cases) {
    const pictures::Difference difference = pictures::compare(expected, actual, 255);
    EXPECT_FALSE(difference.sameSize);
    EXPECT_EQ(difference.differingShare, 1.0);
  }
}

TEST(PictureCompare, MarksTheDifferingPixelsRed) {
  const cv::Mat expected = scene();
  cv::Mat actual = expected.clone();
  // A background pixel turned white is off by 215 in blue, far above 24.
  actual.at<cv::Vec3b>(40, 70) = cv::Vec3b(255, 255, 255);
  cv::Mat marked = pictures::markDifferences(expected, actual, 24);
  EXPECT_EQ(marked.at<cv::Vec3b>(40, 70), cv::Vec3b(0, 0, 255));
  // Red against white differs by 255 there. Restoring that one pixel must leave no difference at
  // all, so nothing else was painted.
  EXPECT_EQ(cv::norm(marked, actual, cv::NORM_INF), 255);
  marked.at<cv::Vec3b>(40, 70) = actual.at<cv::Vec3b>(40, 70);
  EXPECT_EQ(cv::norm(marked, actual, cv::NORM_INF), 0);
}
