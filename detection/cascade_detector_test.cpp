// The cascade as a detector: boxes in the picture's own pixels, in a fixed
// order, each with its class and a score made of its neighbour count.
#include "cascade_detector.h"
#include "road_scene.h"
#include "vehicle_cascade.h"
#include "test_support.h"
#include "traffic_scenes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>

using namespace detection;

namespace {

// The fixture is written as "cars.xml", so the label taken from the path is "cars". On failure, a
// test failure is recorded and null is returned.
std::unique_ptr<CascadeDetector> vehicleDetector(const CascadeSettings& settings) {
  const std::string path = support::scratchDir() + "/cars.xml";
  support::writeFile(path, fixtures::vehicleCascadeXml());
  std::string error;
  auto detector = CascadeDetector::open(path, settings, labelFromPath(path), error);
  EXPECT_TRUE(detector) << error;
  return detector;
}

// The centre is computed on integer points and then converted to Point2d.
cv::Point2d centre(const cv::Rect& r) { return (r.tl() + r.br()) / 2; }

} // namespace

// The detector is compared with the plain search run with the same settings on the file that
// vehicleDetector wrote.
TEST(CascadeDetector, FindsWhatThePlainSearchFindsWithClassAndNeighbourCount) {
  CascadeSettings settings;
  auto detector = vehicleDetector(settings);
  ASSERT_TRUE(detector);
  cv::Mat frame;
  sample_data::renderTrafficFrame(sample_data::trafficScenes().front(), 120, frame);

  std::vector<Detection> found;
  detector->detect(frame, found);
  ASSERT_GE(found.size(), 3u);

  // The same boxes as the search without neighbour counts, in the same order.
  cv::CascadeClassifier plain;
  ASSERT_TRUE(loadCascade(plain, support::scratchDir() + "/cars.xml"));
  std::vector<cv::Rect> boxes;
  findVehicles(plain, frame, boxes, settings.search);
  std::vector<cv::Rect> sorted;
  detector->detectBoxes(frame, sorted);
  ASSERT_EQ(boxes.size(), found.size());
  // The plain boxes are sorted with detectBoxes's key so that both lists line up index by index.
  std::sort(boxes.begin(), boxes.end(), [](const cv::Rect& a, const cv::Rect& b) {
    return std::tie(a.y, a.x, a.height, a.width) < std::tie(b.y, b.x, b.height, b.width);
  });
  EXPECT_EQ(sorted, boxes);
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].box, boxes[i]);
    EXPECT_EQ(found[i].label, "cars");
    // n / (n + kHalfSureHits) for the n > minNeighbors hits that made it.
    const double hits = kHalfSureHits * found[i].score / (1 - found[i].score);
    EXPECT_NEAR(hits, std::round(hits), 1e-6) << found[i].score;
    EXPECT_GT(std::round(hits), settings.search.minNeighbors) << found[i].score;
    if (i > 0) {
      // Only the top edges are checked to be in order.
      EXPECT_LE(found[i - 1].box.y, found[i].box.y);
    }
  }
}

// A search at 200 percent must find as many boxes in the same order, with centres within 4 pixels
// and widths within 20% of the full-size search.
TEST(CascadeDetector, AScaledSearchReportsBoxesInThePicturesPixels) {
  CascadeSettings full, doubled;
  doubled.percent = 200;
  auto atFull = vehicleDetector(full), atDouble = vehicleDetector(doubled);
  ASSERT_TRUE(atFull && atDouble);
  cv::Mat frame;
  sample_data::renderTrafficFrame(sample_data::trafficScenes().front(), 120, frame);
  std::vector<Detection> a, b;
  atFull->detect(frame, a);
  atDouble->detect(frame, b);
  ASSERT_GE(a.size(), 3u);
  ASSERT_EQ(b.size(), a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_LE(cv::norm(centre(a[i].box) - centre(b[i].box)), 4.0) << a[i].box << " vs " << b[i].box;
    EXPECT_NEAR(b[i].box.width, a[i].box.width, a[i].box.width * 0.2);
  }
}

// Empty storage is in neither layout, so the check passes it and the library's own load refuses
// it. The error must still name the path.
TEST(CascadeDetector, RefusesAFileThatIsNoCascadeNamingIt) {
  const std::string path = support::scratchDir() + "/not-a-cascade.xml";
  support::writeFile(path, "<?xml version=\"1.0\"?>\n<opencv_storage></opencv_storage>\n");
  std::string error;
  EXPECT_FALSE(CascadeDetector::open(path, {}, "x", error));
  EXPECT_NE(error.find(path), std::string::npos) << error;
}

// The cases cover no folder, no extension, a dotted folder with several dots in the name, and a
// leading dot.
TEST(LabelFromPath, IsTheFileNameWithoutFolderAndExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"models/cars.xml", "cars"}, {"buses", "buses"}, {"/a.b/trucks.v2.xml", "trucks.v2"},
      {".hidden", ".hidden"}};
  for (const auto& [path, label] : cases)
    EXPECT_EQ(labelFromPath(path), label) << path;
}
