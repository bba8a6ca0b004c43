// Cutting samples out of pictures and writing the sample file.
#include "positive_samples.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>

using namespace training;

// The first box, 64x32 to 32x16, shrinks both sides and must equal area averaging; the second,
// 16x16 to 32x16, grows its width and must equal exact bilinear, with NORM_INF 0 demanding every
// pixel identical.
TEST(CutSample, ShrinksByAreaAndEnlargesExactly) {
  cv::Mat grey(40, 80, CV_8U);
  cv::randu(grey, 0, 256);
  cv::Mat sample, expected;
  cutSample(grey, {8, 4, 64, 32}, {32, 16}, sample);
  cv::resize(grey(cv::Rect(8, 4, 64, 32)), expected, {32, 16}, 0, 0, cv::INTER_AREA);
  EXPECT_EQ(cv::norm(sample, expected, cv::NORM_INF), 0);
  cutSample(grey, {0, 0, 16, 16}, {32, 16}, sample);
  cv::resize(grey(cv::Rect(0, 0, 16, 16)), expected, {32, 16}, 0, 0, cv::INTER_LINEAR_EXACT);
  EXPECT_EQ(cv::norm(sample, expected, cv::NORM_INF), 0);
}

TEST(HarvestSamples, SkipsBoxesOutsideAndUnreadablePicturesNamingEach) {
  const std::string dir = support::scratchDir();
  cv::Mat picture(50, 100, CV_8UC3, cv::Scalar(10, 200, 30));
  ASSERT_TRUE(cv::imwrite(dir + "/p.png", picture));
  support::writeFile(dir + "/broken.png", "not a picture");
  const AnnotationList list = parseAnnotationList(
      "p.png 3 0 0 40 20 80 40 40 20 10 10 40 20\n"
      "missing.png 2 0 0 4 2 0 0 4 2\n"
      "broken.png 1 0 0 4 2\n"
      "p.png 1 60 30 40 20\n",
      dir, "info.txt");
  const SampleHarvest all = harvestSamples(list, {24, 12}, -1);
  ASSERT_EQ(all.samples.size(), 3u);
  EXPECT_EQ(all.skippedBoxes, 4);
  EXPECT_EQ(all.problems,
            (std::vector<std::string>{
                "skipped the box 80 40 40 20 of " + dir + "/p.png (line 1): it reaches outside "
                "the 100 x 50 picture",
                "cannot read the picture " + dir + "/missing.png (line 2): skipped its 2 box(es)",
                "cannot read the picture " + dir + "/broken.png (line 3): skipped its 1 box(es)"}));
  // The grey of the picture, whatever the box.
  cv::Mat grey;
  cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
  EXPECT_EQ(all.samples[2].at<std::uint8_t>(5, 5), grey.at<std::uint8_t>(0, 0));
  EXPECT_EQ(all.samples[2].size(), cv::Size(24, 12));
  EXPECT_EQ(harvestSamples(list, {24, 12}, 2).samples.size(), 2u);
}
