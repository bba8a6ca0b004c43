// The synthetic vehicle training set: road pictures seen from above with
// vehicles of many looks and their boxes marked, background pictures without
// a whole vehicle, and a held-out test set drawn from other seeds. The
// vehicle cascade of the road video is trained on it; every picture is a
// pure function of its set and number.
#ifndef QUILLMOR_TOOLS_VEHICLE_SET_H
#define QUILLMOR_TOOLS_VEHICLE_SET_H

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace sample_data {

// Which section of the set a picture belongs to; each draws from its own seeds.
enum class VehicleSetSection { Training, Background, Test };

struct VehicleSetPicture {
  cv::Mat picture;             // colour, before compression
  std::vector<cv::Rect> boxes; // every vehicle wholly in the picture, with road round its
                               // body a twelfth of its length wide
  int jpegQuality = 90;        // the compression the written file gets
};

// Picture `index` of `section`. Background pictures have no box: the vehicles
// they show are cut by the picture's edge (some close up), too small for a
// 28 x 16 window at full size, or turned across the road.
VehicleSetPicture vehicleSetPicture(VehicleSetSection section, int index);

// Pictures in each section as written by writeVehicleSet.
constexpr int kTrainingPictures = 8000;
constexpr int kBackgroundPictures = 4800;
constexpr int kTestPictures = 150;

// Writes dir/vehicles/: train/, bg/ and test/ JPEG pictures, with the lists
// info.txt (training pictures and boxes), test.txt (test pictures and boxes,
// both in the annotation-list format) and bg.txt (background pictures, one
// per line), paths relative to the lists' folder.
void writeVehicleSet(const std::string& dir);

} // namespace sample_data

#endif // QUILLMOR_TOOLS_VEHICLE_SET_H
