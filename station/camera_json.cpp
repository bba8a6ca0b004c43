// A camera's status in JSON (see camera_json.h).
#include "camera_json.h"

namespace station {

namespace {

// Gives only a line's name and its two ends. cameraJson adds the totals to this; linesJson uses it
// as it is.
nlohmann::json lineJson(const LineStatus& l) {
  return {{"name", l.line.name}, {"x1", l.line.a.x}, {"y1", l.line.a.y},
          {"x2", l.line.b.x},    {"y2", l.line.b.y}};
}

} // namespace

nlohmann::json cameraJson(const CameraStatus& c) {
  // Starts as an empty array, so a camera without lines gives [] rather than null.
  nlohmann::json lines = nlohmann::json::array();
  for (const LineStatus& l : c.lines) {
    nlohmann::json line = lineJson(l);
    line["in"] = l.in;
    line["out"] = l.out;
    lines.push_back(std::move(line));
  }
  // An empty health state stands for no measurement yet. It is written as JSON null, not as an
  // object of empty fields.
  nlohmann::json health = nullptr;
  if (!c.health.state.empty())
    health = {{"state", c.health.state}, {"since_utc", c.health.sinceUtc}, {"measured", c.health.measured}};
  return {{"name", c.name},         {"state", c.state},   {"since_utc", c.sinceUtc},
          {"frames", c.frames},     {"dropped", c.dropped}, {"reconnects", c.reconnects},
          {"crossings", c.crossings}, {"fps", c.fps},     {"width", c.width},
          {"height", c.height},     {"lines", lines},     {"health", health}};
}

nlohmann::json linesJson(const CameraStatus& c) {
  nlohmann::json lines = nlohmann::json::array();
  for (const LineStatus& l : c.lines)
    lines.push_back(lineJson(l));
  return lines;
}

} // namespace station
