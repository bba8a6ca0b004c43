#include "vehicle_cascade.h"

#include <iterator>
#include <sstream>
#include <vector>

namespace fixtures {
namespace {

// One Haar feature of the vehicle cascade: up to three weighted rectangles in
// the 28 x 16 detection window, and the least value (after the library's
// normalisation by the window's contrast) that a vehicle gives.
struct HaarRect {
  int x, y, width, height;
  double weight;
};
struct VehicleFeature {
  const char* what;
  double threshold;
  std::vector<HaarRect> rects;
};

// The window holds a vehicle of 24 x 12 units with two units of road round
// it. Every rectangle samples the middle of the part it looks at, so a
// vehicle that sits up to one unit off in the window, or is up to a scale
// step larger or smaller, still passes; that gives each vehicle several hits,
// which the detector's grouping merges into one.
constexpr int kWindowWidth = 28;
constexpr int kWindowHeight = 16;
const VehicleFeature kVehicleFeatures[] = {
    {"roof lighter than both windows", 0.02,
     {{12, 7, 4, 2, 1}, {9, 7, 1, 2, -2}, {18, 7, 1, 2, -2}}},
    {"bonnet lighter than windscreen", 0.005, {{6, 7, 1, 2, 1}, {9, 7, 1, 2, -1}}},
    {"boot lighter than rear window", 0.005, {{21, 7, 1, 2, 1}, {18, 7, 1, 2, -1}}},
    {"road lighter than the rim in front", 0.004, {{0, 6, 1, 4, 1}, {3, 6, 1, 4, -1}}},
    {"road lighter than the rim behind", 0.004, {{27, 6, 1, 4, 1}, {24, 6, 1, 4, -1}}},
    {"road lighter than the rim on one side", 0.02, {{4, 0, 20, 1, 1}, {4, 3, 20, 1, -1}}},
    {"road lighter than the rim on the other side", 0.02,
     {{4, 15, 20, 1, 1}, {4, 12, 20, 1, -1}}},
};

} // namespace

std::string vehicleCascadeXml() {
  // One stage per feature, each a single stump: a window whose value falls
  // below the threshold scores -1 and is rejected by the stage threshold 0.
  std::ostringstream xml;
  xml << "<?xml version=\"1.0\"?>\n<opencv_storage>\n<cascade>\n"
      << "  <stageType>BOOST</stageType>\n  <featureType>HAAR</featureType>\n"
      << "  <height>" << kWindowHeight << "</height>\n  <width>" << kWindowWidth << "</width>\n"
      << "  <stageParams>\n    <boostType>GAB</boostType>\n    <minHitRate>0.995</minHitRate>\n"
      << "    <maxFalseAlarm>0.5</maxFalseAlarm>\n    <weightTrimRate>0.95</weightTrimRate>\n"
      << "    <maxDepth>1</maxDepth>\n    <maxWeakCount>1</maxWeakCount></stageParams>\n"
      << "  <featureParams>\n    <maxCatCount>0</maxCatCount>\n    <featSize>1</featSize>\n"
      << "    <mode>BASIC</mode></featureParams>\n"
      << "  <stageNum>" << std::size(kVehicleFeatures) << "</stageNum>\n  <stages>\n";
  int index = 0;
  for (const VehicleFeature& feature : kVehicleFeatures) {
    xml << "    <!-- stage " << index << ": " << feature.what << " -->\n"
        << "    <_>\n      <maxWeakCount>1</maxWeakCount>\n"
        << "      <stageThreshold>0.</stageThreshold>\n      <weakClassifiers>\n"
        << "        <_>\n          <internalNodes>\n            0 -1 " << index << " "
        << feature.threshold << "</internalNodes>\n"
        << "          <leafValues>\n            -1. 1.</leafValues></_></weakClassifiers></_>\n";
    ++index;
  }
  xml << "  </stages>\n  <features>\n";
  for (const VehicleFeature& feature : kVehicleFeatures) {
    xml << "    <_>\n      <rects>\n";
    for (const HaarRect& r : feature.rects)
      xml << "        <_>\n          " << r.x << " " << r.y << " " << r.width << " " << r.height
          << " " << r.weight << "</_>\n";
    xml << "      </rects></_>\n";
  }
  xml << "  </features>\n</cascade>\n</opencv_storage>\n";
  return xml.str();
}

} // namespace fixtures
