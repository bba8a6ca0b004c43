// Scoring detections against marked boxes.
#include "detection_scoring.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace training;

TEST(MatchDetections, BestOverlapFirstEachUsedOnce) {
  const std::vector<cv::Rect> marked{{0, 0, 40, 20}, {100, 0, 40, 20}, {200, 0, 40, 20}};
  const std::vector<cv::Rect> found{
      {4, 0, 40, 20},   // box 0, IoU 36/44
      {1, 0, 40, 20},   // box 0 better: takes it; detection 0 becomes a false alarm
      {300, 0, 40, 20}, // nothing there
      {120, 0, 40, 20}, // box 1 at IoU 1/3: under 0.5, so box 1 is missed
      {201, 1, 40, 20}, // box 2
  };
  const Matching m = matchDetections(marked, found, 0.5);
  EXPECT_EQ(m.hits, (std::vector<std::pair<int, int>>{{0, 1}, {2, 4}}));
  EXPECT_EQ(m.missed, (std::vector<int>{1}));
  EXPECT_EQ(m.falseAlarms, (std::vector<int>{0, 2, 3}));
  // At a looser overlap the shifted detection counts for box 1.
  EXPECT_EQ(matchDetections(marked, found, 0.3).missed, std::vector<int>{});
}

TEST(Tally, RatesOverPicturesAndUndefinedWithoutCases) {
  Tally t;
  EXPECT_TRUE(std::isnan(t.recall()));
  EXPECT_TRUE(std::isnan(t.falsePositivesPerPicture()));
  Matching a;
  a.hits = {{0, 0}, {1, 1}, {2, 2}};
  a.missed = {3};
  a.falseAlarms = {3};
  t.add(a);
  t.add(Matching{});
  EXPECT_EQ(t.pictures, 2);
  EXPECT_DOUBLE_EQ(t.recall(), 0.75);
  EXPECT_DOUBLE_EQ(t.precision(), 0.75);
  EXPECT_DOUBLE_EQ(t.falsePositivesPerPicture(), 0.5);
}

TEST(DrawMatching, HitsGreenMissesRedFalseAlarmsYellow) {
  cv::Mat picture(60, 200, CV_8UC3, cv::Scalar::all(0));
  const std::vector<cv::Rect> marked{{10, 10, 30, 20}, {60, 10, 30, 20}};
  const std::vector<cv::Rect> found{{10, 10, 30, 20}, {120, 10, 30, 20}};
  drawMatching(picture, marked, found, matchDetections(marked, found, 0.5));
  EXPECT_EQ(picture.at<cv::Vec3b>(10, 20), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(picture.at<cv::Vec3b>(10, 70), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(picture.at<cv::Vec3b>(10, 130), cv::Vec3b(0, 255, 255));
  EXPECT_EQ(picture.at<cv::Vec3b>(20, 25), cv::Vec3b(0, 0, 0)); // insides untouched
}
