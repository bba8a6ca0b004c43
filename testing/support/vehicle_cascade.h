// A hand-written cascade, as OpenCV cascade XML, that finds exactly the
// vehicles of the sample road (tools/road_scene.h): the fixture of tests that
// need a detector without misses. The sample data's cars.xml is trained
// (data/cars.xml).
#ifndef QUILLMOR_TESTS_SUPPORT_VEHICLE_CASCADE_H
#define QUILLMOR_TESTS_SUPPORT_VEHICLE_CASCADE_H

#include <string>

namespace fixtures {

std::string vehicleCascadeXml();

} // namespace fixtures

#endif // QUILLMOR_TESTS_SUPPORT_VEHICLE_CASCADE_H
