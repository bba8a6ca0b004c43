// The station's side of the network: its crossings sent to the central
// PostgreSQL database from its own database, which is their outbox, and
// its cameras reported with their positions, state, figures and lines.
#include "station_camera.h"

#include "camera_json.h"

namespace station {

std::unique_ptr<network::PgSender> Station::makeSender(const std::string& database,
                                                       std::string& error) {
  const network::NetworkConfig& net = *config_.network;
  network::SenderSettings settings;
  settings.station = net.station;
  settings.latitude = net.latitude;
  settings.longitude = net.longitude;
  // libpq reads the password from the passfile itself; it never passes
  // through the station.
  settings.conninfo = network::connectionString(net.postgres, net.passfile, error);
  if (settings.conninfo.empty())
    return nullptr;
  settings.database = database;
  settings.nowMs = [this] { return nowMs(); };
  return std::make_unique<network::PgSender>(
      settings, [this] { return networkCameras(); }, [this](const std::string& line) { say(line); });
}

std::vector<network::CameraReport> Station::networkCameras() const {
  std::vector<network::CameraReport> reports;
  for (const CameraStatus& status : cameras()) {
    network::CameraReport report;
    report.name = status.name;
    for (const CameraConfig& c : config_.cameras)
      if (c.name == status.name) {
        report.latitude = c.latitude;
        report.longitude = c.longitude;
      }
    report.state = status.state;
    report.status = cameraJson(status).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Before its first frame a camera counts on no line yet.
    if (!status.lines.empty())
      report.lines = linesJson(status).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    reports.push_back(std::move(report));
  }
  return reports;
}

void Station::committed(const std::vector<CrossingRecord>& /*rows*/) {
  if (sender_)
    sender_->wake();
}

std::string Station::moreMetrics() const {
  return sender_ ? network::senderMetrics(sender_->figures(), config_.network->station, nowMs())
                 : std::string();
}

} // namespace station
