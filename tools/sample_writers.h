// The writers of the suite's sample inputs, one per program family. Each
// writes its files below `dir` (made beforehand) and throws std::runtime_error
// when a file cannot be written. All output is deterministic.
#ifndef QUILLMOR_TOOLS_SAMPLE_WRITERS_H
#define QUILLMOR_TOOLS_SAMPLE_WRITERS_H

#include <string>

namespace sample_data {

// road.avi and its per-frame truth road_truth.txt (see road_scene.h).
void writeRoadSamples(const std::string& dir);

// cars.avi, moving textured traffic for flow_track, and
// flow_arrows/optical_flow_input.avi, a block moving 2 pixels right and 1
// down per frame, for flow_arrows.
void writeFlowSamples(const std::string& dir);

// clip_play/traffic.mp4, the traffic clip of the file players, and
// picture_view/MyPic.JPG, a still of the same road for the picture viewer.
void writePlaybackSamples(const std::string& dir);

// street.jpg: a photograph-like still of a town street, 640 x 480, for
// corner_pick.
void writeDemoSamples(const std::string& dir);

// traffic_*.avi, synthetic traffic for traffic_count, each with its truth
// traffic_*.truth.json (see traffic_scenes.h).
void writeTrafficSamples(const std::string& dir);

} // namespace sample_data

#endif // QUILLMOR_TOOLS_SAMPLE_WRITERS_H
