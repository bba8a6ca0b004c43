// What cluster_boxes shows, computed here from the same seed: the tests hold
// its printed centres and both its pictures against these.
#ifndef QUILLMOR_TESTING_CLUSTER_CYCLES_H
#define QUILLMOR_TESTING_CLUSTER_CYCLES_H

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace fixtures {

struct ClusterCycle {
  std::string out;            // what the cycle prints
  cv::Mat clusters, contours; // its two windows' pictures
};

// The first `count` cycles of a cluster_boxes run whose slider stays at
// `level`, from the state every process starts in.
std::vector<ClusterCycle> firstClusterCycles(int count, int level = 100);

} // namespace fixtures

#endif // QUILLMOR_TESTING_CLUSTER_CYCLES_H
