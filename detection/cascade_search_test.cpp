// The shared cascade search, without a window.
#include "road_scene.h"
#include "vehicle_cascade.h"
#include "test_support.h"
#include "cascade_search.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <fstream>

using namespace detection;

// Intersection over union: the second pair shares a 5 x 10 strip of 50 pixels in a union of 100 +
// 100 - 50 = 150; boxes that only touch share nothing, and two empty boxes are expected to give 0.
TEST(BoxOverlap, IsIntersectionOverUnion) {
  EXPECT_DOUBLE_EQ(boxOverlap({0, 0, 10, 10}, {0, 0, 10, 10}), 1.0);
  EXPECT_DOUBLE_EQ(boxOverlap({0, 0, 10, 10}, {5, 0, 10, 10}), 50.0 / 150.0);
  EXPECT_DOUBLE_EQ(boxOverlap({0, 0, 10, 10}, {10, 0, 10, 10}), 0.0);
  EXPECT_DOUBLE_EQ(boxOverlap({0, 0, 0, 0}, {0, 0, 0, 0}), 0.0);
}

// Sizes are truncated, not rounded: 641 x 481 at 50% gives 320.5 x 240.5, kept as 320 x 240, and
// 640 x 360 at 1% gives 6.4 x 3.6, kept as 6 x 3.
TEST(WorkingSize, TruncatesAndRejectsUnusableSizes) {
  EXPECT_EQ(workingSize({641, 481}, 50), cv::Size(320, 240));
  EXPECT_EQ(workingSize({640, 360}, 100), cv::Size(640, 360));
  EXPECT_EQ(workingSize({640, 360}, 250), cv::Size(1600, 900));
  EXPECT_EQ(workingSize({640, 360}, 1), cv::Size(6, 3));
  EXPECT_EQ(workingSize({640, 360}, 1500), cv::Size(9600, 5400));
  for (int percent : {0, -5, -2147483647 - 1, 2147483647, 3700, 5000})
    EXPECT_FALSE(workingSize({640, 360}, percent)) << percent;
  EXPECT_FALSE(workingSize({8000, 6000}, 400));  // within the side limit, far beyond the area
  EXPECT_FALSE(workingSize({10000, 10000}, 101));  // just over the area limit
  EXPECT_FALSE(workingSize({99, 99}, 1));  // 0.99 pixels is not a picture
}

class VehicleCascade : public ::testing::Test {
protected:
  // Each test gets the cascade freshly written to the scratch folder and loaded; the ASSERT in
  // SetUp ends the test before its body runs when loading fails.
  void SetUp() override {
    path_ = support::scratchDir() + "/vehicles.xml";
    support::writeFile(path_, fixtures::vehicleCascadeXml());
    ASSERT_TRUE(loadCascade(cascade_, path_));
  }

  std::string path_;
  cv::CascadeClassifier cascade_;
};

TEST_F(VehicleCascade, RefusesFilesThatAreNoCascade) {
  const std::string dir = support::scratchDir() + "/";
  std::ofstream(dir + "text.xml") << "just some words\n";
  std::ofstream(dir + "broken.xml") << "<?xml version=\"1.0\"?>\n<opencv_storage>\n<cascade>\n<stageType>";
  std::ofstream(dir + "other.xml") << "<?xml version=\"1.0\"?>\n<opencv_storage>\n<x>1</x>\n</opencv_storage>\n";
  // The four files are a missing one, plain words, XML cut off inside the cascade, and complete
  // storage that holds no cascade; each is tried on a new classifier so one load cannot affect the
  // next.
  for (const char* name : {"missing.xml", "text.xml", "broken.xml", "other.xml"}) {
    cv::CascadeClassifier c;
    EXPECT_FALSE(loadCascade(c, dir + name)) << name;
  }
}

TEST_F(VehicleCascade, FindsEachWhollyVisibleVehicleOnce) {
  cv::Mat frame;
  std::vector<cv::Rect> found;
  for (int i : {30, 60, 150}) {
    sample_data::renderRoadFrame(i, frame);
    findVehicles(cascade_, frame, found);
    const cv::Rect picture(0, 0, frame.cols, frame.rows);
    std::size_t whole = 0;
    for (const sample_data::VehicleView& v : sample_data::roadVehicles(i)) {
      // A vehicle that crosses an edge is changed by clipping and is skipped here, and the size
      // check below leaves no spare box for it.
      if ((v.box & picture) != v.box)
        continue;
      ++whole;
      int matches = 0;
      // A hit frames the vehicle with a little road round it.
      for (const cv::Rect& r : found)
        matches += (r & v.box).area() >= 0.9 * v.box.area() && r.area() < 2.5 * v.box.area();
      EXPECT_EQ(matches, 1) << "frame " << i << " vehicle at " << v.box;
    }
    EXPECT_EQ(found.size(), whole) << "frame " << i;
  }
}

TEST_F(VehicleCascade, FindsNothingOnAnEmptyRoad) {
  cv::Mat road(360, 640, CV_8UC3, cv::Scalar(96, 96, 96));
  cv::rectangle(road, cv::Rect(0, 100, 640, 3), cv::Scalar(225, 225, 225), cv::FILLED);
  // found is prefilled with a stale box, so the test also shows that `found` is overwritten rather
  // than appended to.
  std::vector<cv::Rect> found{{1, 2, 3, 4}};
  findVehicles(cascade_, road, found);
  EXPECT_TRUE(found.empty());
}
