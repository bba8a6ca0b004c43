// The station's cameras as Prometheus's text format (see station_metrics.h).
#include "station_metrics.h"

#include "prometheus_text.h"
#include "view_health.h"

#include <sstream>

namespace station {

using web::promLabel;

std::string metricsText(const std::vector<CameraStatus>& cameras) {
  std::ostringstream out;
  const struct {
    const char* name;
    const char* help;
    long long CameraStatus::*value;
  } counters[] = {
      {"quillmor_frames_total", "Frames counted.", &CameraStatus::frames},
      {"quillmor_crossings_total", "Crossings counted.", &CameraStatus::crossings},
      {"quillmor_frames_dropped_total", "Frames dropped to keep up or lost by the source.",
       &CameraStatus::dropped},
      {"quillmor_reconnects_total", "Times the source was opened again.", &CameraStatus::reconnects},
  };
  for (const auto& c : counters) {
    out << "# HELP " << c.name << " " << c.help << "\n# TYPE " << c.name << " counter\n";
    for (const CameraStatus& camera : cameras)
      out << c.name << "{camera=\"" << promLabel(camera.name) << "\"} " << camera.*c.value << "\n";
  }
  out << "# HELP quillmor_frames_per_second Frames counted a second, lately.\n"
         "# TYPE quillmor_frames_per_second gauge\n";
  for (const CameraStatus& camera : cameras)
    out << "quillmor_frames_per_second{camera=\"" << promLabel(camera.name) << "\"} " << camera.fps
        << "\n";
  out << "# HELP quillmor_camera_up 1 while the camera is counting.\n"
         "# TYPE quillmor_camera_up gauge\n";
  for (const CameraStatus& camera : cameras)
    out << "quillmor_camera_up{camera=\"" << promLabel(camera.name) << "\"} "
        << (camera.state == "counting" ? 1 : 0) << "\n";
  out << "# HELP quillmor_camera_health 1 for the state the camera's view is in, 0 for the others.\n"
         "# TYPE quillmor_camera_health gauge\n";
  using health::ViewState;
  for (const CameraStatus& camera : cameras) {
    if (camera.health.state.empty())
      continue;
    for (const ViewState state : {ViewState::Ok, ViewState::Dark, ViewState::Moved, ViewState::Blocked,
                                  ViewState::Frozen, ViewState::NoSignal})
      out << "quillmor_camera_health{camera=\"" << promLabel(camera.name) << "\",state=\""
          << promLabel(health::stateName(state)) << "\"} "
          << (camera.health.state == health::stateName(state) ? 1 : 0) << "\n";
  }
  return out.str();
}

} // namespace station
