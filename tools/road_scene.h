// The synthetic road of the vehicle counter's sample data: a grey four-lane
// road seen from above, with vehicles of several colours and sizes driving
// along the lanes at their own speeds, entering and leaving the picture.
// The scene is a pure function of the frame index, so the video writer and
// the tests agree on the truth of every frame.
#ifndef QUILLMOR_TOOLS_ROAD_SCENE_H
#define QUILLMOR_TOOLS_ROAD_SCENE_H

#include <opencv2/core.hpp>

#include <functional>
#include <string>
#include <vector>

namespace sample_data {

constexpr int kRoadWidth = 640;
constexpr int kRoadHeight = 360;
constexpr int kRoadFrames = 200;
constexpr double kRoadFps = 25.0;

struct VehicleView {
  cv::Rect box;       // where the vehicle is in this frame (may reach outside)
  cv::Scalar colour;  // its body colour, blue-green-red
};

// Every vehicle of frame `frame` that touches the picture.
std::vector<VehicleView> roadVehicles(int frame);

// How many vehicles of frame `frame` lie wholly inside the picture.
int vehiclesFullyInPicture(int frame);

// Writes `frames` frames, each drawn by `render(index, picture)`, as a
// Motion JPEG video at `path` of `size` and `fps`, at JPEG quality
// `quality`; throws std::runtime_error naming the file when it cannot.
void writeRenderedVideo(const std::string& path, int frames, int quality,
                        const std::function<void(int, cv::Mat&)>& render,
                        cv::Size size = {kRoadWidth, kRoadHeight}, double fps = kRoadFps);

// Draws frame `frame` of the road video into `picture` (made on first use).
void renderRoadFrame(int frame, cv::Mat& picture);

// Draws the road without vehicles into `picture` (made on first use).
void renderEmptyRoad(cv::Mat& picture);

// The y of the centre line of lane `lane` (0 to 3, top to bottom); the upper
// two lanes carry traffic to the left, the lower two to the right.
int laneCentre(int lane);

// Draws one vehicle seen from above: dark rim, body colour, dark windscreen
// and rear window. Front and back look alike, so it serves both directions.
void drawVehicle(cv::Mat& picture, const cv::Rect& box, const cv::Scalar& colour);

} // namespace sample_data

#endif // QUILLMOR_TOOLS_ROAD_SCENE_H
