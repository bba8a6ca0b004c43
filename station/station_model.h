// What the station's web side sees of the running station: each camera's
// status and lines, its latest picture, and the one change it may make (a
// camera's lines). The station implements it; the web side needs nothing
// else of the cameras or of counting but the lines, so it can be served and
// tested against any model.
#ifndef QUILLMOR_STATION_STATION_MODEL_H
#define QUILLMOR_STATION_STATION_MODEL_H

#include "counting_line.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace station {

// One of a camera's counting lines and what has crossed it.
struct LineStatus {
  counting::CountingLine line;
  long long in = 0, out = 0;  // since the camera started
};

// Whether the camera's view can be counted on, as its run last told (the
// view health monitor's state; see view_health.h).
struct CameraHealth {
  std::string state;        // "ok", "dark", "moved", "blocked", "frozen", "no signal"; "" before the first frame
  std::string sinceUtc;     // when the view came to that state
  nlohmann::json measured;  // what the check that found it measured (brightness, sharpness, ...)
};

// How one camera is doing, as its card on the page shows it.
struct CameraStatus {
  std::string name;
  std::string state;      // "starting", "counting", "reconnecting", "ended", "failed"
  std::string sinceUtc;   // when it came to that state, "2026-12-13T08:00:00.000Z"
  long long frames = 0;   // processed
  long long dropped = 0;  // dropped to keep up, or lost by the source
  long long reconnects = 0;
  long long crossings = 0;
  double fps = 0;
  int width = 0, height = 0;
  std::vector<LineStatus> lines;
  CameraHealth health;
};

// What the pages show of the running station; called from the web's own
// threads, so each must be safe to call at any time.
class StationModel {
public:
  virtual ~StationModel() = default;
  virtual std::vector<CameraStatus> cameras() const = 0;
  // The camera's latest picture (JPEG) and its number, which grows with
  // each new one; false for an unknown camera or before its first picture.
  virtual bool picture(const std::string& camera, std::string& jpeg, long long& serial) const = 0;
  // Makes `lines` the camera's counting lines from its next frame on, and
  // keeps them in the configuration; empty on success, else a line saying
  // why not. `fileRefused` is raised when the lines are sound but the
  // configuration file cannot take them as it is now (unreadable, edited
  // into something that no longer reads, or not writable keeping its mode,
  // owner, group and link); nothing is changed then.
  virtual std::string setLines(const std::string& camera,
                               const std::vector<counting::CountingLine>& lines,
                               bool& fileRefused) = 0;
  // Lines of Prometheus's text format that /metrics adds after the
  // cameras' (the network's figures); none by default.
  virtual std::string moreMetrics() const { return {}; }
};

} // namespace station

#endif // QUILLMOR_STATION_STATION_MODEL_H
