// A synthetic street for telling road users apart by kind, with its truth:
// a two-lane town street with a footway on each side and a zebra crossing,
// seen in perspective from a camera on a mast. Cars, vans (tall cars),
// lorries (long and tall, with a cab), buses (long, with a row of
// windows), bicycles with their riders and people walking (thin and slow,
// on the footways, some crossing the street) pass in both directions, each
// kind in many colours and sizes. The street has textured asphalt and
// paving, the sun casts short shadows, the light changes slowly as clouds
// pass, every frame has sensor noise and the video Motion JPEG compression.
// Two counting lines cross the street and both footways on either side of
// the crossing; the objects are timed so that no two overlap in the
// picture, as a test of classes wants every object seen whole.
//
// Beside the video goes its truth: each object's kind and its box in every
// frame it is in, and every crossing of a counting line with the crossing
// object's kind, the line, the direction and the time.
#ifndef QUILLMOR_TOOLS_CLASS_SCENES_H
#define QUILLMOR_TOOLS_CLASS_SCENES_H

#include "traffic_scenes.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace sample_data {

// The kinds, in this order.
const std::vector<std::string>& streetKinds();

// The street scene: "class_street", 480 x 270 at 10 frames a second, its
// two lines "west" and "east".
const TrafficScene& classStreetScene();
double classStreetFps();

// One object of the street: its kind, and its box (video pixels, clipped
// to the picture) in each frame from `firstFrame` on that it is in view.
struct StreetObject {
  std::string kind;
  int firstFrame = 0;
  std::vector<cv::Rect> boxes;
};

// Every object, in the order they enter the picture.
const std::vector<StreetObject>& streetObjects();

// One crossing of a counting line, by object `object` of streetObjects().
struct StreetCrossing {
  TrueCrossing crossing;
  std::size_t object = 0;
  double time_s = 0;
};

// Every crossing of the scene's lines, by the centre of the object's box
// as traffic_count counts, in frame order.
std::vector<StreetCrossing> streetTruth();

// Draws frame `frame` into `picture` (made on first use), before
// compression.
void renderStreetFrame(int frame, cv::Mat& picture);

// Writes class_street.avi (Motion JPEG) and class_street.truth.json: the
// traffic scenes' truth, plus "kinds", "objects" (each one's "kind",
// "first_frame" and "boxes", one [x, y, width, height] a frame) and
// "kind_crossings" (each crossing's "frame", "time_s", "line", "direction",
// "kind" and "object").
void writeClassStreetSamples(const std::string& dir);

} // namespace sample_data

#endif // QUILLMOR_TOOLS_CLASS_SCENES_H
