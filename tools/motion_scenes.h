// Synthetic videos for the motion detector, drawn as a fixed outdoor camera
// sees a road: a four-lane road seen at a slant (near on the left, far on
// the right), textured asphalt and verges, sensor noise in every frame and
// Motion JPEG compression. Each scene adds what upsets background
// subtraction: light that changes (a cloud, the camera's exposure), cast
// shadows reaching into the next lane, a vehicle waiting ten seconds at a
// stop line, two vehicles close behind each other that separate, a vehicle
// already in view in the first frame, swaying leaves that a mask excludes,
// rain (drops in the air and on the lens, splashes), and night along a wet
// road seen from a mast (vehicles' lamps with their beams and reflections,
// street lamps, a lit sign).
// Every scene is a pure function of the frame index, so the truth follows
// from the script.
#ifndef QUILLMOR_TOOLS_MOTION_SCENES_H
#define QUILLMOR_TOOLS_MOTION_SCENES_H

#include "traffic_scenes.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace sample_data {

struct MotionScene {
  TrafficScene scene;  // name, what, frames, lines
  bool masked = false; // has swaying leaves and <name>.mask.png to exclude them
  bool night = false;  // counted in the motion detector's night mode
};

// The scenes, in a fixed order; all 640 x 360 at 25 frames per second.
const std::vector<MotionScene>& motionScenes();

// The road of the bumped camera's health scene (health_scenes.h): traffic
// both ways for a minute, each vehicle crossing the whole picture and both
// of its lines, keyed at that scene's ten frames a second. Not one of
// motionScenes(): it is a sample only as the health scene shows it.
const MotionScene& bumpedRoad();

// The road of the busy health scene (health_scenes.h): rush hour for 230 s
// at ten frames a second, with everything that should raise no alarm:
// dense traffic in every lane, a jam standing in one lane from the first
// frame to 70 s and a queue in another from 35 s to 125 s, a lorry passing
// close to the camera at 150 s that fills half the picture for a few
// seconds, cloud shadows drifting over, the sun behind a cloud and the
// exposure stepping, and the mast swaying the view by up to 1.5 pixels.
// Not one of motionScenes() either.
const MotionScene& busyRoad();
// The same rush hour on a calm day, the mast still: the standing jam's
// features are the reference's most and leave with it.
const MotionScene& busyCalmRoad();

// Draws frame `frame` of `scene` into `picture` (made on first use), as
// the camera gives it (light, noise), before compression.
void renderMotionFrame(const MotionScene& scene, int frame, cv::Mat& picture);

// The scene's mask: 255 where vehicles are looked for, 0 over the leaves
// (all 255 when the scene has none).
cv::Mat motionMask(const MotionScene& scene);

// The box around what the picture shows of each vehicle in frame `frame`.
std::vector<cv::Rect2d> motionBoxes(const MotionScene& scene, int frame);

// Every crossing of the scene's lines by a vehicle (the centre of the box
// around what is drawn of it), in frame order.
std::vector<TrueCrossing> motionTruth(const MotionScene& scene);

// Writes <name>.avi (Motion JPEG), <name>.truth.json (as the traffic
// scenes' truth, with "mask": "<name>.mask.png" when masked) and the mask
// picture of `scene` into `dir`.
void writeMotionScene(const MotionScene& scene, const std::string& dir);

// writeMotionScene for every scene.
void writeMotionSamples(const std::string& dir);

} // namespace sample_data

#endif // QUILLMOR_TOOLS_MOTION_SCENES_H
