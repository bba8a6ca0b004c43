// A station in the network: counting a camera (the junction scene as a
// file), it sends every crossing of its database to a real PostgreSQL
// server once, with the 15-minute counts exact, reports the camera with its
// position, state and lines, and shows the sender's figures in /metrics.
#include "station.h"

#include "pg_schema.h"
#include "postgres_server.h"
#include "test_support.h"
#include "process.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <pqxx/pqxx>

#include <sstream>

namespace {

TEST(StationNetwork, SendsItsCrossingsAndReportsItsCamera) {
  support::PostgresServer server;
  // A server that fails to start stops the test here, with its own error text as the message.
  ASSERT_TRUE(server.ok()) << server.error();
  {
    // The schema goes in before the station starts, and the block closes this connection again; an
    // empty string from initSchema means it succeeded.
    pqxx::connection db(server.conninfo());
    ASSERT_EQ(network::initSchema(db), "");
  }
  const std::string dir = support::scratchDir();
  const auto truth =
      nlohmann::json::parse(support::readFile(support::samplePath("junction_turns.truth.json")));
  std::string lines;
  for (const auto& line : truth["lines"])
    lines += (lines.empty() ? "\"" : ", \"") + line.get<std::string>() + "\"";
  // A fixed start times the file's crossings from that instant, and the latitude and longitude set
  // here are checked later in the central cameras table.
  const std::string text = "[station]\ndata = \"" + dir + "/data\"\n\n[[camera]]\nname = \"junction\"\n"
                           "source = \"" + support::samplePath("junction_turns.avi") + "\"\n"
                           "start = \"2026-12-13T07:59:00Z\"\ndetector = \"motion\"\nlines = [" +
                           lines + "]\nlatitude = 48.1\nlongitude = 11.5\n"
                           "[network]\nstation = \"munich-3\"\npostgres = \"" + server.conninfo() + "\"\n";
  station::StationConfig config;
  std::vector<std::string> problems = station::parseStationConfig(text, dir + "/station.toml", config);
  // The message after << is read only when the assertion fails, so front() is called only on a
  // non-empty list.
  ASSERT_TRUE(problems.empty()) << problems.front();
  auto cameras = station::cameraOptions(config, problems);
  ASSERT_TRUE(problems.empty()) << problems.front();

  std::ostringstream log;
  station::Station site(config, std::move(cameras), log);
  std::string error;
  station::WebSettings web;
  // Port 0 has start pick a free port, which site.port() then gives back.
  web.port = 0;
  ASSERT_TRUE(site.start(error, web)) << error;
  ASSERT_TRUE(support::waitUntil([&] { return site.cameras()[0].state == "ended"; },
                                 support::Seconds(60)))
      << log.str();
  // The camera's own crossing figure is the expected total everywhere below.
  const long long counted = site.cameras()[0].crossings;
  ASSERT_GT(counted, 0);
  // Everything sent, as the metrics say.
  httplib::Client client("127.0.0.1", site.port());
  std::string metrics;
  ASSERT_TRUE(support::waitUntil([&] {
    const auto r = client.Get("/metrics");
    // A failed request leaves an empty body, so the wait just polls again.
    metrics = r ? r->body : "";
    // The trailing newline makes the match exact, so a count of 12 cannot match a line reading
    // 120.
    return metrics.find("quillmor_network_confirmed_seq{station=\"munich-3\"} " +
                        std::to_string(counted) + "\n") != std::string::npos;
  })) << metrics;
  EXPECT_NE(metrics.find("quillmor_network_unsent_rows{station=\"munich-3\"} 0\n"), std::string::npos);
  EXPECT_NE(metrics.find("quillmor_network_up{station=\"munich-3\"} 1\n"), std::string::npos);
  EXPECT_NE(metrics.find("quillmor_crossings_total{camera=\"junction\"} " + std::to_string(counted)),
            std::string::npos);  // the cameras' figures as before

  pqxx::connection db(server.adminConninfo());
  ASSERT_TRUE(support::waitUntil([&] {
    pqxx::read_transaction t(db);
    // The camera report reaches PostgreSQL apart from the crossings, so the ended state is polled
    // for.
    return t.exec1("SELECT count(*) FROM cameras WHERE state = 'ended'")[0].as<int>() == 1;
  })) << log.str();
  std::atomic<bool> stop{true};
  // The stop flag is already set, so run shuts the station down at once; exit status 0 and an
  // empty log mean nothing went wrong.
  EXPECT_EQ(site.run(stop), 0) << log.str();
  EXPECT_EQ(log.str(), "");

  // Each row of the station's database in PostgreSQL once, as it is there.
  auto reader = station::CrossingReader::open(dir + "/data/station.db", error);
  ASSERT_TRUE(reader) << error;
  std::vector<std::string> local;
  // Each local row becomes pipe-joined text in the same column order as the SELECT below, so both
  // sides compare as plain strings.
  ASSERT_TRUE(reader->crossings("", 0, INT64_MAX / 2, 0, [&](const station::CrossingRecord& r) {
    local.push_back(std::to_string(r.seq) + "|" + r.camera + "|" + r.line + "|" +
                    (r.in ? "in" : "out") + "|" + std::to_string(r.utcMs) + "|" +
                    std::to_string(r.frame) + "|" + std::to_string(r.track));
  }, error)) << error;
  std::sort(local.begin(), local.end());
  pqxx::read_transaction t(db);
  std::vector<std::string> central;
  for (const pqxx::row& r :
       t.exec("SELECT seq, camera, line, direction, (extract(epoch FROM utc) * 1000)::bigint, frame,"
              " track FROM crossings WHERE station = 'munich-3'")) {
    std::string joined;
    for (const pqxx::field& f : r)
      joined += (joined.empty() ? "" : "|") + std::string(f.c_str());
    central.push_back(joined);
  }
  // Both lists are sorted because neither side promises a row order.
  std::sort(central.begin(), central.end());
  EXPECT_EQ(central, local);
  // Together with the equality above, this shows every counted crossing arrived exactly once.
  EXPECT_EQ(local.size(), static_cast<std::size_t>(counted));
  // The counts per line and direction: the truth's, from the 15-minute bins.
  for (const auto& [line, totals] : truth["totals"].items())
    for (const char* direction : {"in", "out"})
      EXPECT_EQ(t.exec_params1("SELECT coalesce(sum(count), 0) FROM counts_15min WHERE station = "
                               "'munich-3' AND line = $1 AND direction = $2",
                               line, std::string(direction))[0]
                    .as<int>(),
                totals[direction].get<int>())
          << line << " " << direction;
  EXPECT_EQ(t.exec1("SELECT latitude || ',' || longitude || ',' || (status->>'crossings') FROM cameras "
                    "WHERE station = 'munich-3' AND camera = 'junction'")[0]
                .as<std::string>(),
            "48.1,11.5," + std::to_string(counted));
  // The lines it counted on, as one version.
  const pqxx::row version = t.exec1("SELECT count(*), min(lines::text) FROM line_versions");
  EXPECT_EQ(version[0].as<int>(), 1);
  const auto sent = nlohmann::json::parse(version[1].as<std::string>());
  ASSERT_EQ(sent.size(), truth["lines"].size());
}

} // namespace
