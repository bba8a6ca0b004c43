// Synthetic videos for a camera's view health, with their truth: the
// motion detector's road (a slanted four-lane road, textured asphalt and
// verges, a cloud and an exposure step, sensor noise, Motion JPEG
// compression), played on in a loop while something happens to the camera
// itself: it is bumped by 15 pixels, turned by 60, its lens is covered for
// half a minute, dusk falls into night and day comes back, or it sends one
// picture over and over for a minute (as a stream that hangs does). And
// one where nothing happens to the camera at all: a busy road at rush hour
// (motion_scenes.h busyRoad), with all that could look like a trouble and
// is none. Each scene is a pure function of the frame index.
//
// The truth is the span of video time in which the view was not ok and the
// state a camera should report for it (none for the busy road); every
// interval that overlaps the span should be flagged, and no other. The looped road cuts vehicles at
// its seams, so those scenes have no vehicle totals; the bumped camera's
// road is not looped but a minute of its own (motion_scenes.h bumpedRoad),
// each vehicle crossing both lines whole, and its truth has the totals per
// line and direction a camera that follows the bump counts.
#ifndef QUILLMOR_TOOLS_HEALTH_SCENES_H
#define QUILLMOR_TOOLS_HEALTH_SCENES_H

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace sample_data {

struct HealthScene {
  std::string name;     // files <name>.avi and <name>.truth.json
  std::string what;     // one line: what happens to the camera
  int frames = 0;       // at kHealthFps
  std::string state;    // what the camera should report ("moved", "blocked", ...); "" nothing
  double start_s = 0;   // the trouble's span, video seconds; end_s the video's
  double end_s = 0;     // end when it lasts
  bool live = false;    // only a live source can tell it (served as a stream)
  std::vector<std::string> lines;  // the counting lines, as --line takes them
  bool totals = false;  // every vehicle crosses every line whole: the truth has their totals
};

constexpr double kHealthFps = 10;

// The scenes, in a fixed order; all 640 x 360 at kHealthFps.
const std::vector<HealthScene>& healthScenes();

// Draws frame `frame` of `scene` into `picture` (made on first use).
void renderHealthFrame(const HealthScene& scene, int frame, cv::Mat& picture);

// Writes <name>.avi and <name>.truth.json ("video", "what", "frames",
// "fps", "lines", "live", "health": [{"state", "start_s", "end_s"}], empty
// when nothing happens, and for a scene with totals "totals": {line:
// {"in", "out"}}) of `scene` into `dir`.
void writeHealthScene(const HealthScene& scene, const std::string& dir);

// writeHealthScene for every scene with a trouble.
void writeHealthSamples(const std::string& dir);

// writeHealthScene for the busy road, where nothing happens to the camera.
void writeBusyHealthSample(const std::string& dir);

} // namespace sample_data

#endif // QUILLMOR_TOOLS_HEALTH_SCENES_H
