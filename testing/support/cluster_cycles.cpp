/*
 * Replays the first `count` cycles of a cluster run. It resets the library's global generator,
 * seeds the program's own with 12345, and for each cycle fills a 500x500 colour picture, records
 * the printed centres, and draws the outline boxes found at `level`.
 */
#include "cluster_cycles.h"

#include "cluster_stages.h"

#include <sstream>

namespace fixtures {

std::vector<ClusterCycle> firstClusterCycles(int count, int level) {
  const cv::Size picture(500, 500);
  cv::theRNG() = cv::RNG();  // the state the library starts every process in
  cv::RNG rng(12345);        // the program's own generator
  std::vector<ClusterCycle> cycles(static_cast<std::size_t>(count));
  for (ClusterCycle& cycle : cycles) {
    cycle.clusters.create(picture, CV_8UC3);
    cv::Mat grey, binary;
    const cv::Mat centres = clusters::clusterCycle(rng, cycle.clusters, grey);
    std::ostringstream out;
    out << "Center: \n" << centres << std::endl;
    cycle.out = out.str();
    clusters::drawOutlineBoxes(clusters::findOutlineBoxes(grey, level, binary), picture, rng,
                               cycle.contours);
  }
  return cycles;
}

} // namespace fixtures
