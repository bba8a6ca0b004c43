// traffic_hub against a real PostgreSQL server (a throwaway cluster): the
// schema made by --init-db and made again harmlessly, the API's answers
// from rows put in as the stations put them, every crossing of a long
// range in the CSV, the token and the Host rule, a database that goes away
// and comes back, and a report over a change of a camera's lines.
#include "hub_database.h"
#include "hub_web.h"

#include "crossing_store.h"
#include "network_config.h"
#include "pg_schema.h"
#include "pg_sender.h"
#include "postgres_server.h"
#include "process.h"
#include "test_support.h"
#include "utc.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include <cctype>
#include <chrono>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>

namespace {

using nlohmann::json;

// 2026-12-13T08:00:00Z.
const std::int64_t kEight = 1797148800000;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Hub : public support::PostgresTest {
protected:
  // This case's database, with the network's schema unless `schema` is
  // false.
  std::string fresh(bool schema = true) {
    const std::string conninfo = server().conninfo(database_);
    if (schema) {
      pqxx::connection db(conninfo);
      EXPECT_EQ(network::initSchema(db), "");
    }
    return conninfo;
  }

  // Runs `sql` with `args` bound, in one transaction.
  template <typename... Args>
  static void exec(const std::string& conninfo, const std::string& sql, Args&&... args) {
    pqxx::connection db(conninfo);
    pqxx::work t(db);
    t.exec_params(sql, std::forward<Args>(args)...);
    t.commit();
  }

  // A crossing as a station's batch puts it in, its 15-minute bin with it.
  static void crossing(pqxx::work& t, const std::string& station, long long seq, const std::string& camera,
                       const std::string& line, bool in, const std::string& label, std::int64_t utcMs,
                       std::optional<double> speed = std::nullopt) {
    const std::string utc = runtime::utcText(utcMs);
    t.exec_params("SELECT quillmor_month_partition($1::timestamptz)", utc);
    t.exec_params("INSERT INTO crossings (station, seq, camera, line, direction, class, utc, frame, track,"
                  " speed_kmh, length_m) VALUES ($1, $2, $3, $4, $5, $6, $7::timestamptz, $8, $9, $10, NULL)",
                  station, seq, camera, line, in ? "in" : "out", label, utc, seq * 10, static_cast<int>(seq),
                  speed);
    t.exec_params("INSERT INTO counts_15min (station, camera, line, direction, class, bin, count, speeds,"
                  " speed_sum) VALUES ($1, $2, $3, $4, $5, date_bin('15 minutes', $6::timestamptz, 'epoch'),"
                  " 1, $7, $8) ON CONFLICT (station, camera, line, direction, class, bin) DO UPDATE SET"
                  " count = counts_15min.count + 1, speeds = counts_15min.speeds + EXCLUDED.speeds,"
                  " speed_sum = counts_15min.speed_sum + EXCLUDED.speed_sum",
                  station, camera, line, in ? "in" : "out", label, utc, speed ? 1 : 0, speed.value_or(0.0));
  }

};

// The hub served in this process on a free port, with a client for it.
struct Served {
  hub::Database db;
  hub::HubWeb web;
  std::unique_ptr<httplib::Client> client;

  explicit Served(const std::string& conninfo, hub::HubSettings settings = {})
      : db(conninfo, "the test's database"), web(db, [&] {
          settings.port = 0;
          settings.workers = 4;
          return settings;
        }()) {
    std::string error;
    EXPECT_TRUE(web.start(error)) << error;
    client = std::make_unique<httplib::Client>("127.0.0.1", web.port());
    client->set_read_timeout(30, 0);
  }

  json getJson(const std::string& path, int status = 200) {
    const auto r = client->Get(path.c_str());
    EXPECT_TRUE(r) << path;
    if (!r)
      return json();
    EXPECT_EQ(r->status, status) << path << ": " << r->body;
    return json::parse(r->body, nullptr, false);
  }
};

std::string writeConfig(const std::string& conninfo, const std::string& extra = "") {
  const std::string path = support::scratchDir() + "/hub.toml";
  support::writeFile(path, "[hub]\npostgres = \"" + conninfo + "\"\n" + extra);
  return path;
}

TEST_F(Hub, InitDbMakesTheSchemaOnAnEmptyDatabaseAndAgainHarmlessly) {
  const std::string conninfo = fresh(false);
  const std::string config = writeConfig(conninfo);
  for (int time = 0; time < 2; ++time) {
    const support::Outcome o = support::run({TRAFFIC_HUB_PATH, "--init-db", config});
    EXPECT_TRUE(o.exited && o.status == 0) << o.err;
    EXPECT_EQ(o.out, config + ": the database (host 127.0.0.1 port " + std::to_string(server().port()) +
                         " database " + database_ + ") holds the network's schema, version " +
                         std::to_string(network::kSchemaVersion) + "\n");
  }
  pqxx::connection db(conninfo);
  EXPECT_EQ(network::checkSchema(db), "");
  pqxx::work t(db);
  EXPECT_EQ(t.exec1("SELECT count(*) FROM quillmor_schema")[0].as<int>(), 1);

  // --check reads the file alone; a password in it is refused in one line
  // that does not repeat it.
  const support::Outcome checked = support::run({TRAFFIC_HUB_PATH, "--check", config});
  EXPECT_TRUE(checked.exited && checked.status == 0) << checked.err;
  EXPECT_EQ(checked.out.rfind(config + ": sound, the database at host 127.0.0.1", 0), 0u) << checked.out;
  const std::string secret = writeConfig("host=127.0.0.1 dbname=traffic password=hunter2");
  const support::Outcome refused = support::run({TRAFFIC_HUB_PATH, "--init-db", secret});
  EXPECT_TRUE(refused.exited && refused.status == 1);
  EXPECT_EQ(refused.err, "traffic_hub: " + secret + ": [hub]: key \"postgres\": holds a password; put it in "
                         "the file of the \"passfile\" key (or ~/.pgpass), never in the configuration\n");

  // A database that cannot be reached: one line, status 1, and the
  // program says where by host, port and name.
  const std::string nowhere = writeConfig("host=127.0.0.1 port=1 dbname=traffic user=quillmor");
  const support::Outcome o = support::run({TRAFFIC_HUB_PATH, "--init-db", nowhere});
  EXPECT_TRUE(o.exited && o.status == 1);
  EXPECT_EQ(support::lines(o.err).size(), 1u) << o.err;
  EXPECT_NE(o.err.find("traffic_hub: host 127.0.0.1 port 1 database traffic: "), std::string::npos) << o.err;
}

TEST_F(Hub, AnswersStationsCountsAndMetricsFromTheRows) {
  const std::string conninfo = fresh();
  const std::int64_t now = nowMs();
  const std::int64_t midnight = now - now % 86400000;
  exec(conninfo,
       "INSERT INTO stations (station, latitude, longitude, last_heard, oldest_unsent, unsent, rows_received)"
       " VALUES ('north-gate', 51.5, -0.1, $1::timestamptz, $2::timestamptz, 12, 4),"
       " ('quarry', NULL, NULL, $3::timestamptz, NULL, 0, 3)",
       runtime::utcText(now - 5000), runtime::utcText(now - 7200000), runtime::utcText(now - 300000));
  exec(conninfo,
       "INSERT INTO cameras (station, camera, state, health, last_heard, status) VALUES"
       " ('north-gate', 'a', 'counting', 'moved', $1::timestamptz, '{\"fps\": 25}'),"
       " ('north-gate', 'b', 'reconnecting', '', $1::timestamptz, '{}'),"
       " ('quarry', 'pit', 'counting', 'ok', NULL, '{}')",
       runtime::utcText(now - 5000));
  {
    pqxx::connection db(conninfo);
    pqxx::work t(db);
    // Today: three on a's gate (two in, one out), one on b; yesterday one more.
    crossing(t, "north-gate", 1, "a", "gate", true, "car", midnight + 60000, 50.0);
    crossing(t, "north-gate", 2, "a", "gate", true, "car", midnight + 120000, 40.0);
    crossing(t, "north-gate", 3, "a", "gate", false, "bus", midnight + 1000000);
    crossing(t, "north-gate", 4, "b", "kerb", true, "car", midnight + 2000000);
    crossing(t, "quarry", 1, "pit", "ramp", true, "truck", midnight - 3600000);
    // a's view: its first bin dark for two thirds, its second ok; b's
    // second bin blocked throughout, though it counted nothing in it.
    t.exec_params("INSERT INTO camera_quality VALUES"
                  " ('north-gate', 'a', $1::timestamptz, 900, 0.25, 'dark', 1),"
                  " ('north-gate', 'a', $2::timestamptz, 450, 1, '', 0),"
                  " ('north-gate', 'b', $2::timestamptz, 900, 0, 'blocked', 3)",
                  runtime::utcText(midnight), runtime::utcText(midnight + 900000));
    t.commit();
  }
  Served s(conninfo);

  const json stations = s.getJson("/api/stations");
  ASSERT_TRUE(stations.is_array() && stations.size() == 2) << stations;
  const json& north = stations[0];
  EXPECT_EQ(north["station"], "north-gate");
  EXPECT_EQ(north["online"], true);
  EXPECT_EQ(stations[1]["online"], false) << "heard 5 minutes ago";
  EXPECT_EQ(north["today"], 4);
  EXPECT_EQ(north["unsent"], 12);
  EXPECT_EQ(north["rows_received"], 4);
  EXPECT_EQ(north["oldest_unsent"], runtime::utcText(now - 7200000));
  EXPECT_EQ(north["latitude"], 51.5);
  ASSERT_EQ(north["cameras"].size(), 2u);
  EXPECT_EQ(north["cameras"][0]["state"], "counting");
  EXPECT_EQ(north["cameras"][0]["status"]["fps"], 25);
  EXPECT_EQ(north["cameras"][0]["lines_today"]["gate"], json({{"in", 2}, {"out", 1}}));
  EXPECT_EQ(north["cameras"][1]["state"], "reconnecting");
  EXPECT_EQ(stations[1]["today"], 0) << "its crossing was yesterday";
  EXPECT_EQ(s.getJson("/api/stations?station=quarry").size(), 1u);

  // Half-hour intervals from the 15-minute bins: the first half hour holds
  // a's two cars in (with their mean speed) and its bus out.
  const std::string day = "&from=" + std::to_string(midnight / 1000) + "&to=" + std::to_string(midnight / 1000 + 86400);
  const json counts = s.getJson("/api/counts?station=north-gate&camera=a&interval=1800" + day);
  ASSERT_EQ(counts["bins"].size(), 2u) << counts;
  // The half hour's view: 900 s a quarter ok and 450 s ok, dark at worst.
  EXPECT_EQ(counts["bins"][0], json({{"start", runtime::utcText(midnight)}, {"station", "north-gate"},
                                     {"camera", "a"}, {"line", "gate"}, {"direction", "in"}, {"class", "car"},
                                     {"count", 2}, {"mean_kmh", 45.0}, {"quality", 0.5}, {"state", "dark"}}));
  EXPECT_EQ(counts["quality"], json::parse(R"([{"start": ")" + runtime::utcText(midnight) +
                                           R"(", "station": "north-gate", "camera": "a", "quality": 0.5,
                                              "state": "dark"}])"));
  // Every camera's: b's half hour flagged with nothing counted in it.
  const json all = s.getJson("/api/counts?station=north-gate&interval=1800" + day);
  ASSERT_EQ(all["quality"].size(), 2u) << all;
  EXPECT_EQ(all["quality"][1]["camera"], "b");
  EXPECT_EQ(all["quality"][1]["state"], "blocked");
  EXPECT_EQ(all["quality"][1]["quality"], 0.0);
  EXPECT_EQ(counts["bins"][1]["direction"], "out");
  EXPECT_EQ(counts["bins"][1]["mean_kmh"], nullptr);
  EXPECT_EQ(counts["interval"], 1800);
  // An interval is whole even when `from` falls inside it (here 10 minutes
  // into the first half hour, after its first 15-minute bin began).
  const json within = s.getJson("/api/counts?station=north-gate&camera=a&interval=1800&from=" +
                                std::to_string(midnight / 1000 + 600) + "&to=" +
                                std::to_string(midnight / 1000 + 86400));
  EXPECT_EQ(within["bins"], counts["bins"]);
  const json kerb = s.getJson("/api/counts?line=kerb" + day);
  ASSERT_EQ(kerb["bins"].size(), 1u);
  EXPECT_EQ(kerb["bins"][0]["start"], runtime::utcText(midnight + 1800000));

  // Refusals, each in one line.
  const struct {
    std::string path;
    int status;
    std::string said;
  } refused[] = {
      {"/api/counts?interval=1000", 400, "interval: seconds, a whole multiple of 900"},
      {"/api/counts?interval=abc", 400, "interval: seconds, a whole multiple of 900"},
      {"/api/counts?from=yesterday", 400, "from: not a time"},
      {"/api/counts?from=2026-12-13T08:00:00Z&to=2026-12-12T08:00:00Z", 400, "to is before from"},
      {"/api/counts?from=0&to=1797148800&interval=900", 413, "at most 10000"},
      {"/api/crossings.csv?camera=a", 400, "station: required"},
      {"/api/stations?station=" + std::string(300, 'x'), 400, "station: longer than 256 bytes"},
      {"/report?station=north-gate", 400, "station and camera: both required"},
      {"/report?station=north-gate&camera=nope", 404, "no camera \\\"nope\\\""},
  };
  for (const auto& r : refused) {
    const auto got = s.client->Get(r.path.c_str());
    ASSERT_TRUE(got) << r.path;
    EXPECT_EQ(got->status, r.status) << r.path;
    EXPECT_NE(got->body.find(r.said), std::string::npos) << r.path << ": " << got->body;
    EXPECT_EQ(got->body.find('\n'), std::string::npos) << r.path;
  }

  const auto metrics = s.client->Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  for (const std::string& want :
       {std::string("quillmor_hub_stations_online 1\n"), std::string("quillmor_hub_stations 2\n"),
        std::string("quillmor_hub_station_online{station=\"quarry\"} 0\n"),
        std::string("quillmor_hub_rows_received_total{station=\"north-gate\"} 4\n"),
        std::string("quillmor_hub_unsent_rows{station=\"north-gate\"} 12\n"),
        std::string("quillmor_hub_camera_health{station=\"north-gate\",camera=\"a\",state=\"moved\"} 1\n"),
        std::string("quillmor_hub_camera_health{station=\"north-gate\",camera=\"a\",state=\"ok\"} 0\n"),
        std::string("quillmor_hub_camera_health{station=\"quarry\",camera=\"pit\",state=\"ok\"} 1\n"),
        "quillmor_hub_oldest_unsent_timestamp_seconds{station=\"north-gate\"} " +
            std::to_string((now - 7200000) / 1000)})
    EXPECT_NE(metrics->body.find(want), std::string::npos) << want << "\n" << metrics->body;
  EXPECT_EQ(metrics->body.find("oldest_unsent_timestamp_seconds{station=\"quarry\"}"), std::string::npos)
      << "a station with nothing waiting has no oldest";
  EXPECT_EQ(metrics->body.find("camera_health{station=\"north-gate\",camera=\"b\""), std::string::npos)
      << "a camera whose health was never sent has none";
}

// Texts meant to break out of a query's quotes are only names that no
// station has: every value is bound.
TEST_F(Hub, InjectionTextsInEveryParameterStayValues) {
  const std::string conninfo = fresh();
  exec(conninfo, "INSERT INTO stations (station, last_heard) VALUES ('s1', now())");
  {
    pqxx::connection db(conninfo);
    pqxx::work t(db);
    crossing(t, "s1", 1, "a", "gate", true, "car", kEight);
    t.commit();
  }
  Served s(conninfo);
  const std::string range = "&from=2026-12-13T00:00:00Z&to=2026-12-14T00:00:00Z";
  for (const std::string& evil : {std::string("s1' OR '1'='1"), std::string("'; DROP TABLE stations; --"),
                                  std::string("s1\") OR 1=1 --"), std::string("%' OR station LIKE '%")}) {
    const std::string v = httplib::detail::encode_query_param(evil);
    EXPECT_EQ(s.getJson("/api/stations?station=" + v), json::array()) << evil;
    for (const char* key : {"station", "camera", "line"})
      EXPECT_EQ(s.getJson(std::string("/api/counts?") + key + "=" + v + range)["bins"], json::array())
          << key << " " << evil;
    const auto csv = s.client->Get(("/api/crossings.csv?station=s1&camera=" + v + range).c_str());
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->body, "utc,station,seq,camera,line,direction,class,speed_kmh,length_m,track,frame\n");
    const auto report = s.client->Get(("/report?station=" + v + "&camera=" + v + range).c_str());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->status, 404) << evil;
  }
  EXPECT_EQ(s.getJson("/api/stations").size(), 1u) << "the stations are all still there";
}

// Every crossing of a range that spans two months (two partitions), many
// pages long, with rows of one time split across pages, each once, in time
// order; a formula in a field is disarmed.
TEST_F(Hub, TheCsvHasEveryCrossingOfALongRangeOnce) {
  const std::string conninfo = fresh();
  const std::int64_t lastOfNovember = 1796083200000 - 3600000;  // 2026-11-30T23:00:00Z
  const int rows = 12345;
  {
    pqxx::connection db(conninfo);
    pqxx::work t(db);
    for (const std::string& utc : {runtime::utcText(lastOfNovember), runtime::utcText(lastOfNovember + 7200000)})
      t.exec_params("SELECT quillmor_month_partition($1::timestamptz)", utc);
    pqxx::stream_to stream(t, "crossings",
                           std::vector<std::string>{"station", "seq", "camera", "line", "direction", "class",
                                                    "utc", "frame", "track"});
    for (int i = 1; i <= rows; ++i)
      // Three crossings a millisecond-step: times repeat across page ends.
      stream << std::make_tuple(std::string("s1"), i, std::string("a"), std::string("gate"),
                                std::string(i % 2 ? "in" : "out"), std::string(i == 7 ? "=cmd" : "car"),
                                runtime::utcText(lastOfNovember + (i / 3) * 500), i, i);
    stream.complete();
    t.commit();
  }
  Served s(conninfo);
  const auto r = s.client->Get("/api/crossings.csv?station=s1&from=2026-11-30T00:00:00Z&to=2026-12-02T00:00:00Z");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const std::vector<std::string> lines = support::lines(r->body);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(rows) + 1);
  EXPECT_EQ(lines[0], "utc,station,seq,camera,line,direction,class,speed_kmh,length_m,track,frame");
  std::set<long long> seqs;
  std::string last;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::size_t c1 = line.find(','), c2 = line.find(',', c1 + 1), c3 = line.find(',', c2 + 1);
    seqs.insert(std::stoll(line.substr(c2 + 1, c3 - c2 - 1)));
    EXPECT_GE(line.substr(0, c1), last) << "in time order";
    last = line.substr(0, c1);
  }
  EXPECT_EQ(seqs.size(), static_cast<std::size_t>(rows)) << "each crossing once";
  EXPECT_NE(r->body.find(",'=cmd,"), std::string::npos) << "a formula is disarmed";
}

// Without a token the hub answers only as its own loopback name; with one,
// only a client that carries it, whatever the name.
TEST_F(Hub, AnswersItsOwnHostWithoutATokenAndOnlyTheTokenWithOne) {
  const std::string conninfo = fresh();
  Served open(conninfo);
  const std::string port = std::to_string(open.web.port());
  for (const auto& [host, status] : std::vector<std::pair<std::string, int>>{
           {"127.0.0.1:" + port, 200}, {"localhost:" + port, 200}, {"rebound.example:" + port, 421},
           {"127.0.0.1:" + std::to_string(open.web.port() + 1), 421}}) {
    const auto r = open.client->Get("/api/stations", {{"Host", host}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status) << host;
  }
  hub::HubSettings settings;
  settings.token = "hub-secret-token";
  Served guarded(conninfo, settings);
  const auto without = guarded.client->Get("/api/stations");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 401);
  const auto page = guarded.client->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 303) << "the page sends a person to the login form";
  const auto with = guarded.client->Get("/api/stations", {{"Host", "hub.example.org"},
                                                          {"Authorization", "Bearer hub-secret-token"}});
  ASSERT_TRUE(with);
  EXPECT_EQ(with->status, 200);
  const auto wrong = guarded.client->Get("/metrics", {{"Authorization", "Bearer hub-secret-tokem"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
}

// A database stopped under the hub: each request is told 503 in one line,
// and once it is back the hub answers again without a restart.
TEST_F(Hub, AStoppedDatabaseIsServiceUnavailableUntilItIsBack) {
  const std::string conninfo = fresh();
  exec(conninfo, "INSERT INTO stations (station, last_heard) VALUES ('s1', now())");
  Served s(conninfo);
  EXPECT_EQ(s.getJson("/api/stations").size(), 1u);
  ASSERT_TRUE(server().stop()) << server().error();
  for (const char* path : {"/api/stations", "/api/counts?station=s1", "/api/crossings.csv?station=s1",
                           "/metrics", "/report?station=s1&camera=a"}) {
    const auto r = s.client->Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 503) << path << ": " << r->body;
    EXPECT_EQ(r->body.find('\n'), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("the network's database (the test's database)"), std::string::npos) << r->body;
  }
  ASSERT_TRUE(server().start()) << server().error();
  EXPECT_TRUE(support::waitUntil([&] {
    const auto r = s.client->Get("/api/stations");
    return r && r->status == 200 && r->body.find("s1") != std::string::npos;
  })) << "the hub connects again by itself";
}

// A hub started on a database whose schema was not made yet says what to
// do, and answers once it is made.
TEST_F(Hub, ADatabaseWithoutTheSchemaIsToldToBeMade) {
  const std::string conninfo = fresh(false);
  Served s(conninfo);
  const auto r = s.client->Get("/api/stations");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "{\"error\":\"the network's database has no quillmor schema; run traffic_hub --init-db\"}");
  {
    pqxx::connection db(conninfo);
    ASSERT_EQ(network::initSchema(db), "");
  }
  EXPECT_EQ(s.getJson("/api/stations"), json::array());
}

// A report over a range in which the camera's lines changed says when and
// from which lines to which; a range within one version says nothing of it.
TEST_F(Hub, AReportOverALineChangeSaysSo) {
  const std::string conninfo = fresh();
  const std::int64_t change = kEight + 3600000;
  exec(conninfo,
       "INSERT INTO line_versions (station, camera, effective, lines) VALUES"
       " ('s1', 'a', $1::timestamptz, '[{\"name\": \"north\", \"x1\": 0, \"y1\": 100, \"x2\": 640, \"y2\": 100},"
       " {\"name\": \"south\", \"x1\": 0, \"y1\": 300, \"x2\": 640, \"y2\": 300}]'),"
       " ('s1', 'a', $2::timestamptz, '[{\"name\": \"north\", \"x1\": 0, \"y1\": 120, \"x2\": 640, \"y2\": 120},"
       " {\"name\": \"east\", \"x1\": 600, \"y1\": 0, \"x2\": 600, \"y2\": 360}]')",
       runtime::utcText(kEight - 86400000), runtime::utcText(change));
  {
    pqxx::connection db(conninfo);
    pqxx::work t(db);
    for (int i = 0; i < 6; ++i)
      crossing(t, "s1", i + 1, "a", i < 3 ? "south" : "east", i % 2 == 0, "car", kEight + i * 1200000, 30.0 + i);
    crossing(t, "s1", 7, "a", "north", true, "bus", kEight + 600000);
    t.commit();
  }
  Served s(conninfo);
  const auto over = s.client->Get("/report?station=s1&camera=a&from=2026-12-13T08:00:00Z&to=2026-12-13T10:00:00Z");
  ASSERT_TRUE(over);
  ASSERT_EQ(over->status, 200) << over->body;
  EXPECT_NE(over->body.find("<p class=\"warning\">The camera&#39;s counting lines changed during this period, at "
                            "2026-12-13T09:00:00.000Z: from north, south to north, east."),
            std::string::npos)
      << over->body.substr(0, 3000);
  EXPECT_NE(over->body.find("Chart.js v"), std::string::npos) << "self-contained";
  // The volumes per line: south 3 (2 in), east 3 (1 in), north 1.
  EXPECT_NE(over->body.find("<tr><td>south</td><td>2</td><td>1</td><td>3</td></tr>"), std::string::npos);
  EXPECT_NE(over->body.find("<tr><td>east</td><td>1</td><td>2</td><td>3</td></tr>"), std::string::npos);
  EXPECT_NE(over->body.find("<tr><td>north</td><td>1</td><td>0</td><td>1</td></tr>"), std::string::npos);

  // The camera flagged 08:15-08:30 as blocked: shaded, and no peak hour
  // without it in the first hour.
  exec(conninfo, "INSERT INTO camera_quality VALUES ('s1', 'a', $1::timestamptz, 900, 0.25, 'blocked', 3)",
       runtime::utcText(kEight + 900000));
  const auto flagged = s.client->Get("/report?station=s1&camera=a&from=2026-12-13T08:00:00Z&to=2026-12-13T10:00:00Z");
  ASSERT_TRUE(flagged);
  ASSERT_EQ(flagged->status, 200);
  EXPECT_NE(flagged->body.find("blocked, 25% ok"), std::string::npos);
  EXPECT_EQ(over->body.find("blocked, 25% ok"), std::string::npos);

  const auto within = s.client->Get("/report?station=s1&camera=a&from=2026-12-13T09:00:00Z&to=2026-12-13T10:00:00Z");
  ASSERT_TRUE(within);
  ASSERT_EQ(within->status, 200);
  EXPECT_EQ(within->body.find("class=\"warning\">The camera"), std::string::npos);
  EXPECT_NE(within->body.find("<tr><td>east</td><td>1</td><td>2</td><td>3</td></tr>"), std::string::npos);
}

// A station's crossings sent by the station's own sender (the network's
// SQL, not the test's): the hub's counts, from the 15-minute bins, and its
// CSV, from the crossings, each equal what the station counted, per camera,
// line and direction; the station is online with every row received; its
// lines changed while it ran, and the report over the change says so.
TEST_F(Hub, ShowsWhatAStationSentThroughItsSender) {
  const std::string conninfo = fresh();
  const std::string sqlite = support::scratchDir() + "/station.db";
  const std::int64_t now = nowMs();
  const std::int64_t first = now - 3 * 3600000;
  std::map<std::string, long long> truth;  // "camera line direction"
  {
    std::string error;
    auto writer = station::CrossingWriter::open(sqlite, error);
    ASSERT_TRUE(writer) << error;
    std::mt19937 random(7);
    const char* labels[] = {"", "car", "bus"};
    for (int i = 0; i < 3000; ++i) {
      station::CrossingRecord r;
      r.camera = random() % 3 ? "north" : "south";
      r.line = r.camera == "south" ? "kerb" : random() % 2 ? "main" : "side";
      r.in = random() % 2;
      r.label = labels[random() % 3];
      r.utcMs = first + i * 3000 + static_cast<std::int64_t>(random() % 2000);
      r.frame = i;
      r.track = i;
      if (random() % 2)
        r.speedKmh = 30 + (random() % 300) / 10.0;
      ++truth[r.camera + " " + r.line + " " + (r.in ? "in" : "out")];
      writer->add(r);
    }
    ASSERT_TRUE(writer->flush());
  }
  const auto lines = [](std::vector<std::string> names) {
    json all = json::array();
    int y = 100;
    for (const std::string& name : names)
      all.push_back({{"name", name}, {"x1", 0}, {"y1", y += 50}, {"x2", 640}, {"y2", y}});
    return all.dump();
  };
  std::mutex mutex;
  std::string northLines = lines({"main", "side"});
  const auto cameras = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return std::vector<network::CameraReport>{{"north", 52.51, 13.4, "counting", "{\"fps\":25}", northLines, "ok"},
                                              {"south", std::nullopt, std::nullopt, "reconnecting", "{}",
                                               lines({"kerb"}), "no signal"}};
  };
  network::SenderSettings settings;
  settings.station = "site-1";
  std::string error;
  settings.conninfo = network::connectionString(conninfo, "", error);
  settings.database = sqlite;
  settings.pollMs = 20;
  settings.reportMs = 100;
  std::atomic<std::int64_t> clock{now};
  settings.nowMs = [&] { return clock.load(); };
  {
    network::PgSender sender(settings, cameras, [](const std::string&) {});
    ASSERT_TRUE(sender.start(error)) << error;
    ASSERT_TRUE(support::waitUntil([&] { return sender.figures().confirmed == 3000; }));
    Served watch(conninfo);
    ASSERT_TRUE(support::waitUntil([&] { return watch.getJson("/api/stations")[0]["cameras"].size() == 2; }));
    // The lines of north change a minute later.
    clock += 60000;
    {
      std::lock_guard<std::mutex> lock(mutex);
      northLines = lines({"main", "east"});
    }
    ASSERT_TRUE(support::waitUntil([&] {
      pqxx::connection db(conninfo);
      pqxx::read_transaction t(db);
      return t.exec1("SELECT count(*) FROM line_versions WHERE camera = 'north'")[0].as<int>() == 2;
    }));
  }

  Served s(conninfo);
  const json stations = s.getJson("/api/stations");
  ASSERT_EQ(stations.size(), 1u) << stations;
  EXPECT_EQ(stations[0]["station"], "site-1");
  EXPECT_EQ(stations[0]["online"], true);
  EXPECT_EQ(stations[0]["rows_received"], 3000);
  EXPECT_EQ(stations[0]["cameras"][1]["state"], "reconnecting");

  const std::string range = "&from=" + std::to_string(first / 1000 - 60) + "&to=" + std::to_string(now / 1000 + 3600);
  std::map<std::string, long long> counted, listed;
  const json answer = s.getJson("/api/counts?station=site-1&interval=3600" + range);
  for (const json& b : answer["bins"])
    counted[b["camera"].get<std::string>() + " " + b["line"].get<std::string>() + " " +
            b["direction"].get<std::string>()] += b["count"].get<long long>();
  EXPECT_EQ(counted, truth) << answer.dump().substr(0, 500);
  const auto csv = s.client->Get(("/api/crossings.csv?station=site-1" + range).c_str());
  ASSERT_TRUE(csv);
  const std::vector<std::string> rows = support::lines(csv->body);
  ASSERT_EQ(rows.size(), 3001u);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    std::vector<std::string> f;
    std::size_t at = 0;
    for (std::size_t comma; (comma = rows[i].find(',', at)) != std::string::npos; at = comma + 1)
      f.push_back(rows[i].substr(at, comma - at));
    ++listed[f[3] + " " + f[4] + " " + f[5]];
  }
  EXPECT_EQ(listed, truth);

  const auto report = s.client->Get(("/report?station=site-1&camera=north" + range).c_str());
  ASSERT_TRUE(report);
  ASSERT_EQ(report->status, 200);
  EXPECT_NE(report->body.find("counting lines changed during this period, at " + runtime::utcText(now + 60000) +
                              ": from main, side to main, east."),
            std::string::npos);
}

} // namespace
