// The station's live feed over MQTT (see mqtt_feed.h).
#include "mqtt_feed.h"

#include "camera_json.h"
#include "utc.h"

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace network {

namespace {

using json = nlohmann::json;
using Steady = std::chrono::steady_clock;

const char* const kDirections[] = {"in", "out"};

// Names travel in payloads as they are; a name that is not valid UTF-8 is
// sent with the replacement character rather than refused by the encoder.
std::string text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::int64_t systemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Midnight (UTC, as the station's dashboard counts its days) of the day
// holding `ms`, as milliseconds since 1970, and that day as "YYYY-MM-DD".
std::int64_t midnightMs(std::int64_t ms, std::string& day) {
  constexpr std::int64_t kDay = 86400000;
  const std::int64_t midnight = (ms >= 0 ? ms : ms - kDay + 1) / kDay * kDay;
  day = runtime::utcText(midnight).substr(0, 10);
  return midnight;
}

std::string lineNames(const station::CameraStatus& camera) {
  std::string names;
  for (const station::LineStatus& line : camera.lines)
    names += line.line.name + '\n';
  return names;
}

std::string brokerName(const MqttSettings& s) {
  return "the MQTT broker at " + s.host + ":" + std::to_string(s.port);
}

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

} // namespace

struct MqttFeed::Shown {
  std::string state;
  std::string health;  // the view's state
  std::string lines;   // the names, one a line
};

std::string parseMqttUrl(const std::string& url, std::string& host, int& port) {
  const std::string form = "must be mqtt://HOST:PORT";
  const std::string scheme = "mqtt://";
  if (url.compare(0, scheme.size(), scheme) != 0)
    return form;
  std::string rest = url.substr(scheme.size());
  // Credentials come from mqtt_user and mqtt_passfile, never the address,
  // and are not echoed back from it.
  if (rest.find('@') != std::string::npos)
    return form + ", with no user or password in it (mqtt_user, mqtt_passfile)";
  if (!rest.empty() && rest.back() == '/')
    rest.pop_back();
  std::string portText;
  bool hasPort = false;
  if (!rest.empty() && rest[0] == '[') {  // an IPv6 address
    const std::size_t close = rest.find(']');
    if (close == std::string::npos || (close + 1 < rest.size() && rest[close + 1] != ':'))
      return form;
    host = rest.substr(1, close - 1);
    hasPort = close + 1 < rest.size();
    portText = hasPort ? rest.substr(close + 2) : "";
  } else {
    const std::size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    hasPort = colon != std::string::npos;
    portText = hasPort ? rest.substr(colon + 1) : "";
  }
  if (host.empty() || host.find_first_of("/?# ") != std::string::npos)
    return form;
  port = 1883;
  if (hasPort) {
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(portText) < 1 || std::stoi(portText) > 65535)
      return "the port is not a number from 1 to 65535";
    port = std::stoi(portText);
  }
  return {};
}

std::string mqttTopicProblem(const std::string& topic) {
  if (topic.empty() || topic.size() > 200)
    return "must be 1 to 200 characters";
  if (topic.front() == '/' || topic.back() == '/')
    return "must not begin or end with '/'";
  for (const char c : topic)
    if (c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return "must hold no '+', '#' or control character";
  if (topic.find("//") != std::string::npos)
    return "must have no empty level ('//')";
  if (topic[0] == '$')
    return "must not begin with '$' (the broker's own topics)";
  return {};
}

std::string readPasswordFile(const std::string& path, std::string& password) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return "cannot read the password file \"" + path + "\"";
  std::getline(in, password);
  if (!password.empty() && password.back() == '\r')
    password.pop_back();
  if (in.bad())
    return "cannot read the password file \"" + path + "\"";
  return {};
}

std::string sensorId(const std::string& station, const std::string& camera, const std::string& line,
                     const std::string& direction) {
  std::string id = "quillmor";
  bool changed = false;
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a over the exact names
  for (const std::string* part : {&station, &camera, &line, &direction}) {
    id += '_';
    for (const char c : *part) {
      const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-';
      id += safe ? c : '_';
      changed = changed || !safe;
    }
    for (const char c : *part + '\0')
      hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  if (changed) {
    char suffix[20];
    std::snprintf(suffix, sizeof suffix, "_%08x", static_cast<unsigned>(hash & 0xffffffffu));
    id += suffix;
  }
  return id;
}

MqttFeed::MqttFeed(MqttSettings settings, Cameras cameras, Notice notice, Now now)
    : settings_(std::move(settings)), cameras_(std::move(cameras)), notice_(std::move(notice)),
      now_(now ? std::move(now) : Now(systemNowMs)) {}

MqttFeed::~MqttFeed() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable())
    thread_.join();
  if (!client_)
    return;
  // A station that ends on purpose says so; the last will is for the rest.
  if (publish(stationTopic(), "offline", true)) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, std::chrono::seconds(2), [this] { return inFlight_ == 0 || !connected_; });
  }
  mosquitto_disconnect(client_);
  if (loopStarted_)
    mosquitto_loop_stop(client_, false);
  mosquitto_destroy(client_);
}

std::string MqttFeed::stationTopic() const {
  return settings_.topic + "/" + settings_.station + "/status";
}

std::string MqttFeed::cameraTopic(const std::string& camera) const {
  return settings_.topic + "/" + settings_.station + "/" + camera;
}

void MqttFeed::say(const std::string& line) {
  if (notice_)
    notice_(line);
}

bool MqttFeed::start(std::string& error) {
  initLibrary();
  const std::string id = "quillmor-" + settings_.station;
  client_ = mosquitto_new(id.c_str(), true, this);
  if (!client_) {
    error = "cannot make an MQTT client";
    return false;
  }
  const std::string will = stationTopic();
  mosquitto_will_set(client_, will.c_str(), 7, "offline", 1, true);
  if (!settings_.user.empty())
    mosquitto_username_pw_set(client_, settings_.user.c_str(), settings_.password.c_str());
  mosquitto_reconnect_delay_set(client_, 1, 60, true);
  mosquitto_connect_callback_set(client_, onConnect);
  mosquitto_disconnect_callback_set(client_, onDisconnect);
  mosquitto_publish_callback_set(client_, onPublish);
  mosquitto_message_callback_set(client_, onMessage);
  // A broker away now is no failure: the feed's thread keeps trying.
  if (!connectOnce()) {
    error = "cannot start the MQTT client's thread";
    return false;
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

bool MqttFeed::connectOnce() {
  // The client library's thread reconnects a connection once made, but not
  // a first attempt that failed at once (nothing listening, a name that
  // does not resolve): the feed's thread tries those again itself.
  if (mosquitto_connect_async(client_, settings_.host.c_str(), settings_.port,
                              settings_.keepaliveS) != MOSQ_ERR_SUCCESS)
    return true;
  if (mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS)
    return false;
  loopStarted_ = true;
  return true;
}

void MqttFeed::onConnect(mosquitto*, void* self, int rc) {
  auto* me = static_cast<MqttFeed*>(self);
  std::string line;
  {
    std::lock_guard<std::mutex> lock(me->mutex_);
    if (rc == 0) {
      // The discovery configs the broker keeps, to find this station's
      // sensors of lines that went while it was away.
      mosquitto_subscribe(me->client_, nullptr, "homeassistant/sensor/+/config", 1);
      me->connected_ = true;
      me->justConnected_ = true;
      // What was in flight on the last connection is the client library's
      // to resend or forget now; it no longer holds back the queue.
      me->inFlight_ = 0;
      if (me->lastRefusal_ != 0)
        line = "connected to " + brokerName(me->settings_);
    } else {
      me->connected_ = false;
      if (me->lastRefusal_ != rc)
        line = brokerName(me->settings_) + " refused the connection (" +
               mosquitto_connack_string(rc) + "); trying again with a growing delay";
    }
    me->lastRefusal_ = rc;
  }
  me->wake_.notify_all();
  if (!line.empty())
    me->say(line);
}

void MqttFeed::onDisconnect(mosquitto*, void* self, int rc) {
  auto* me = static_cast<MqttFeed*>(self);
  std::string line;
  {
    std::lock_guard<std::mutex> lock(me->mutex_);
    const bool was = me->connected_;
    me->connected_ = false;
    if (was && rc != 0 && !me->stopping_) {
      line = "lost " + brokerName(me->settings_) + "; reconnecting with a growing delay";
      me->lastRefusal_ = -2;
    }
  }
  me->wake_.notify_all();
  if (!line.empty())
    me->say(line);
}

void MqttFeed::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* me = static_cast<MqttFeed*>(self);
  if (message->payloadlen <= 0)
    return;  // a sensor already taken out
  const std::string topic = message->topic;
  const std::string head = "homeassistant/sensor/", tail = "/config";
  if (topic.size() <= head.size() + tail.size() || topic.compare(0, head.size(), head) != 0)
    return;
  // Ours when its state is one of this station's cameras' statuses.
  const std::string ours = me->settings_.topic + "/" + me->settings_.station + "/";
  const json config = json::parse(static_cast<const char*>(message->payload),
                                  static_cast<const char*>(message->payload) + message->payloadlen,
                                  nullptr, false);
  if (!config.is_object() || !config.contains("state_topic") || !config["state_topic"].is_string())
    return;
  const std::string state = config["state_topic"];
  if (state.size() <= ours.size() + 7 || state.compare(0, ours.size(), ours) != 0 ||
      state.compare(state.size() - 7, 7, "/status") != 0)
    return;
  const std::string camera = state.substr(ours.size(), state.size() - ours.size() - 7);
  std::lock_guard<std::mutex> lock(me->mutex_);
  me->found_[topic.substr(head.size(), topic.size() - head.size() - tail.size())] = camera;
}

void MqttFeed::onPublish(mosquitto*, void* self, int) {
  auto* me = static_cast<MqttFeed*>(self);
  {
    std::lock_guard<std::mutex> lock(me->mutex_);
    if (me->inFlight_ > 0)
      --me->inFlight_;
    ++me->published_;
  }
  me->wake_.notify_all();
}

bool MqttFeed::publish(const std::string& topic, const std::string& payload, bool retain) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Handed over while disconnected, a message would wait in the client
    // library without bound; the feed keeps its own bounded queue instead.
    if (!connected_)
      return false;
    ++inFlight_;
  }
  const int rc = mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), 1, retain);
  if (rc == MOSQ_ERR_SUCCESS)
    return true;
  std::lock_guard<std::mutex> lock(mutex_);
  if (inFlight_ > 0)
    --inFlight_;
  return false;
}

void MqttFeed::crossings(const std::vector<station::CrossingRecord>& rows) {
  // Only copied here, on the writer's thread; made into messages on the
  // feed's.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const station::CrossingRecord& r : rows) {
      queue_.push_back(r);
      if (queue_.size() > settings_.maxWaiting) {
        queue_.pop_front();  // the live feed keeps the newest
        ++dropped_;
      }
    }
  }
  wake_.notify_all();
}

std::string MqttFeed::crossingMessage(const station::CrossingRecord& r) {
  return text({{"seq", r.seq},
               {"camera", r.camera},
               {"line", r.line},
               {"direction", r.in ? "in" : "out"},
               {"class", r.label},
               {"utc", runtime::utcText(r.utcMs)},
               {"frame", r.frame},
               {"track", r.track},
               {"speed_kmh", r.speedKmh ? json(*r.speedKmh) : json(nullptr)},
               {"length_m", r.lengthM ? json(*r.lengthM) : json(nullptr)}});
}

MqttFigures MqttFeed::figures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  MqttFigures f;
  f.connected = connected_;
  f.published = published_;
  f.dropped = dropped_;
  f.waiting = queue_.size();
  return f;
}

std::string MqttFeed::metricsText() const {
  const MqttFigures f = figures();
  std::ostringstream out;
  out << "# HELP quillmor_mqtt_connected 1 while the station is connected to its MQTT broker.\n"
         "# TYPE quillmor_mqtt_connected gauge\n"
      << "quillmor_mqtt_connected " << (f.connected ? 1 : 0) << "\n"
      << "# HELP quillmor_mqtt_published_total Messages the MQTT broker acknowledged.\n"
         "# TYPE quillmor_mqtt_published_total counter\n"
      << "quillmor_mqtt_published_total " << f.published << "\n"
      << "# HELP quillmor_mqtt_dropped_total Crossings not published: the broker was away or "
         "slow and the queue full.\n"
         "# TYPE quillmor_mqtt_dropped_total counter\n"
      << "quillmor_mqtt_dropped_total " << f.dropped << "\n"
      << "# HELP quillmor_mqtt_waiting Crossings waiting for the MQTT broker.\n"
         "# TYPE quillmor_mqtt_waiting gauge\n"
      << "quillmor_mqtt_waiting " << f.waiting << "\n";
  return out.str();
}

void MqttFeed::run() {
  const Steady::time_point started = Steady::now();
  Steady::time_point nextWatch = started;
  Steady::time_point nextStatus = started + std::chrono::milliseconds(settings_.statusEveryMs);
  bool toldAway = false;
  std::chrono::seconds retryDelay(1);
  Steady::time_point nextTry = started + retryDelay;
  Steady::time_point lastUp = started;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    wake_.wait_until(lock, nextWatch, [this] {
      return stopping_ || justConnected_ ||
             (connected_ && !queue_.empty() && inFlight_ < settings_.maxInFlight);
    });
    if (stopping_)
      break;
    const bool fresh = justConnected_;
    justConnected_ = false;
    std::vector<station::CrossingRecord> batch;
    while (connected_ && !queue_.empty() && inFlight_ + batch.size() < settings_.maxInFlight) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    const bool away = !connected_ && lastRefusal_ == -1;
    const bool up = connected_;
    lock.unlock();

    if (fresh)
      watch(true, true);  // online, every discovery config and status anew
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (publish(cameraTopic(batch[i].camera) + "/crossing", crossingMessage(batch[i]), false))
        continue;
      // Lost meanwhile: what was not handed over waits again, in order.
      std::lock_guard<std::mutex> back(mutex_);
      for (std::size_t j = batch.size(); j-- > i;)
        queue_.push_front(std::move(batch[j]));
      while (queue_.size() > settings_.maxWaiting) {
        queue_.pop_front();
        ++dropped_;
      }
      break;
    }
    const Steady::time_point now = Steady::now();
    if (up) {
      lastUp = now;
    } else if (loopStarted_ && now - lastUp > std::chrono::milliseconds(settings_.restartAfterMs)) {
      // The client library gives up for good on some failures (a broker's
      // name that stops resolving): its thread is started anew.
      mosquitto_loop_stop(client_, true);
      loopStarted_ = false;
      retryDelay = std::chrono::seconds(1);
      nextTry = now;
      lastUp = now;
    }
    if (!loopStarted_ && now >= nextTry) {
      if (!connectOnce())
        say("cannot start the MQTT client's thread");
      retryDelay = std::min(retryDelay * 2, std::chrono::seconds(60));
      nextTry = now + retryDelay;
    }
    if (away && !toldAway && now - started > std::chrono::seconds(5)) {
      say("no answer yet from " + brokerName(settings_) + "; trying again with a growing delay");
      toldAway = true;
    }
    if (now >= nextWatch) {
      const bool due = now >= nextStatus;
      watch(due, false);
      if (due)
        nextStatus = now + std::chrono::milliseconds(settings_.statusEveryMs);
      nextWatch = now + std::chrono::milliseconds(settings_.watchEveryMs);
    }
    lock.lock();
  }
}

std::map<std::string, std::map<std::string, std::pair<long long, long long>>> MqttFeed::today() {
  std::map<std::string, std::map<std::string, std::pair<long long, long long>>> totals;
  if (settings_.database.empty())
    return totals;
  std::string error;
  if (!reader_)
    reader_ = station::CrossingReader::open(settings_.database, error);
  if (!reader_)
    return totals;
  const std::int64_t now = now_();
  std::string day;
  const std::int64_t midnight = midnightMs(now, day);
  std::vector<station::CountBin> bins;
  if (!reader_->counts("", midnight, now + 1, 86400, bins, error))
    return totals;
  for (const station::CountBin& b : bins) {
    auto& t = totals[b.camera][b.line];
    (b.direction == "in" ? t.first : t.second) += b.count;
  }
  return totals;
}

void MqttFeed::watch(bool everyStatus, bool anew) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connected_)
      return;  // all is said anew on connecting
  }
  const std::vector<station::CameraStatus> cameras = cameras_();
  if (anew)
    publish(stationTopic(), "online", true);

  // Discovery: one sensor per camera, line and direction; the configs of
  // lines gone are emptied, which takes the sensor out of Home Assistant.
  const std::string availability = stationTopic();
  const json device = {{"identifiers", {"quillmor_" + sensorId(settings_.station, "", "", "")}},
                       {"name", "Quillmor " + settings_.station},
                       {"manufacturer", "Quillmor"},
                       {"model", "traffic_station"}};
  std::map<std::string, std::string> wanted;
  for (const station::CameraStatus& camera : cameras)
    for (const station::LineStatus& line : camera.lines)
      for (const char* direction : kDirections) {
        const std::string id = sensorId(settings_.station, camera.name, line.line.name, direction);
        const json config = {
            {"name", camera.name + " " + line.line.name + " " + direction},
            {"unique_id", id},
            {"object_id", id},
            {"state_topic", cameraTopic(camera.name) + "/status"},
            {"value_template", "{{ value_json.today[" + text(line.line.name) + "][\"" + direction +
                                   "\"] }}"},
            {"state_class", "total_increasing"},
            {"unit_of_measurement", "vehicles"},
            {"icon", "mdi:car"},
            {"availability",
             {{{"topic", availability}, {"payload_available", "online"},
               {"payload_not_available", "offline"}}}},
            {"device", device}};
        wanted[id] = text(config);
      }
  for (auto it = announced_.begin(); it != announced_.end();) {
    if (wanted.count(*it) || !publish("homeassistant/sensor/" + *it + "/config", "", true)) {
      ++it;
      continue;
    }
    it = announced_.erase(it);
  }
  for (const auto& [id, config] : wanted)
    if ((anew || !announced_.count(id)) &&
        publish("homeassistant/sensor/" + id + "/config", config, true))
      announced_.insert(id);
  // Sensors of an earlier run whose lines are gone: taken out once their
  // camera counts on lines again (before its first frame it has none), or
  // at once when the camera itself is gone.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, camera] : found_)
      stale_[id] = camera;
    found_.clear();
  }
  for (auto it = stale_.begin(); it != stale_.end();) {
    bool keep = wanted.count(it->first) > 0;
    bool wait = false;
    for (const station::CameraStatus& camera : cameras)
      wait = wait || (camera.name == it->second && camera.lines.empty());
    if (keep) {
      it = stale_.erase(it);
    } else if (!wait && publish("homeassistant/sensor/" + it->first + "/config", "", true)) {
      it = stale_.erase(it);
    } else {
      ++it;
    }
  }

  // Each camera's status: at once when its state, its view's health or
  // its lines changed, else when due.
  bool totalsRead = false;
  std::map<std::string, std::map<std::string, std::pair<long long, long long>>> totals;
  std::string day;
  midnightMs(now_(), day);
  for (const station::CameraStatus& camera : cameras) {
    Shown& shown = shown_[camera.name];
    const std::string names = lineNames(camera);
    if (!everyStatus && !anew && shown.state == camera.state && shown.health == camera.health.state &&
        shown.lines == names)
      continue;
    if (!totalsRead) {
      totals = today();
      totalsRead = true;
    }
    json lines = json::object();
    for (const station::LineStatus& line : camera.lines)
      lines[line.line.name] = {{"in", 0}, {"out", 0}};
    for (const auto& [line, t] : totals[camera.name])  // a line gone today keeps its counts
      lines[line] = {{"in", t.first}, {"out", t.second}};
    // The form the station's API and its reports give, with today's totals.
    json status = station::cameraJson(camera);
    status["day"] = day;
    status["today"] = lines;
    status["utc"] = runtime::utcText(now_());
    if (publish(cameraTopic(camera.name) + "/status", text(status), true)) {
      shown.state = camera.state;
      shown.health = camera.health.state;
      shown.lines = names;
    }
  }
}

} // namespace network
