// The station's live feed over MQTT, for the systems a city already runs:
// every committed crossing as a JSON message at QoS 1, each camera's status
// retained (at once on a change of state, and every ten seconds), the
// station's online/offline retained with offline as the connection's last
// will, and Home Assistant's discovery messages so that each line and
// direction appears there as a counter without setup.
//
// MQTT is the live feed; the station's database and PostgreSQL are the
// record. So counting never waits on the broker: crossings are only queued
// here, a queue of bounded length whose oldest are dropped (and counted)
// while the broker stays away, and a network thread of libmosquitto's with
// one of the feed's own do the talking, reconnecting with a growing delay.
#ifndef QUILLMOR_NETWORK_MQTT_FEED_H
#define QUILLMOR_NETWORK_MQTT_FEED_H

#include "crossing_store.h"
#include "station_model.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace network {

// Where the feed connects, how it names what it says, and its limits.
struct MqttSettings {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string topic = "quillmor";  // the prefix of every topic but discovery's
  std::string station;             // [A-Za-z0-9._-]{1,64}
  std::string user;                // empty: connect anonymously
  std::string password;            // never said in any message
  int keepaliveS = 30;
  // A camera's status is sent this often, and at once when its state, its
  // view's health or its lines change (looked for every watchEveryMs).
  int statusEveryMs = 10000;
  int watchEveryMs = 250;
  // Away this long, the client library's thread is started anew (it gives
  // up for good on a few failures, a name that stops resolving among them).
  int restartAfterMs = 180000;
  // Crossings waiting for the broker; beyond it the oldest are dropped.
  std::size_t maxWaiting = 10000;
  // Messages handed to the broker and not yet acknowledged; the rest wait
  // in the feed's own bounded queue, never in the client library's.
  std::size_t maxInFlight = 500;
  // The station's database, for each camera's totals since midnight (UTC,
  // as the dashboard's; the record's figures, read on the feed's thread);
  // empty: no totals.
  std::string database;
};

// Reads "mqtt://HOST[:PORT]" (port 1883 when left out) into `host` and
// `port`; empty on success, else one line saying what is wrong.
std::string parseMqttUrl(const std::string& url, std::string& host, int& port);

// Empty when `topic` may prefix the feed's topics, else why not: it must be
// 1 to 200 bytes with no '+', '#' or control character (NUL among them), no
// empty level ('/' at either end or twice in a row), and not begin with '$'
// (the broker's own). Camera and station names are held to narrower rules
// of their own, so no topic of the feed can hold a wildcard or a stray
// level; line names only ever travel inside payloads and escaped ids.
std::string mqttTopicProblem(const std::string& topic);

// The password in the first line of the file at `path` (its line end not
// part of it); empty on success, else one line naming the file.
std::string readPasswordFile(const std::string& path, std::string& password);

// The id of a Home Assistant sensor for one line and direction: the names
// with every character outside [A-Za-z0-9_-] made '_', and, when any was,
// a hash of the exact names, so that distinct names never share an id.
std::string sensorId(const std::string& station, const std::string& camera, const std::string& line,
                     const std::string& direction);

// What /metrics shows of the feed.
struct MqttFigures {
  bool connected = false;
  long long published = 0;  // messages the broker acknowledged
  long long dropped = 0;    // crossings dropped while the broker was away or slow
  std::size_t waiting = 0;  // crossings queued for the broker now
};

class MqttFeed {
public:
  using Cameras = std::function<std::vector<station::CameraStatus>()>;
  using Notice = std::function<void(const std::string&)>;
  using Now = std::function<std::int64_t()>;  // milliseconds since 1970

  // `cameras` is the station's model, read on the feed's thread; `notice`
  // gets one line per event worth a log line (connected, refused, lost),
  // each said once until the state changes; `now` is the station's clock.
  MqttFeed(MqttSettings settings, Cameras cameras, Notice notice, Now now = {});
  // Says "offline" (waiting a moment for the broker to take it), disconnects
  // and ends both threads.
  ~MqttFeed();
  MqttFeed(const MqttFeed&) = delete;
  MqttFeed& operator=(const MqttFeed&) = delete;

  // Starts connecting in the background; a broker away is tried again with
  // a growing delay. False with a line in `error` only when the client
  // cannot be made at all.
  bool start(std::string& error);

  // Queues each committed row (with its seq) for publishing and returns at
  // once; for the database's committed-rows hook.
  void crossings(const std::vector<station::CrossingRecord>& rows);

  MqttFigures figures() const;

  // The feed's figures in Prometheus's text format.
  std::string metricsText() const;

private:
  struct Shown;  // what was last said of a camera
  static void onConnect(mosquitto*, void* self, int rc);
  static void onDisconnect(mosquitto*, void* self, int rc);
  static void onPublish(mosquitto*, void* self, int mid);
  static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
  bool connectOnce();
  void run();
  bool publish(const std::string& topic, const std::string& payload, bool retain);
  // Says what changed in the cameras' states and lines (every status when
  // `everyStatus`; everything, "online" first, when `anew`).
  void watch(bool everyStatus, bool anew);
  void say(const std::string& line);
  std::string stationTopic() const;
  std::string cameraTopic(const std::string& camera) const;
  static std::string crossingMessage(const station::CrossingRecord& row);
  std::map<std::string, std::map<std::string, std::pair<long long, long long>>> today();

  MqttSettings settings_;
  Cameras cameras_;
  Notice notice_;
  Now now_;
  mosquitto* client_ = nullptr;
  bool loopStarted_ = false;  // the client library's thread runs (set on the feed's thread)

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<station::CrossingRecord> queue_;  // waiting for the broker
  bool stopping_ = false;
  bool connected_ = false;
  bool justConnected_ = false;
  std::size_t inFlight_ = 0;
  long long published_ = 0, dropped_ = 0;
  // This station's sensors the broker holds configs for (id, camera), as
  // they arrive on the client library's thread.
  std::map<std::string, std::string> found_;
  int lastRefusal_ = -1;  // the refusal or loss last said, so it is said once
  std::thread thread_;

  // The feed thread's own.
  std::map<std::string, Shown> shown_;
  std::set<std::string> announced_;  // sensor ids whose config the broker holds
  std::map<std::string, std::string> stale_;  // found, not (yet) wanted: id, camera
  std::unique_ptr<station::CrossingReader> reader_;
};

} // namespace network

#endif // QUILLMOR_NETWORK_MQTT_FEED_H
