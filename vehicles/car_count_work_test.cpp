// car_count's own work: its percentage argument and its boxes.
#include "car_count_work.h"

#include <gtest/gtest.h>

using namespace vehicles;

TEST(ReadPercentage, FollowsAtoi) {
  const struct {
    const char* text;
    int value;
  } cases[] = {
      {"50", 50},       {"  \t75", 75}, {"+75", 75},   {"75abc", 75},
      {"-20", -20},     {"abc", 0},     {"", 0},       {"- 5", 0},
      {"99999999999", 2147483647},      {"-99999999999", -2147483647 - 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(readPercentage(c.text), c.value) << '"' << c.text << '"';
}

TEST(DrawVehicleBoxes, OutlinesToTheFarCornerTwoPixelsThick) {
  cv::Mat picture(40, 50, CV_8UC3, cv::Scalar::all(0));
  drawVehicleBoxes(picture, {{10, 10, 20, 15}});
  const cv::Vec3b red(0, 0, 255), black(0, 0, 0);
  // Corners (10, 10) and (30, 25), the far one one past the rectangle.
  EXPECT_EQ(picture.at<cv::Vec3b>(10, 10), red);
  EXPECT_EQ(picture.at<cv::Vec3b>(25, 30), red);
  EXPECT_EQ(picture.at<cv::Vec3b>(18, 30), red);
  // The library draws a 2-thick stroke centred on the edge: the column on
  // each side of it is covered too, nothing further in or out.
  std::vector<int> across;
  for (int x = 0; x < picture.cols; ++x)
    if (picture.at<cv::Vec3b>(18, x) == red)
      across.push_back(x);
  EXPECT_EQ(across, (std::vector<int>{9, 10, 11, 29, 30, 31}));
  EXPECT_EQ(picture.at<cv::Vec3b>(18, 20), black);
  EXPECT_EQ(picture.at<cv::Vec3b>(35, 20), black);
}
