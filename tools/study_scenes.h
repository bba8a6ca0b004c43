// Synthetic videos for a traffic study, with their truth: a straight
// four-lane road seen through a true pinhole camera on a mast beside it
// (its height, heading, tilt and focal length known), so that the picture
// is foreshortened as a real one is. The vehicles are boxes with height
// standing on the road (cars, vans and a long lorry of known length),
// driving at known speeds that partly change (one speeds up, one brakes),
// one changing lanes; the asphalt is textured, the lanes marked, every
// frame has sensor noise and the video Motion JPEG compression.
//
// Beside the video go the calibration a user would measure (the picture
// and road positions of lane-marking corners, taken from the camera model)
// and the truth: every crossing of the counting line with the vehicle's
// true speed there and its true length, and the totals.
//
// Two scenes: a short one whose few vehicles do what is hard to measure,
// and an hour and a quarter of ordinary traffic that rises to a peak and
// falls again, at a low frame rate and half the picture size so that it is
// quick to make and to count, for a study's peak hour, peak hour factor and
// 15-minute volumes.
#ifndef QUILLMOR_TOOLS_STUDY_SCENES_H
#define QUILLMOR_TOOLS_STUDY_SCENES_H

#include "traffic_scenes.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace sample_data {

// One true crossing with what the study measures of it.
struct TrueStudyCrossing {
  TrueCrossing crossing;
  double time_s = 0;    // the crossing frame's time
  double speedKmh = 0;  // the vehicle's true speed at that time
  double lengthM = 0;   // its true length
};

// The mast camera scenes, in a fixed order: "mast_road" (640 x 360 at 25
// frames per second) and "mast_road_hour" (320 x 180 at 5).
const std::vector<TrafficScene>& mastViewScenes();

// A scene's frame rate and picture size.
double mastViewFps(const TrafficScene& scene);
cv::Size mastViewSize(const TrafficScene& scene);

// Draws frame `frame` of `scene` into `picture` (made on first use), before
// compression.
void renderMastViewFrame(const TrafficScene& scene, int frame, cv::Mat& picture);

// The box around what the picture shows of each vehicle in frame `frame`.
std::vector<cv::Rect2d> mastViewBoxes(const TrafficScene& scene, int frame);

// Every crossing of the scene's counting lines (by the centre of the
// vehicle's picture box, as traffic_count counts), in frame order.
std::vector<TrueStudyCrossing> mastViewTruth(const TrafficScene& scene);

// The calibration file's text: "u v X Y" lines for corners of the lane
// markings, the picture points as the camera model puts them (to a tenth
// of a pixel), the road points in metres.
std::string mastViewCalibration(const TrafficScene& scene);

// Writes <name>.avi (Motion JPEG), <name>.calibration.txt and
// <name>.truth.json (the traffic scenes' truth, plus "calibration": the
// file's name and "study": each crossing's frame, time_s, line, direction,
// speed_kmh and length_m) into `dir`.
void writeMastViewScene(const TrafficScene& scene, const std::string& dir);

// writeMastViewScene for every scene.
void writeMastViewSamples(const std::string& dir);

} // namespace sample_data

#endif // QUILLMOR_TOOLS_STUDY_SCENES_H
