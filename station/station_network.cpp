// The station's side of the network: its crossings sent to the central
// PostgreSQL database from its own database, which is their outbox, and
// its cameras reported with their positions, state, figures and lines; and
// its live feed over MQTT.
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

bool Station::startMqtt(const std::string& database, std::string& error) {
  const network::NetworkConfig& net = *config_.network;
  network::MqttSettings settings;
  if (std::string why = network::parseMqttUrl(net.mqtt, settings.host, settings.port); !why.empty()) {
    error = "network: key \"mqtt\": " + why;
    return false;
  }
  settings.topic = net.mqttTopic;
  settings.station = net.station;
  settings.user = net.mqttUser;
  if (!net.mqttPassfile.empty())
    if (std::string why = network::readPasswordFile(net.mqttPassfile, settings.password); !why.empty()) {
      error = why;
      return false;
    }
  settings.database = database;
  mqtt_ = std::make_unique<network::MqttFeed>(
      settings, [this] { return cameras(); }, [this](const std::string& said) { say(said); },
      [this] { return nowMs(); });
  return mqtt_->start(error);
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
    report.health = status.health.state;
    report.status = cameraJson(status).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Before its first frame a camera counts on no line yet.
    if (!status.lines.empty())
      report.lines = linesJson(status).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    reports.push_back(std::move(report));
  }
  return reports;
}

// Each consumer of the rows just committed, one line each; on the
// writer's thread, so each only queues or wakes.
void Station::committed(const std::vector<CrossingRecord>& rows) {
  if (sender_)
    sender_->wake();
  if (mqtt_)
    mqtt_->crossings(rows);
}

std::string Station::moreMetrics() const {
  return (sender_ ? network::senderMetrics(sender_->figures(), config_.network->station, nowMs())
                  : std::string()) +
         (mqtt_ ? mqtt_->metricsText() : std::string());
}

} // namespace station
