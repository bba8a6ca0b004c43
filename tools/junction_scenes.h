// A synthetic junction for the traffic study, with its truth: four
// approaches seen from above at a slight angle, a counting line across each,
// vehicles that go straight, turn left or right, and one that turns back,
// two of them waiting at the north stop line while other traffic passes
// through the stop-line zone beside them. Textured road, sensor noise and
// Motion JPEG compression as in the motion detector's scenes; traffic keeps
// to the right. The scene is a pure function of the frame index, so the
// truth follows from the script.
#ifndef QUILLMOR_TOOLS_JUNCTION_SCENES_H
#define QUILLMOR_TOOLS_JUNCTION_SCENES_H

#include "traffic_scenes.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace sample_data {

struct JunctionScene {
  TrafficScene scene;              // name, what, frames, lines (one per approach)
  std::vector<std::string> zones;  // as --zone takes them
};

// The scenes, in a fixed order; all 640 x 360 at 25 frames per second.
const std::vector<JunctionScene>& junctionScenes();

// Draws frame `frame` of `scene` into `picture` (made on first use), as the
// camera gives it (noise), before compression.
void renderJunctionFrame(const JunctionScene& scene, int frame, cv::Mat& picture);

// The box around what the picture shows of each vehicle in frame `frame`
// (none for a vehicle out of the picture), one per vehicle of the script.
std::vector<std::optional<cv::Rect2d>> junctionBoxes(const JunctionScene& scene, int frame);

// What a study of the scene should find. Crossings are those of the centre
// of each vehicle's box (as lineCrossings takes them); a vehicle is inside
// a zone while the middle of its box's lower edge is in the polygon or on
// its edge, from the first frame it is to the first frame it is not.
struct JunctionTruth {
  struct Vehicle {
    std::vector<TrueCrossing> crossings;  // in frame order
  };
  struct Visit {
    int vehicle = 0;
    int entry = 0;  // first frame inside
    int exit = -1;  // first frame outside again; -1: still inside at the end
  };
  struct ZoneTruth {
    std::string name;
    std::vector<Visit> visits;  // in order of entry
    int maxInside = 0;
  };
  std::vector<Vehicle> vehicles;
  std::vector<TrueCrossing> crossings;  // all of them, in frame order
  std::vector<ZoneTruth> zones;
};
JunctionTruth junctionTruth(const JunctionScene& scene);

// Writes <name>.avi (Motion JPEG) and <name>.truth.json: the traffic
// scenes' truth with "zones" (as --zone takes them and what each should
// count: entries, exits, max_inside, still_inside, every visit's first and
// last frame and dwell in frames) and "movements" (origin, destination,
// count) added.
void writeJunctionScene(const JunctionScene& scene, const std::string& dir);

// writeJunctionScene for every scene.
void writeJunctionSamples(const std::string& dir);

} // namespace sample_data

#endif // QUILLMOR_TOOLS_JUNCTION_SCENES_H
