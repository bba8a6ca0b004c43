// make_samples DIR [PART]: writes every sample input of the suite into DIR,
// or only those whose description holds PART (for a change to one scene).
#include "class_scenes.h"
#include "health_scenes.h"
#include "junction_scenes.h"
#include "motion_scenes.h"
#include "sample_writers.h"
#include "study_scenes.h"
#include "vehicle_set.h"

#include <filesystem>
#include <iostream>
#include <stdexcept>

namespace {

// Pairs the description that PART is searched in with the function that writes those samples into
// DIR.
struct Writer {
  const char* what;
  void (*write)(const std::string& dir);
};

// The vehicle cascade of the sample videos: trained on the vehicle set by
// scripts/train-sample-cascade.sh and kept with the sources.
void copyVehicleCascade(const std::string& dir) {
  // overwrite_existing lets a second run replace cars.xml; without it copy_file would throw
  // because the file exists.
  std::filesystem::copy_file(QUILLMOR_VEHICLE_CASCADE, std::filesystem::path(dir) / "cars.xml",
                             std::filesystem::copy_options::overwrite_existing);
}

// Writers run in this order. Each description is matched as a substring, so PART "junction" picks
// only the junction entry, while "truth" picks several.
const Writer kWriters[] = {
    {"road video and truth", sample_data::writeRoadSamples},
    {"vehicle cascade", copyVehicleCascade},
    {"flow videos", sample_data::writeFlowSamples},
    {"traffic clip and still picture", sample_data::writePlaybackSamples},
    {"street photograph", sample_data::writeDemoSamples},
    {"traffic videos with their truth", sample_data::writeTrafficSamples},
    {"motion detector videos with their truth and masks", sample_data::writeMotionSamples},
    {"the road from a mast with its calibration and truth", sample_data::writeMastViewSamples},
    {"junction videos with their turning movements, zones and truth", sample_data::writeJunctionSamples},
    {"vehicle training and test pictures", sample_data::writeVehicleSet},
    {"a street of cars, vans, lorries, buses, bicycles and people with their kinds and boxes",
     sample_data::writeClassStreetSamples},
    {"camera troubles (bumped, turned, covered, dusk, frozen) with their truth",
     sample_data::writeHealthSamples},
    {"a busy road at rush hour, its mast swaying and still, where nothing happens to the camera, with its truth",
     sample_data::writeBusyHealthSample},
};

} // namespace

int main(int argc, char** argv) {
  // A wrong argument count prints the usage and exits with status 2, apart from the status for a
  // failed writer.
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: " << argv[0] << " DIR [PART]" << std::endl;
    return 2;
  }
  const std::string dir = argv[1];
  // With no PART the pattern is empty, and find("") returns 0 for every description, so every
  // writer runs.
  const std::string part = argc == 3 ? argv[2] : "";
  try {
    // Makes DIR and any missing parents, and does nothing if they already exist.
    std::filesystem::create_directories(dir);
    for (const Writer& writer : kWriters) {
      if (std::string(writer.what).find(part) == std::string::npos)
        continue;
      std::cout << "make_samples: " << writer.what << std::endl;
      writer.write(dir);
    }
  } catch (const std::exception& e) {
    // The first writer to throw ends the run with status 1. Writers after it are skipped, and
    // files already written stay.
    std::cerr << "make_samples: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
