// A synthetic street from a camera of its own, for trying the training loop
// (annotate, negatives, samples, train, evaluate, count) on footage the
// sample cascade never saw: a brown, grainy four-lane street with a yellow
// centre line and pavements, vehicles with rounded bodies, a pale
// windscreen at the front, headlights and a cast shadow, in colours and
// sizes unlike the sample set, scheduled from seeds of their own. Like the
// other scenes it is a pure function of the frame index, so its truth (every
// vehicle's box in every frame, every crossing of the counting lines) is
// known.
#ifndef QUILLMOR_TOOLS_CAMERA_SCENE_H
#define QUILLMOR_TOOLS_CAMERA_SCENE_H

#include "traffic_scenes.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace sample_data {

// The scene: "camera_street", 640 x 360 at 25 frames per second, with its
// counting lines.
const TrafficScene& cameraScene();

// Draws frame `frame` into `picture` (made on first use).
void renderCameraFrame(int frame, cv::Mat& picture);

// The box of every vehicle that lies wholly inside frame `frame`: its body,
// as a person marks it (the shadow left out).
std::vector<cv::Rect> cameraBoxes(int frame);

// Every crossing of the scene's lines, in frame order.
std::vector<TrueCrossing> cameraTruth();

// Writes camera_street.avi (Motion JPEG, about 34 MB: the grain does not
// compress; the loop test makes it, the sample data leaves it out) and
// camera_street.truth.json.
void writeCameraSamples(const std::string& dir);

} // namespace sample_data

#endif // QUILLMOR_TOOLS_CAMERA_SCENE_H
