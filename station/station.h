// The counting station: every camera of a site counted in one process, as
// traffic_count's live mode counts one, each writing its own files under
// the data folder; every crossing also into one database; the dashboard and
// the API served from the same process.
#ifndef QUILLMOR_STATION_STATION_H
#define QUILLMOR_STATION_STATION_H

#include "crossing_store.h"
#include "mqtt_feed.h"
#include "station_config.h"
#include "station_web.h"

#include "live_clock.h"
#include "pg_sender.h"
#include "traffic_count_run.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace station {

// Reads each camera's settings into traffic_count's options, with the
// station's own outputs under `data/<camera>/`, and checks each as its
// count would before it starts (planTrafficCount: its files read, a video
// file opened, every setting in range). One line per problem, naming the
// camera and the key, added to `problems`; a key that `problems` already
// has a line about is not said again. Only the sound cameras are returned.
std::vector<counting::TrafficCountOptions> cameraOptions(const StationConfig& config,
                                                         std::vector<std::string>& problems);

class Station : public StationModel {
public:
  // `log` gets one line per notice, "traffic_station: camera north: ...".
  // `clock` is the wall clock of the page and of every camera's run (the
  // arrival of a camera's frames, a video file's default start); tests give
  // one that runs fast or from a chosen time.
  Station(StationConfig config, std::vector<counting::TrafficCountOptions> cameras,
          std::ostream& log, live::Clock clock = live::Clock());
  ~Station() override;

  // Makes the data folders, opens the database, starts the web side and
  // every camera; false with a line in `error` when it cannot.
  bool start(std::string& error, WebSettings web = {});
  // Waits until `stop` is raised, then ends every camera with its outputs
  // completed and closes the database. Each time `reload` (may be null) is
  // raised meanwhile, it is lowered and the configuration re-read (see
  // reload()). The status: 0, or 1 when a camera or the database failed.
  int run(std::atomic<bool>& stop, std::atomic<bool>* reload = nullptr);

  // Re-reads the configuration file and gives each running camera whose
  // lines changed its new lines, without restarting it; says what it
  // applied, and that any other change waits for the next start. A file
  // with problems is not applied at all (each problem said).
  void reload();

  int port() const { return web_ ? web_->port() : 0; }

  std::vector<CameraStatus> cameras() const override;
  std::string moreMetrics() const override;
  bool picture(const std::string& camera, std::string& jpeg, long long& serial) const override;
  std::string setLines(const std::string& camera, const std::vector<counting::CountingLine>& lines,
                       bool& fileRefused) override;

private:
  struct Camera;
  void count(Camera& camera);
  Camera* find(const std::string& name) const;
  void say(const std::string& line);
  std::int64_t nowMs() const;  // by clock_
  std::string utcNow() const;
  // The network's side (station_network.cpp): the sender made when the
  // configuration has a PostgreSQL database, and what it reports.
  std::unique_ptr<network::PgSender> makeSender(const std::string& database, std::string& error);
  // The live feed, started when the configuration names an MQTT broker.
  bool startMqtt(const std::string& database, std::string& error);
  std::vector<network::CameraReport> networkCameras() const;
  // Each batch the database committed, handed on to whoever sends it.
  void committed(const std::vector<CrossingRecord>& rows);

  StationConfig config_;
  live::Clock clock_;
  counting::OutputLock dataLock_;  // the data folder, against a second station
  std::ostream& log_;
  std::mutex logMutex_;
  std::vector<std::unique_ptr<Camera>> cameras_;
  // Made before the writer and ended after it, which wakes it.
  std::unique_ptr<network::PgSender> sender_;
  // The live feed ([network] mqtt): ends after the writer, whose hook feeds
  // it, and before the cameras it reads.
  std::unique_ptr<network::MqttFeed> mqtt_;
  std::unique_ptr<CrossingWriter> writer_;
  std::unique_ptr<StationWeb> web_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> failures_{0};
  std::mutex configMutex_;  // one change of the configuration at a time
};

} // namespace station

#endif // QUILLMOR_STATION_STATION_H
