// The live feed against a real mosquitto: what a subscriber sees of the
// crossings, the statuses and the discovery configs, through a broker that
// goes away and comes back, and a broker that refuses the password.
#include "mqtt_feed.h"

#include "mosquitto_server.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

using json = nlohmann::json;
using network::MqttFeed;
using network::MqttSettings;
using support::MosquittoServer;
using support::MqttMessage;
using support::MqttSubscriber;

// Wall-clock milliseconds since 1970, the unit of `MqttFeed::Now` and of `CrossingRecord::utcMs`.
// Crossings stamped with it fall inside today's totals and are never treated as old.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The station's model as a test sets it.
class FakeCameras {
public:
  // Replaces the camera of the same name, or appends a new one. The `CameraStatus` is built before
  // the lock is taken, so the feed's thread, reading through `source()`, only ever sees a whole
  // camera.
  void set(const std::string& name, const std::string& state, std::vector<std::string> lines,
           const std::string& health = "") {
    station::CameraStatus camera;
    camera.name = name;
    camera.state = state;
    // Only a non-empty `health` gives the camera a view's health. The check on the status's
    // "health" being null relies on an empty string leaving it unset.
    if (!health.empty())
      camera.health = {health, "2026-12-14T06:30:00.000Z", {{"brightness", 9}}};
    camera.sinceUtc = "2026-12-14T06:00:00.000Z";
    camera.fps = 25;
    camera.frames = 100;
    camera.dropped = 2;
    // Each name becomes a `LineStatus` holding only its name; these names are the lines the feed
    // makes sensors and zero totals for.
    for (const std::string& line : lines) {
      station::LineStatus status;
      status.line.name = line;
      camera.lines.push_back(status);
    }
    // Needed because the feed calls the lambda from `source()` on its own thread while the test
    // calls `set` on the main one.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : cameras_)
      if (c.name == name) {
        c = camera;
        return;
      }
    cameras_.push_back(camera);
  }
  // The lambda captures `this`, so this object must outlive every feed given it. Each call copies
  // the vector under the lock, handing the feed a snapshot.
  MqttFeed::Cameras source() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      return cameras_;
    };
  }

private:
  std::mutex mutex_;
  std::vector<station::CameraStatus> cameras_;
};

// What the feed said, for the tests to read.
class Notices {
public:
  // Like `FakeCameras::source`, the sink captures `this`, so this object must outlive the feed.
  // The lines are appended under the lock because the feed calls the sink from its own threads.
  MqttFeed::Notice sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    };
  }
  // Returns a copy, so a test can read the lines while the feed is still adding to them.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Takes only the port, so it works for a broker not started yet. `watchEveryMs` of 50 makes a
// change show within a few tens of milliseconds.
MqttSettings settingsFor(const MosquittoServer& broker) {
  MqttSettings s;
  s.port = broker.port();
  s.station = "site-1";
  s.statusEveryMs = 600000;  // only a change sends a status, unless a test wants it
  s.watchEveryMs = 50;
  return s;
}

// Fields are derived from `seq` so a payload can be checked by hand: seq 7 gives frame 70 and
// track 7, as the first test expects. The label "car" is sent as "class".
station::CrossingRecord crossing(long long seq, const std::string& camera, const std::string& line,
                                 bool in, std::int64_t utcMs) {
  station::CrossingRecord r;
  r.seq = seq;
  r.camera = camera;
  r.line = line;
  r.in = in;
  r.label = "car";
  r.utcMs = utcMs;
  r.frame = 10 * seq;
  r.track = static_cast<int>(seq);
  return r;
}

// The newest payload on `topic`, parsed.
json latest(const MqttSubscriber& sub, const std::string& topic) {
  // Gives a null `json` when nothing arrived on `topic`; a payload that is not JSON makes `parse`
  // throw.
  const std::vector<MqttMessage> all = sub.on(topic);
  return all.empty() ? json() : json::parse(all.back().payload);
}

// `wanted` is a copy, and each seq seen on `topic` is erased from it, so the result is true once
// every wanted seq has come at least once. Repeats and extra seqs do not change it, and a payload
// without "seq" makes `at` throw.
bool hasSeqs(const std::vector<MqttMessage>& all, const std::string& topic,
             std::set<long long> wanted) {
  for (const MqttMessage& m : all)
    if (m.topic == topic)
      wanted.erase(json::parse(m.payload).at("seq").get<long long>());
  return wanted.empty();
}

TEST(MqttFeed, CrossingsArriveAsJsonWithTheirSeqAndFields) {
  MosquittoServer broker;
  ASSERT_TRUE(broker.start()) << broker.log();
  // Subscribed before the feed starts, so the crossings reach this subscriber live rather than as
  // retained messages.
  MqttSubscriber sub(broker.port(), "quillmor/#");
  ASSERT_TRUE(sub.waitSubscribed());
  FakeCameras cameras;
  cameras.set("north", "counting", {"main"});
  MqttFeed feed(settingsFor(broker), cameras.source(), {});
  std::string error;
  ASSERT_TRUE(feed.start(error)) << error;

  station::CrossingRecord measured = crossing(7, "north", "main", true, 1797148800123);
  measured.speedKmh = 42.5;
  measured.lengthM = 4.25;
  // Both rows go in one call. The later check that `got[0]` is seq 7 relies on the feed publishing
  // in queue order.
  feed.crossings({measured, crossing(8, "north", "main", false, 1797148801000)});
  const std::string topic = "quillmor/site-1/north/crossing";
  // Waits for both seqs. The size check that follows then shows neither was sent twice.
  ASSERT_TRUE(sub.waitFor([&](const auto& all) { return hasSeqs(all, topic, {7, 8}); }));

  const std::vector<MqttMessage> got = sub.on(topic);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].retained);
  const json first = json::parse(got[0].payload);
  EXPECT_EQ(first, json::parse(R"({"seq":7,"camera":"north","line":"main","direction":"in",
      "class":"car","utc":"2026-12-13T08:00:00.123Z","frame":70,"track":7,
      "speed_kmh":42.5,"length_m":4.25})"));
  const json second = json::parse(got[1].payload);
  EXPECT_EQ(second.at("direction"), "out");
  // An unmeasured speed or length is sent as JSON null, not left out; `at` would throw on a
  // missing key.
  EXPECT_TRUE(second.at("speed_kmh").is_null());
  EXPECT_TRUE(second.at("length_m").is_null());
  EXPECT_EQ(feed.figures().dropped, 0);
  EXPECT_TRUE(feed.figures().connected);
}

TEST(MqttFeed, StatusIsRetainedWithTodaysTotalsAndSentAgainOnAChangeOfState) {
  // Today's totals are the database's: a line taken away earlier today
  // keeps its counts beside the lines counted now.
  const std::string database = support::scratchDir() + "/station.db";
  {
    std::string error;
    // The writer lives only inside this block, so its rows are flushed and it is closed before the
    // feed reads the database.
    auto writer = station::CrossingWriter::open(database, error);
    ASSERT_TRUE(writer) << error;
    const std::int64_t now = nowMs();
    // In the end `main` has 3 in and 1 out, and `old` has 1 in. The row three days back is
    // excluded at any time of day, because it lies before midnight.
    for (int i = 0; i < 3; ++i)
      writer->add(crossing(0, "north", "main", true, now - 1000));
    writer->add(crossing(0, "north", "main", false, now - 1000));
    writer->add(crossing(0, "north", "old", true, now - 1000));
    writer->add(crossing(0, "north", "main", true, now - 3LL * 86400 * 1000));  // not today
    ASSERT_TRUE(writer->flush());
  }
  MosquittoServer broker;
  ASSERT_TRUE(broker.start()) << broker.log();
  FakeCameras cameras;
  // The camera's lines are `main` and `side`. The expected totals then hold `side` at 0/0, having
  // no rows, and `old`, which is in the database but is not a current line.
  cameras.set("north", "starting", {"main", "side"});
  MqttSettings settings = settingsFor(broker);
  settings.database = database;
  MqttFeed feed(settings, cameras.source(), {});
  std::string error;
  ASSERT_TRUE(feed.start(error)) << error;

  const std::string topic = "quillmor/site-1/north/status";
  {
    // A subscriber that comes later gets the retained status at once.
    MqttSubscriber early(broker.port(), topic);
    ASSERT_TRUE(early.waitForMessage(topic, ""));
  }
  MqttSubscriber sub(broker.port(), "quillmor/#");
  ASSERT_TRUE(sub.waitForMessage(topic, ""));
  // The first status this subscriber gets is the broker's retained copy, because the feed
  // published it before the subscription.
  EXPECT_TRUE(sub.on(topic).front().retained);
  json status = latest(sub, topic);
  EXPECT_EQ(status.at("state"), "starting");
  EXPECT_EQ(status.at("name"), "north");
  EXPECT_EQ(status.at("since_utc"), "2026-12-14T06:00:00.000Z");
  EXPECT_EQ(status.at("fps"), 25.0);
  EXPECT_EQ(status.at("dropped"), 2);
  EXPECT_EQ(status.at("today"), json::parse(R"({"main":{"in":3,"out":1},"side":{"in":0,"out":0},
      "old":{"in":1,"out":0}})"));
  EXPECT_EQ(sub.on("quillmor/site-1/status").back().payload, "online");

  // A change of state goes out at once, not at the next ten-minute tick.
  const std::size_t before = sub.messages().size();
  cameras.set("north", "reconnecting", {"main", "side"});
  // Waits until the last message is the status with the new state. A status is due only every ten
  // minutes here, so the change alone must have sent it.
  ASSERT_TRUE(sub.waitFor([&](const std::vector<MqttMessage>& all) {
    return all.back().topic == topic && json::parse(all.back().payload).at("state") == "reconnecting";
  }));
  EXPECT_FALSE(sub.messages()[before].retained);  // live, to a subscriber already there
  EXPECT_TRUE(latest(sub, topic).at("health").is_null());

  // So does a change of the view's health alone.
  cameras.set("north", "reconnecting", {"main", "side"}, "dark");
  ASSERT_TRUE(sub.waitFor([&](const std::vector<MqttMessage>& all) {
    return all.back().topic == topic && !json::parse(all.back().payload).at("health").is_null();
  }));
  EXPECT_EQ(latest(sub, topic).at("health"),
            json::parse(R"({"state":"dark","since_utc":"2026-12-14T06:30:00.000Z","measured":{"brightness":9}})"));
}

TEST(MqttFeed, StatusIsRefreshedWhenDueWithoutAChange) {
  MosquittoServer broker;
  ASSERT_TRUE(broker.start()) << broker.log();
  MqttSubscriber sub(broker.port(), "quillmor/site-1/north/status");
  ASSERT_TRUE(sub.waitSubscribed());
  FakeCameras cameras;
  cameras.set("north", "counting", {"main"});
  MqttSettings settings = settingsFor(broker);
  // With a status due every 200 ms and no change to the camera, the three messages awaited can
  // only come from timed refreshes after the first.
  settings.statusEveryMs = 200;
  MqttFeed feed(settings, cameras.source(), {});
  std::string error;
  ASSERT_TRUE(feed.start(error)) << error;
  EXPECT_TRUE(sub.waitFor([](const auto& all) { return all.size() >= 3; }));
}

TEST(MqttFeed, DiscoveryConfigsAreRetainedAndALineGoneIsRemoved) {
  MosquittoServer broker;
  ASSERT_TRUE(broker.start()) << broker.log();
  FakeCameras cameras;
  // A line name that a topic could not hold: it only goes into payloads
  // and an escaped id.
  const std::string odd = "a/b+#\"c'";
  // The odd line holds '/', '+', '#', a double quote and an apostrophe, none of which a topic
  // level or an id may carry.
  cameras.set("north", "counting", {"main", odd});
  MqttFeed feed(settingsFor(broker), cameras.source(), {});
  std::string error;
  ASSERT_TRUE(feed.start(error)) << error;

  // Subscribed once the broker holds them: "online", four configs, a status.
  ASSERT_TRUE(support::waitUntil([&] { return feed.figures().published >= 6; }));
  MqttSubscriber sub(broker.port(), "homeassistant/sensor/#");
  // Only the four configs match "homeassistant/sensor/#"; the status and "online" live under the
  // other prefix.
  ASSERT_TRUE(sub.waitFor([](const auto& all) { return all.size() >= 4; }));
  std::map<std::string, json> configs;
  for (const MqttMessage& m : sub.messages()) {
    EXPECT_TRUE(m.retained) << m.topic;
    configs[m.topic] = json::parse(m.payload);  // each valid JSON
  }
  ASSERT_EQ(configs.size(), 4u);
  const std::string mainIn = network::sensorId("site-1", "north", "main", "in");
  // Every character of these names is already allowed, so the expected id is the joined names with
  // no hash.
  EXPECT_EQ(mainIn, "quillmor_site-1_north_main_in");
  const json& c = configs.at("homeassistant/sensor/" + mainIn + "/config");
  EXPECT_EQ(c.at("unique_id"), mainIn);
  EXPECT_EQ(c.at("name"), "north main in");
  EXPECT_EQ(c.at("state_topic"), "quillmor/site-1/north/status");
  // The template indexes the status's "today" object by line and direction, the same shape the
  // status test checks.
  EXPECT_EQ(c.at("value_template"), "{{ value_json.today[\"main\"][\"in\"] }}");
  EXPECT_EQ(c.at("state_class"), "total_increasing");
  EXPECT_EQ(c.at("availability"), json::parse(R"([{"topic":"quillmor/site-1/status",
      "payload_available":"online","payload_not_available":"offline"}])"));
  EXPECT_EQ(c.at("device").at("name"), "Quillmor site-1");
  EXPECT_FALSE(c.at("device").at("identifiers").empty());
  const std::string oddOut = network::sensorId("site-1", "north", odd, "out");
  EXPECT_EQ(oddOut.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"),
            std::string::npos);
  // The template keeps the exact line name, escaping only its double quote inside the quoted key.
  EXPECT_EQ(configs.at("homeassistant/sensor/" + oddOut + "/config").at("value_template"),
            "{{ value_json.today[\"a/b+#\\\"c'\"][\"out\"] }}");

  // The odd line taken away: its two sensors' configs emptied, retained.
  sub.clear();
  cameras.set("north", "counting", {"main"});
  // An empty retained payload is MQTT's way of making the broker drop a retained message, so each
  // of the odd line's two configs comes back empty.
  ASSERT_TRUE(sub.waitFor([](const auto& all) { return all.size() >= 2; }));
  const std::set<std::string> gone = {
      "homeassistant/sensor/" + network::sensorId("site-1", "north", odd, "in") + "/config",
      "homeassistant/sensor/" + oddOut + "/config"};
  std::set<std::string> emptied;
  for (const MqttMessage& m : sub.messages()) {
    EXPECT_EQ(m.payload, "") << m.topic;
    emptied.insert(m.topic);
  }
  EXPECT_EQ(emptied, gone);
  MqttSubscriber later(broker.port(), "homeassistant/sensor/#");
  ASSERT_TRUE(later.waitFor([](const auto& all) { return all.size() >= 2; }));
  // `later` gets only what the broker still retains; the pause makes sure no third config arrives
  // late.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // no more than the two remain
  EXPECT_EQ(later.messages().size(), 2u);
}

TEST(MqttFeed, SensorsOfLinesGoneWhileTheStationWasAwayAreRemovedOnceItsLinesAreKnown) {
  MosquittoServer broker;
  ASSERT_TRUE(broker.start()) << broker.log();
  const auto configOf = [](const std::string& camera, const std::string& line, const char* way) {
    return "homeassistant/sensor/" + network::sensorId("site-1", camera, line, way) + "/config";
  };
  {
    FakeCameras before;
    before.set("north", "counting", {"main", "old"});
    before.set("east", "counting", {"gate"});
    before.set("west", "counting", {"lane"});
    // This first feed is destroyed at the end of its block, leaving its retained configs at the
    // broker for the second feed to find.
    MqttFeed feed(settingsFor(broker), before.source(), {});
    std::string error;
    ASSERT_TRUE(feed.start(error)) << error;
    // Twelve acknowledgements: "online", eight configs (four lines times two directions) and three
    // statuses.
    ASSERT_TRUE(support::waitUntil([&] { return feed.figures().published >= 1 + 8 + 3; }));
  }
  // Started again: north without "old", east not yet counting (no lines
  // known), west gone from the configuration; another station's sensor on
  // the same broker is none of its business.
  support::run({"mosquitto_pub", "-p", std::to_string(broker.port()), "-r", "-t",
                "homeassistant/sensor/other/config", "-m",
                R"({"state_topic":"quillmor/site-2/north/status"})"});
  FakeCameras after;
  after.set("north", "counting", {"main"});
  // East has no lines yet, so its sensors found at the broker must be kept rather than removed.
  after.set("east", "starting", {});
  MqttSubscriber sub(broker.port(), "homeassistant/sensor/#");
  ASSERT_TRUE(sub.waitSubscribed());
  MqttFeed feed(settingsFor(broker), after.source(), {});
  std::string error;
  ASSERT_TRUE(feed.start(error)) << error;
  // Expected removals: north's dropped line "old", and every sensor of "west", which is absent
  // from the model. East's "gate" is not among them.
  const std::set<std::string> gone = {configOf("north", "old", "in"), configOf("north", "old", "out"),
                                      configOf("west", "lane", "in"), configOf("west", "lane", "out")};
  const auto emptied = [](const std::vector<MqttMessage>& all) {
    std::set<std::string> topics;
    for (const MqttMessage& m : all)
      if (m.payload.empty())
        topics.insert(m.topic);
    return topics;
  };
  ASSERT_TRUE(sub.waitFor([&](const auto& all) { return emptied(all) == gone; }));

  // East's sensors stay until its lines are known, then only those of lines
  // it no longer has go.
  after.set("east", "counting", {"gate2"});
  // Once east's lines are known, its "gate" sensors are removed too, making six in all.
  ASSERT_TRUE(sub.waitFor([&](const auto& all) { return emptied(all).size() == 6; }));
  EXPECT_EQ(emptied(sub.messages()).count(configOf("east", "gate", "in")), 1u);
  MqttSubscriber later(broker.port(), "homeassistant/sensor/#");
  // Five retained configs remain: north's "main" pair, east's "gate2" pair and the other station's
  // one.
  ASSERT_TRUE(later.waitFor([](const auto& all) { return all.size() >= 5; }));
  std::set<std::string> kept;
  for (const MqttMessage& m : later.messages())
    kept.insert(m.topic);
  EXPECT_EQ(kept, (std::set<std::string>{configOf("north", "main", "in"),
                                         configOf("north", "main", "out"),
                                         configOf("east", "gate2", "in"),
                                         configOf("east", "gate2", "out"),
                                         "homeassistant/sensor/other/config"}));
}

TEST(MqttFeed, ReconnectsAfterTheBrokerRestartsAndSaysEverythingAgain) {
  MosquittoServer broker;
  ASSERT_TRUE(broker.start()) << broker.log();
  FakeCameras cameras;
  cameras.set("north", "counting", {"main"});
  Notices notices;
  MqttSettings settings = settingsFor(broker);
  // Its client library's thread started anew while the broker is away, as
  // after a failure the library gives up on.
  settings.restartAfterMs = 500;
  MqttFeed feed(settings, cameras.source(), notices.sink());
  std::string error;
  ASSERT_TRUE(feed.start(error)) << error;
  ASSERT_TRUE(support::waitUntil([&] { return feed.figures().connected; }));

  broker.stop();
  ASSERT_TRUE(support::waitUntil([&] { return !feed.figures().connected; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Crossings committed meanwhile wait for the broker.
  feed.crossings({crossing(1, "north", "main", true, nowMs())});
  EXPECT_EQ(feed.figures().waiting, 1u);

  // The broker keeps no retained message across the restart: whatever a
  // new subscriber finds was said again by the feed.
  ASSERT_TRUE(broker.start()) << broker.log();
  MqttSubscriber sub(broker.port(), "#");
  // 30 seconds, because the reconnect delay may have grown during the outage.
  EXPECT_TRUE(sub.waitForMessage("quillmor/site-1/status", "online", 0, support::Seconds(30)));
  EXPECT_TRUE(sub.waitForMessage("quillmor/site-1/north/status", ""));
  EXPECT_TRUE(sub.waitForMessage(
      "homeassistant/sensor/" + network::sensorId("site-1", "north", "main", "out") + "/config", ""));
  EXPECT_TRUE(sub.waitFor(
      [](const auto& all) { return hasSeqs(all, "quillmor/site-1/north/crossing", {1}); }));
  const std::vector<std::string> said = notices.lines();
  // The first notice is the first connect, so the second is the loss. The last is the reconnect
  // after the broker's restart.
  ASSERT_GE(said.size(), 3u);
  EXPECT_NE(said[1].find("lost the MQTT broker at 127.0.0.1:"), std::string::npos) << said[1];
  EXPECT_NE(said.back().find("connected to the MQTT broker"), std::string::npos) << said.back();
}

TEST(MqttFeed, WhileTheBrokerIsAwayTheQueueIsBoundedAndTheNewestKept) {
  MosquittoServer broker;  // not started yet
  FakeCameras cameras;
  MqttSettings settings = settingsFor(broker);
  settings.maxWaiting = 100;
  MqttFeed feed(settings, cameras.source(), {});
  std::string error;
  // `start` succeeds with no broker, since it fails only when the client cannot be made.
  ASSERT_TRUE(feed.start(error)) << error;
  std::vector<station::CrossingRecord> rows;
  for (long long seq = 1; seq <= 250; ++seq)
    rows.push_back(crossing(seq, "north", "main", true, nowMs()));
  // 250 rows with room for 100: the oldest 150 are dropped and seqs 151 to 250 stay queued.
  feed.crossings(rows);
  EXPECT_EQ(feed.figures().waiting, 100u);
  EXPECT_EQ(feed.figures().dropped, 150);
  EXPECT_NE(feed.metricsText().find("quillmor_mqtt_dropped_total 150\n"), std::string::npos);
  EXPECT_NE(feed.metricsText().find("quillmor_mqtt_connected 0\n"), std::string::npos);

  ASSERT_TRUE(broker.start()) << broker.log();
  MqttSubscriber sub(broker.port(), "quillmor/site-1/north/crossing");
  ASSERT_TRUE(sub.waitSubscribed());
  std::set<long long> newest;
  for (long long seq = 151; seq <= 250; ++seq)
    newest.insert(seq);
  // The feed reconnects within its back-off (a second, then two, ...).
  ASSERT_TRUE(sub.waitFor(
      [&](const auto& all) { return hasSeqs(all, "quillmor/site-1/north/crossing", newest); },
      support::Seconds(30)));
  // No seq at or below 150 ever arrives, so the dropped rows are really gone, not just sent late.
  for (const MqttMessage& m : sub.messages())
    EXPECT_GT(json::parse(m.payload).at("seq").get<long long>(), 150);
  EXPECT_EQ(feed.figures().waiting, 0u);
}

TEST(MqttFeed, AWrongPasswordIsSaidOnceAndNeverShown) {
  MosquittoServer broker("counter", "right-secret");
  ASSERT_TRUE(broker.start()) << broker.log();
  FakeCameras cameras;
  Notices notices;
  MqttSettings settings = settingsFor(broker);
  settings.user = "counter";
  settings.password = "wrong-secret";
  {
    MqttFeed feed(settings, cameras.source(), notices.sink());
    std::string error;
    ASSERT_TRUE(feed.start(error)) << error;
    // The first notice is the refusal.
    ASSERT_TRUE(support::waitUntil([&] { return !notices.lines().empty(); }));
    // It keeps trying (1 s, 2 s, ...) without saying it again, and takes
    // crossings all the while.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    feed.crossings({crossing(1, "north", "main", true, nowMs())});
    EXPECT_FALSE(feed.figures().connected);
  }
  const std::vector<std::string> said = notices.lines();
  // The feed in the block above is destroyed, so its threads have ended and no notice can come
  // later.
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("the MQTT broker at 127.0.0.1:" + std::to_string(broker.port()) +
                         " refused the connection"),
            std::string::npos)
      << said[0];
  // Neither password contains "secret" alone, but both contain it, so its absence shows no
  // password got into the line.
  EXPECT_EQ(said[0].find("secret"), std::string::npos);

  settings.password = "right-secret";
  // A new feed with the right password and no notice sink.
  MqttFeed feed(settings, cameras.source(), {});
  std::string error;
  ASSERT_TRUE(feed.start(error)) << error;
  EXPECT_TRUE(support::waitUntil([&] { return feed.figures().connected; }));
}

TEST(MqttNames, SensorIdsAreSafeAndDistinct) {
  // Names alike once escaped stay apart by the hash of the exact names.
  const std::vector<std::array<std::string, 4>> names = {
      {"s", "north", "main", "in"},    {"s", "north", "main", "out"}, {"s", "north", "ma in", "in"},
      {"s", "north", "ma_in", "in"},   {"s", "north", "ma/in", "in"}, {"s", "north", "ma+in", "in"},
      {"s.1", "north", "main", "in"},  {"s_1", "north", "main", "in"}, {"s", "nor.th", "main", "in"},
      {"s", "north", "ç", "in"},       {"s", "north", "é", "in"}};
  std::set<std::string> ids;
  for (const auto& n : names) {
    const std::string id = network::sensorId(n[0], n[1], n[2], n[3]);
    EXPECT_EQ(id.find_first_not_of(
                  "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"),
              std::string::npos)
        << id;
    ids.insert(id);
  }
  // As many ids as names proves no two collided.
  EXPECT_EQ(ids.size(), names.size());
}

TEST(MqttNames, TopicPrefixesAndBrokerAddresses) {
  // A non-ASCII prefix is accepted; its bytes are neither control characters nor wildcards.
  for (const std::string good : {"quillmor", "city/traffic", "a-b_c.d", "Straße"})
    EXPECT_EQ(network::mqttTopicProblem(good), "") << good;
  // Each breaks one rule: empty, a wildcard, a '/' at an end, an empty level, '$', NUL, a newline,
  // or 201 bytes. The NUL string is built with length 3 so the NUL is kept.
  for (const std::string& bad : std::vector<std::string>{"", "city/+", "#", "a#b", "/city", "city/",
                                                         "a//b", "$SYS", std::string("a\0b", 3),
                                                         "a\nb", std::string(201, 'a')})
    EXPECT_NE(network::mqttTopicProblem(bad), "") << bad;

  const struct {
    std::string url, host;
    int port;
  } good[] = {{"mqtt://broker.example", "broker.example", 1883},
              {"mqtt://10.0.0.5:1884", "10.0.0.5", 1884},
              {"mqtt://[::1]:8883/", "::1", 8883}};
  for (const auto& g : good) {
    std::string host;
    int port = 0;
    EXPECT_EQ(network::parseMqttUrl(g.url, host, port), "") << g.url;
    EXPECT_EQ(host, g.host);
    EXPECT_EQ(port, g.port);
  }
  // Rejected: no scheme, another scheme, no host, an empty port, ports 0 and 70000, a user part, a
  // path, and an unclosed bracket.
  for (const std::string bad : {"broker:1883", "mqtts://broker", "mqtt://", "mqtt://broker:",
                                "mqtt://broker:0", "mqtt://broker:70000", "mqtt://user:pw@broker",
                                "mqtt://broker/topic", "mqtt://[::1"}) {
    std::string host;
    int port = 0;
    EXPECT_NE(network::parseMqttUrl(bad, host, port), "") << bad;
  }
}

TEST(MqttNames, PasswordIsTheFilesFirstLine) {
  const std::string path = support::scratchDir() + "/mqtt.pass";
  // The first line ends in "\r\n", and the expected password has no '\r', so the whole line end is
  // stripped.
  support::writeFile(path, "s3cret\r\nsecond line\n");
  std::string password;
  EXPECT_EQ(network::readPasswordFile(path, password), "");
  EXPECT_EQ(password, "s3cret");
  // A missing file gives one line naming the path in quotes.
  EXPECT_EQ(network::readPasswordFile(path + ".none", password),
            "cannot read the password file \"" + path + ".none\"");
}

} // namespace
