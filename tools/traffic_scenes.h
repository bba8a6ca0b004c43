// Synthetic traffic videos for the traffic counter, with their truth: the
// road of road_scene.h with scripted vehicles (two-way traffic, overtaking,
// a vehicle that stops on the line and creeps on, one that turns back, a
// bridge that hides vehicles for a few frames, vehicles that come and go
// without crossing, a brief look-alike). Every scene is a pure function of
// the frame index, so the truth follows from the script.
#ifndef QUILLMOR_TOOLS_TRAFFIC_SCENES_H
#define QUILLMOR_TOOLS_TRAFFIC_SCENES_H

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sample_data {

struct TrafficScene {
  std::string name;                // files <name>.avi and <name>.truth.json
  std::string what;                // one line: what the scene shows
  int frames = 0;
  std::vector<std::string> lines;  // the counting lines, as --line takes them
};

// One true crossing: the first frame in which the vehicle's centre is on
// the far side of the line.
struct TrueCrossing {
  int frame = 0;
  std::string line;  // the line's name
  bool in = false;
};

// The scenes, in a fixed order; all 640 x 360 at 25 frames per second.
const std::vector<TrafficScene>& trafficScenes();

// Draws frame `frame` of `scene` into `picture` (made on first use).
void renderTrafficFrame(const TrafficScene& scene, int frame, cv::Mat& picture);

// Every crossing of the scene's lines by a real vehicle (not the look-alike),
// in frame order. A vehicle that stops on a line and wobbles across it
// crosses once; one that turns back crosses again.
std::vector<TrueCrossing> trafficTruth(const TrafficScene& scene);

// The truth as JSON: the video's name, what it shows, its frames, the number
// of real vehicles in it (each one track), the lines,
// per line the "in" and "out" totals, and every crossing.
std::string trafficTruthJson(const TrafficScene& scene);

// The crossings of the line `lineText` (as --line takes it) by a vehicle
// whose reference point is path[f] in frame f (none while it is out of the
// picture), by the rule above: a passage counts once in the first frame
// beyond the line, a wobble within a few pixels of it does not count again.
std::vector<TrueCrossing> lineCrossings(const std::string& lineText,
                                        const std::vector<std::optional<cv::Point2d>>& path);

// A value given at key frames (frame, value), in frame order: straight
// between two keys, none before the first or after the last.
std::optional<double> keyedValue(const std::vector<std::pair<int, double>>& keys, int frame);

// The truth JSON of trafficTruthJson for any scene, given its number of
// real vehicles and its crossings in frame order; `extra` (empty, or
// starting with ",\n") is put in after "vehicles".
std::string truthJson(const TrafficScene& scene, int vehicles, const std::vector<TrueCrossing>& truth,
                      const std::string& extra);

// Writes <name>.avi (Motion JPEG) and <name>.truth.json for every scene.
void writeTrafficSamples(const std::string& dir);

} // namespace sample_data

#endif // QUILLMOR_TOOLS_TRAFFIC_SCENES_H
