// The settings a counting run was made with: the search, the tracking and
// the detectors, as its summary states them. Apart from the run and the
// detectors so that whatever writes or reads a summary needs neither.
#ifndef QUILLMOR_COUNTING_RUN_PARAMETERS_H
#define QUILLMOR_COUNTING_RUN_PARAMETERS_H

#include "detector_settings.h"

#include <optional>
#include <string>
#include <vector>

namespace counting {

// The settings a run was made with, for the summary.
struct RunParameters {
  int scalePercent = 100;
  double scaleFactor = 1.1;
  int minNeighbors = 3;
  int minSize = 0;
  int confirm = 3;
  int maxMissed = 10;
  int threads = 1;
  std::vector<std::string> detectors;  // each written out whole: "cascade:cars.xml=cars"
  // The settings of the motion detector and of the network, when one runs.
  std::optional<detection::MotionSettings> motion;
  std::optional<detection::DnnSettings> dnn;
};

} // namespace counting

#endif // QUILLMOR_COUNTING_RUN_PARAMETERS_H
