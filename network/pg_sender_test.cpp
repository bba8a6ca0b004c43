// The outbox sender against a real PostgreSQL server: every crossing of a
// station's database arrives exactly once, the 15-minute counts stay the
// exact sums of the crossings, through an outage of the server, a sender
// killed between PostgreSQL's commit and the move of its mark, two stations
// at once, a wrong password and a database of another schema.
#include "pg_sender.h"

#include "crossing_store.h"
#include "network_config.h"
#include "pg_schema.h"
#include "postgres_server.h"
#include "process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <pqxx/pqxx>

#include <atomic>
#include <csignal>
#include <mutex>
#include <random>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using network::CameraReport;
using network::PgSender;
using network::SenderSettings;
using station::CrossingRecord;

// 2026-11-30T23:00:00Z: the rows run into December, so a batch needs two
// months' partitions.
constexpr std::int64_t kStartMs = 1796079600000;

// `n` crossings of two cameras, their lines, directions and classes mixed,
// a row every 1.9 s or so, some with a speed.
std::vector<CrossingRecord> crossings(int n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<CrossingRecord> all;
  const char* labels[] = {"", "car", "bus", "bicycle"};
  std::int64_t t = kStartMs;
  for (int i = 0; i < n; ++i) {
    CrossingRecord r;
    r.camera = random() % 2 ? "north" : "south \"2\"";
    r.line = random() % 3 ? "main" : "side,lane";
    r.in = random() % 2;
    r.label = labels[random() % 4];
    t += 1000 + static_cast<std::int64_t>(random() % 1800);
    r.utcMs = t;
    r.frame = i * 3;
    r.track = static_cast<int>(random() % 500);
    if (random() % 3 == 0)
      r.speedKmh = 20 + (random() % 600) / 10.0;
    if (random() % 4 == 0)
      r.lengthM = 4.5;
    all.push_back(r);
  }
  return all;
}

// Writes `rows` into the station database at `path` as the station does.
void store(const std::string& path, const std::vector<CrossingRecord>& rows) {
  std::string error;
  auto writer = station::CrossingWriter::open(path, error);
  ASSERT_TRUE(writer) << error;
  for (const CrossingRecord& r : rows)
    writer->add(r);
  ASSERT_TRUE(writer->flush());
}

// Notices the sender says, kept for the test to read.
struct Notices {
  std::mutex mutex;
  std::vector<std::string> lines;
  PgSender::Notice sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(line);
    };
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
};

class PgSenderTest : public support::PostgresTest {
protected:
  void SetUp() override {
    support::PostgresTest::SetUp();
    if (HasFatalFailure())
      return;
    pqxx::connection db(server().conninfo(database_));
    ASSERT_EQ(network::initSchema(db), "");
  }

  SenderSettings settings(const std::string& station, const std::string& sqlite) const {
    SenderSettings s;
    s.station = station;
    s.latitude = 52.5;
    std::string error;
    s.conninfo = network::connectionString(server().conninfo(database_), "", error);
    s.database = sqlite;
    s.batchRows = 1000;
    s.pollMs = 20;
    s.reportMs = 100;
    s.firstRetryMs = 50;
    s.lastRetryMs = 400;
    return s;
  }

  // The whole answer of `sql` on the test database, each row's fields
  // joined, as the superuser sees it.
  std::vector<std::string> query(const std::string& sql) const {
    pqxx::connection db(server().adminConninfo(database_));
    pqxx::read_transaction t(db);
    std::vector<std::string> rows;
    for (const pqxx::row& row : t.exec(sql)) {
      std::string joined;
      for (const pqxx::field& f : row)
        joined += (joined.empty() ? "" : "|") + std::string(f.is_null() ? "NULL" : f.c_str());
      rows.push_back(joined);
    }
    return rows;
  }
  std::string one(const std::string& sql) const {
    const auto rows = query(sql);
    return rows.size() == 1 ? rows[0] : "(" + std::to_string(rows.size()) + " rows)";
  }

  // Everything the station `station` sent arrived once, matching the
  // station's database row by row, and the 15-minute counts are exactly
  // the crossings' sums.
  void expectExact(const std::string& station, const std::vector<CrossingRecord>& rows) {
    const std::string where = " WHERE station = '" + station + "'";
    EXPECT_EQ(one("SELECT count(*), count(DISTINCT seq), min(seq), max(seq) FROM crossings" + where),
              std::to_string(rows.size()) + "|" + std::to_string(rows.size()) + "|1|" +
                  std::to_string(rows.size()));
    EXPECT_EQ(one("SELECT rows_received, unsent, oldest_unsent FROM stations" + where),
              std::to_string(rows.size()) + "|0|NULL");
    // Row by row as stored (seq is the row's number in the station's file).
    std::size_t checked = 0;
    pqxx::connection db(server().adminConninfo(database_));
    pqxx::read_transaction t(db);
    for (const pqxx::row& r :
         t.exec("SELECT seq, camera, line, direction, class, (extract(epoch FROM utc) * 1000)::bigint,"
                " frame, track, speed_kmh, length_m FROM crossings" + where + " ORDER BY seq")) {
      const CrossingRecord& want = rows.at(r[0].as<std::size_t>() - 1);
      EXPECT_EQ(r[1].as<std::string>(), want.camera);
      EXPECT_EQ(r[2].as<std::string>(), want.line);
      EXPECT_EQ(r[3].as<std::string>(), want.in ? "in" : "out");
      EXPECT_EQ(r[4].as<std::string>(), want.label);
      EXPECT_EQ(r[5].as<std::int64_t>(), want.utcMs);
      EXPECT_EQ(r[6].as<long long>(), want.frame);
      EXPECT_EQ(r[7].as<int>(), want.track);
      EXPECT_EQ(r[8].is_null(), !want.speedKmh);
      if (want.speedKmh && !r[8].is_null()) {
        EXPECT_DOUBLE_EQ(r[8].as<double>(), *want.speedKmh);
      }
      EXPECT_EQ(r[9].is_null(), !want.lengthM);
      ++checked;
    }
    EXPECT_EQ(checked, rows.size());
    // The counts against a GROUP BY of the crossings, both ways.
    const std::string grouped =
        "SELECT station, camera, line, direction, class, date_bin('15 minutes', utc, "
        "timestamptz 'epoch') AS bin, count(*) AS count, count(speed_kmh) AS speeds, "
        "round(coalesce(sum(speed_kmh), 0)::numeric, 6) AS speed_sum FROM crossings" + where +
        " GROUP BY 1, 2, 3, 4, 5, 6";
    const std::string kept = "SELECT station, camera, line, direction, class, bin, count, speeds, "
                             "round(speed_sum::numeric, 6) FROM counts_15min" + where;
    EXPECT_EQ(query("(" + grouped + ") EXCEPT (" + kept + ")").size(), 0u);
    EXPECT_EQ(query("(" + kept + ") EXCEPT (" + grouped + ")").size(), 0u);
    EXPECT_EQ(one("SELECT sum(count) FROM counts_15min" + where), std::to_string(rows.size()));
  }

};

std::string linesJson(const std::string& name, int y) {
  return "[{\"name\":\"" + name + "\",\"x1\":0,\"y1\":" + std::to_string(y) +
         ",\"x2\":640,\"y2\":" + std::to_string(y) + "}]";
}

TEST_F(PgSenderTest, SendsEveryRowOnceWithExactCountsReportsAndLineVersions) {
  const std::string sqlite = support::scratchDir() + "/station.db";
  const auto rows = crossings(2500, 1);
  store(sqlite, rows);

  std::mutex linesMutex;
  std::string northLines = linesJson("main", 200);
  std::atomic<std::int64_t> clock{kStartMs + 86400000};
  const auto cameras = [&] {
    std::lock_guard<std::mutex> lock(linesMutex);
    return std::vector<CameraReport>{
        {"north", 52.51, 13.4, "counting", "{\"fps\":25}", northLines, "dark"},
        {"south \"2\"", std::nullopt, std::nullopt, "reconnecting", "{}", "", ""}};
  };
  Notices notices;
  SenderSettings s = settings("site-1", sqlite);
  s.nowMs = [&] { return clock.load(); };
  {
    PgSender sender(s, cameras, notices.sink());
    std::string error;
    ASSERT_TRUE(sender.start(error)) << error;
    ASSERT_TRUE(support::waitUntil([&] { return sender.figures().confirmed == 2500; }));
    ASSERT_TRUE(support::waitUntil([&] { return one("SELECT count(*) FROM cameras") == "2"; }));
    // The station's report follows the batches it sent on its own beat.
    ASSERT_TRUE(support::waitUntil([&] { return one("SELECT status->>'unsent' FROM stations") == "0"; }));
    const network::SenderFigures f = sender.figures();
    EXPECT_EQ(f.unsent, 0);
    EXPECT_EQ(f.sent, 2500);
    EXPECT_TRUE(f.connected);
    // A change of the lines while it runs: a version of its own.
    clock += 60000;
    {
      std::lock_guard<std::mutex> lock(linesMutex);
      northLines = linesJson("main", 250);
    }
    ASSERT_TRUE(support::waitUntil(
        [&] { return one("SELECT count(*) FROM line_versions") == "2"; }));
  }
  expectExact("site-1", rows);
  EXPECT_EQ(query("SELECT camera, latitude, longitude, state, health, status->>'fps' FROM cameras ORDER BY 1"),
            (std::vector<std::string>{"north|52.51|13.4|counting|dark|25",
                                      "south \"2\"|NULL|NULL|reconnecting||NULL"}));
  EXPECT_EQ(one("SELECT latitude, longitude, status->>'unsent' FROM stations"), "52.5|NULL|0");
  EXPECT_EQ(query("SELECT camera, (extract(epoch FROM effective) * 1000)::bigint, lines->0->>'y1' "
                  "FROM line_versions ORDER BY effective"),
            (std::vector<std::string>{"north|" + std::to_string(kStartMs + 86400000) + "|200",
                                      "north|" + std::to_string(kStartMs + 86460000) + "|250"}));
  // Started again with the same lines and nothing new: nothing added.
  {
    const std::string heard = one("SELECT last_heard FROM stations");
    clock += 60000;
    PgSender again(s, cameras, notices.sink());
    std::string error;
    ASSERT_TRUE(again.start(error)) << error;
    EXPECT_EQ(again.figures().confirmed, 2500);  // the mark survived
    ASSERT_TRUE(support::waitUntil([&] { return one("SELECT last_heard FROM stations") != heard; }));
  }
  EXPECT_EQ(one("SELECT count(*) FROM line_versions"), "2");
  expectExact("site-1", rows);
  EXPECT_EQ(notices.all(), std::vector<std::string>{});
}

TEST_F(PgSenderTest, AnOutageLosesNothingAndDoublesNothing) {
  const std::string sqlite = support::scratchDir() + "/station.db";
  const auto rows = crossings(3000, 2);
  Notices notices;
  std::string error;
  auto writer = station::CrossingWriter::open(sqlite, error);
  ASSERT_TRUE(writer) << error;
  PgSender sender(settings("site-1", sqlite), {}, notices.sink());
  for (int i = 0; i < 1000; ++i)
    writer->add(rows[i]);
  ASSERT_TRUE(writer->flush());
  ASSERT_TRUE(sender.start(error)) << error;
  ASSERT_TRUE(support::waitUntil([&] { return sender.figures().confirmed == 1000; }));

  // Rows go on arriving while the server is down; the sender says so once.
  ASSERT_TRUE(server().stop()) << server().error();
  for (int i = 1000; i < 2500; ++i) {
    writer->add(rows[i]);
    if (i % 100 == 0)
      writer->flush();
  }
  ASSERT_TRUE(writer->flush());
  ASSERT_TRUE(support::waitUntil([&] { return !sender.figures().connected; }));
  ASSERT_TRUE(support::waitUntil([&] { return sender.figures().unsent == 1500; }));
  EXPECT_EQ(sender.figures().oldestUnsentMs, rows[1000].utcMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // several tries
  ASSERT_TRUE(server().start()) << server().error();
  for (int i = 2500; i < 3000; ++i)
    writer->add(rows[i]);
  ASSERT_TRUE(writer->flush());
  ASSERT_TRUE(support::waitUntil([&] { return sender.figures().confirmed == 3000; }));
  expectExact("site-1", rows);
  const auto said = notices.all();
  ASSERT_EQ(said.size(), 2u) << (said.empty() ? "" : said[0]);
  EXPECT_EQ(said[0].rfind("network: PostgreSQL (host 127.0.0.1 port " +
                              std::to_string(server().port()) + " database " + database_ + "): ",
                          0),
            0u)
      << said[0];
  EXPECT_NE(said[0].find("the crossings wait on the station's disk"), std::string::npos) << said[0];
  EXPECT_EQ(said[1].rfind("network: PostgreSQL (host 127.0.0.1 port " +
                              std::to_string(server().port()) + " database " + database_ +
                              ") takes the crossings again",
                          0),
            0u)
      << said[1];
}

TEST_F(PgSenderTest, ASenderKilledBetweenCommitAndMarkSendsAgainAndDoublesNothing) {
  const std::string sqlite = support::scratchDir() + "/station.db";
  const auto rows = crossings(3500, 3);
  store(sqlite, rows);
  // Killed (SIGKILL, in a child of its own) right after PostgreSQL
  // committed the batch ending at a row, before its mark moved from the
  // batch before.
  const struct {
    long long killAt, markBefore;
  } kills[] = {{1000, 0}, {2000, 1000}, {3500, 3000}};
  for (const auto [killAt, markBefore] : kills) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SenderSettings s = settings("site-1", sqlite);
      s.afterCommit = [killAt](long long last) {
        if (last == killAt)
          ::raise(SIGKILL);
      };
      PgSender sender(s, {}, {});
      std::string error;
      if (!sender.start(error))
        ::_exit(3);
      support::waitUntil([&] { return sender.figures().confirmed >= killAt; });
      ::_exit(4);  // not killed: the test fails below
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "at " << killAt;
    // PostgreSQL has the batch; the station's mark does not say so.
    EXPECT_EQ(one("SELECT max(seq) FROM crossings"), std::to_string(killAt));
    PgSender look(settings("site-1", sqlite), {}, {});
    std::string error;
    ASSERT_TRUE(look.start(error)) << error;
    EXPECT_EQ(look.figures().confirmed, markBefore);
    if (killAt == 3500) {
      ASSERT_TRUE(support::waitUntil([&] { return look.figures().confirmed == 3500; }));
    }
  }
  expectExact("site-1", rows);
}

TEST_F(PgSenderTest, TwoStationsIntoOneDatabase) {
  const std::string a = support::scratchDir() + "/a.db", b = support::scratchDir() + "/b.db";
  const auto rowsA = crossings(2200, 4), rowsB = crossings(1700, 5);
  store(a, rowsA);
  store(b, rowsB);
  PgSender first(settings("site-a", a), {}, {}), second(settings("site-b", b), {}, {});
  std::string error;
  ASSERT_TRUE(first.start(error)) << error;
  ASSERT_TRUE(second.start(error)) << error;
  ASSERT_TRUE(support::waitUntil([&] {
    return first.figures().confirmed == 2200 && second.figures().confirmed == 1700;
  }));
  expectExact("site-a", rowsA);
  expectExact("site-b", rowsB);
}

TEST_F(PgSenderTest, AnotherSchemaIsRefusedInOneLineUntilTheDatabaseIsUpgraded) {
  const std::string sqlite = support::scratchDir() + "/station.db";
  const auto rows = crossings(100, 6);
  store(sqlite, rows);
  pqxx::connection admin(server().adminConninfo(database_));
  pqxx::nontransaction(admin).exec("UPDATE quillmor_schema SET version = 7");
  Notices notices;
  SenderSettings s = settings("site-1", sqlite);
  s.lastRetryMs = 100;  // looked at again often, for the test
  PgSender sender(s, {}, notices.sink());
  std::string error;
  ASSERT_TRUE(sender.start(error)) << error;
  ASSERT_TRUE(support::waitUntil([&] { return !notices.all().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // several looks, one line
  EXPECT_EQ(notices.all(),
            std::vector<std::string>{
                "network: PostgreSQL (host 127.0.0.1 port " + std::to_string(server().port()) +
                " database " + database_ +
                "): the database has schema version 7; this build knows 2; nothing is sent until "
                "it has the schema this build knows (counting goes on, the crossings wait on the "
                "station's disk)"});
  EXPECT_EQ(one("SELECT count(*) FROM crossings"), "0");
  EXPECT_EQ(sender.figures().unsent, 100);
  pqxx::nontransaction(admin).exec("UPDATE quillmor_schema SET version = " +
                                   std::to_string(network::kSchemaVersion));
  ASSERT_TRUE(support::waitUntil([&] { return sender.figures().confirmed == 100; }));
  expectExact("site-1", rows);
}

// Each camera's view quality per bin goes with the crossings. A database
// of the first schema version, which has no room for it, takes the
// crossings all the same; once upgraded it gets every bin, and a bin the
// station adds to later is sent again and replaces itself.
TEST_F(PgSenderTest, ViewQualityBinsAreSentOnceTheSchemaHasThemAndABinAddedToReplacesItself) {
  const std::string sqlite = support::scratchDir() + "/station.db";
  const auto rows = crossings(50, 7);
  store(sqlite, rows);
  pqxx::connection admin(server().adminConninfo(database_));
  pqxx::nontransaction(admin).exec("DROP TABLE camera_quality; UPDATE quillmor_schema SET version = 1");
  const std::int64_t bin = kStartMs / station::kQualityBinMs * station::kQualityBinMs;
  std::string error;
  auto writer = station::CrossingWriter::open(sqlite, error);
  ASSERT_TRUE(writer) << error;
  writer->addQuality({"north", bin, 900, 1, "", 0});
  writer->addQuality({"north", bin + station::kQualityBinMs, 600, 0.5, "blocked", 3});
  ASSERT_TRUE(writer->flush());

  Notices notices;
  PgSender sender(settings("site-1", sqlite), {}, notices.sink());
  ASSERT_TRUE(sender.start(error)) << error;
  ASSERT_TRUE(support::waitUntil([&] { return sender.figures().confirmed == 50; }));
  expectExact("site-1", rows);

  {
    pqxx::connection db(server().conninfo(database_));
    ASSERT_EQ(network::initSchema(db), "");
  }
  const std::string sent = "SELECT camera, extract(epoch FROM bin)::bigint * 1000 - " + std::to_string(bin) +
                           ", seconds, round(ok_share::numeric, 3), state, severity FROM camera_quality "
                           "WHERE station = 'site-1' ORDER BY bin";
  ASSERT_TRUE(support::waitUntil([&] { return query(sent).size() == 2; })) << one("SELECT count(*) FROM camera_quality");
  EXPECT_EQ(query(sent), (std::vector<std::string>{"north|0|900|1.000||0", "north|900000|600|0.500|blocked|3"}));

  // 300 s more of the second bin, dark throughout: a third of 900 s ok.
  writer->addQuality({"north", bin + station::kQualityBinMs, 300, 0, "dark", 1});
  ASSERT_TRUE(writer->flush());
  ASSERT_TRUE(support::waitUntil([&] { return query(sent).back() == "north|900000|900|0.333|blocked|3"; }))
      << query(sent).back();
  EXPECT_EQ(query(sent).size(), 2u);
  EXPECT_EQ(notices.all(), std::vector<std::string>{});
}

TEST_F(PgSenderTest, AWrongPasswordIsSaidOnceAndNeverShown) {
  support::PostgresServer guarded("right horse battery");
  ASSERT_TRUE(guarded.ok()) << guarded.error();
  {
    // The schema made by another role, as a hub may make it: the station's
    // role may write the rows and make a month's partition, nothing more.
    pqxx::connection db(guarded.adminConninfo());
    ASSERT_EQ(network::initSchema(db), "");
    pqxx::nontransaction(db).exec("GRANT SELECT, INSERT, UPDATE ON ALL TABLES IN SCHEMA public "
                                  "TO quillmor");
  }
  const std::string sqlite = support::scratchDir() + "/station.db";
  const auto rows = crossings(50, 7);
  store(sqlite, rows);
  const std::string passfile = support::scratchDir() + "/pg.pass";
  const auto writePassword = [&](const std::string& password) {
    support::writeFile(passfile, "127.0.0.1:" + std::to_string(guarded.port()) +
                                     ":quillmor:quillmor:" + password + "\n");
    ::chmod(passfile.c_str(), 0600);
  };
  writePassword("wrong staple");
  SenderSettings s = settings("site-1", sqlite);
  std::string error;
  s.conninfo = network::connectionString(guarded.conninfo(), passfile, error);
  Notices notices;
  PgSender sender(s, {}, notices.sink());
  ASSERT_TRUE(sender.start(error)) << error;
  ASSERT_TRUE(support::waitUntil([&] { return !notices.all().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // tried again, said once
  writePassword("right horse battery");
  ASSERT_TRUE(support::waitUntil([&] { return sender.figures().confirmed == 50; }));
  const auto said = notices.all();
  ASSERT_EQ(said.size(), 2u);
  EXPECT_NE(said[0].find("password authentication failed for user \"quillmor\""), std::string::npos)
      << said[0];
  for (const std::string& line : said) {
    EXPECT_EQ(line.find("horse"), std::string::npos) << line;
    EXPECT_EQ(line.find("staple"), std::string::npos) << line;
  }
}

} // namespace
