// The central database's schema against a real PostgreSQL server: made
// once however often it is asked for, refused in one line when it is
// another build's, and a month's partition made once when asked twice or by
// two at once.
#include "pg_schema.h"

#include "postgres_server.h"

#include <gtest/gtest.h>

#include <pqxx/pqxx>

#include <thread>

namespace {

// A database of its own for each case.
class PgSchema : public support::PostgresTest {
protected:
  std::string fresh() const { return server().conninfo(database_); }
};

TEST_F(PgSchema, MadeOnceAndCheckedAsKnown) {
  pqxx::connection db(fresh());
  EXPECT_EQ(network::checkSchema(db),
            "the database has no quillmor schema; run traffic_hub --init-db");
  EXPECT_EQ(network::initSchema(db), "");
  EXPECT_EQ(network::initSchema(db), "");  // again: harmless
  EXPECT_EQ(network::checkSchema(db), "");
  pqxx::work t(db);
  EXPECT_EQ(t.exec1("SELECT count(*) FROM quillmor_schema")[0].as<int>(), 1);
  EXPECT_EQ(t.exec1("SELECT version FROM quillmor_schema")[0].as<int>(), network::kSchemaVersion);
  for (const char* table : {"stations", "cameras", "crossings", "counts_15min", "line_versions", "camera_quality"})
    EXPECT_FALSE(t.exec1(std::string("SELECT to_regclass('") + table + "') IS NULL")[0].as<bool>())
        << table;
}

// A database made by the first version's build, with a station's rows in
// it: upgraded in place, every row kept; until then the hub's check asks
// for the upgrade while a station's accepts it (and knows it is version 1),
// and once upgraded the first version's statements still work on it.
TEST_F(PgSchema, AVersionOneDatabaseIsUpgradedKeepingEveryRow) {
  pqxx::connection db(fresh());
  ASSERT_EQ(network::initSchema(db, 1), "");
  const auto one = [&](const std::string& sql) {
    pqxx::work t(db);
    const pqxx::row row = t.exec1(sql);
    t.commit();
    return row[0].is_null() ? std::string("NULL") : row[0].as<std::string>();
  };
  // What a station of the first version sends: a report, a month, a row.
  const std::string firstVersionRows =
      "INSERT INTO stations (station, last_heard) VALUES ('old-1', now()) ON CONFLICT DO NOTHING;"
      "INSERT INTO cameras (station, camera, state) VALUES ('old-1', 'north', 'counting') "
      "  ON CONFLICT DO NOTHING;"
      "SELECT quillmor_month_partition('2026-12-13T08:00:00Z');"
      "INSERT INTO crossings (station, seq, camera, line, direction, utc, frame, track) "
      "  VALUES ('old-1', 1, 'north', 'main', 'in', '2026-12-13T08:00:00Z', 10, 1) ON CONFLICT DO NOTHING;"
      "INSERT INTO counts_15min VALUES ('old-1', 'north', 'main', 'in', '', '2026-12-13T08:00:00Z', 1) "
      "  ON CONFLICT DO NOTHING";
  {
    pqxx::work t(db);
    t.exec(firstVersionRows);
    t.commit();
  }
  EXPECT_EQ(one("SELECT to_regclass('camera_quality') IS NULL"), "t");
  EXPECT_EQ(network::checkSchema(db),
            "the database has schema version 1; this build knows 2; run traffic_hub --init-db to upgrade it");
  int version = 0;
  EXPECT_EQ(network::checkSchema(db, network::kOldestSendable, version), "");
  EXPECT_EQ(version, 1);

  EXPECT_EQ(network::initSchema(db), "");
  EXPECT_EQ(network::checkSchema(db), "");
  EXPECT_EQ(network::checkSchema(db, network::kOldestSendable, version), "");
  EXPECT_EQ(version, 2);
  EXPECT_EQ(one("SELECT version FROM quillmor_schema"), "2");
  EXPECT_EQ(one("SELECT count(*) FROM camera_quality"), "0");
  EXPECT_EQ(one("SELECT (SELECT count(*) FROM stations) || '/' || (SELECT count(*) FROM cameras) || '/' || "
                "(SELECT count(*) FROM crossings) || '/' || (SELECT sum(count) FROM counts_15min)"),
            "1/1/1/1");
  {
    pqxx::work t(db);
    t.exec(firstVersionRows);  // harmless again, and refused nothing
    t.exec("INSERT INTO crossings (station, seq, camera, line, direction, utc, frame, track) "
           "VALUES ('old-1', 2, 'north', 'main', 'out', '2026-12-13T08:01:00Z', 20, 2)");
    t.commit();
  }
  EXPECT_EQ(one("SELECT count(*) FROM crossings"), "2");
  EXPECT_EQ(network::initSchema(db), "");  // again: harmless
  EXPECT_EQ(one("SELECT count(*) FROM quillmor_schema"), "1");
}

TEST_F(PgSchema, TwoMakingItAtOnceMakeItOnce) {
  const std::string conninfo = fresh();
  std::string said[2];
  std::thread other([&] {
    pqxx::connection db(conninfo);
    said[1] = network::initSchema(db);
  });
  pqxx::connection db(conninfo);
  said[0] = network::initSchema(db);
  other.join();
  EXPECT_EQ(said[0], "");
  EXPECT_EQ(said[1], "");
  pqxx::work t(db);
  EXPECT_EQ(t.exec1("SELECT count(*) FROM quillmor_schema")[0].as<int>(), 1);
}

TEST_F(PgSchema, AnotherBuildsSchemaIsRefusedInOneLine) {
  pqxx::connection db(fresh());
  ASSERT_EQ(network::initSchema(db), "");
  {
    pqxx::work t(db);
    t.exec("UPDATE quillmor_schema SET version = 7");
    t.commit();
  }
  EXPECT_EQ(network::checkSchema(db), "the database has schema version 7; this build knows 2");
  EXPECT_EQ(network::initSchema(db), "the database has schema version 7; this build knows 2");
  int version = 0;
  EXPECT_EQ(network::checkSchema(db, network::kOldestSendable, version),
            "the database has schema version 7; this build knows 2");
  {
    pqxx::work t(db);
    t.exec("INSERT INTO quillmor_schema VALUES (1)");
    t.commit();
  }
  EXPECT_EQ(network::checkSchema(db),
            "the database's quillmor_schema table does not hold exactly one version");
}

TEST_F(PgSchema, AMonthsPartitionIsMadeOnceHoweverOftenAskedFor) {
  const std::string conninfo = fresh();
  pqxx::connection db(conninfo);
  ASSERT_EQ(network::initSchema(db), "");
  // 2026-12-13T08:00:00Z, and the last millisecond of November.
  const std::int64_t december = 1797148800000, november = 1796083199999;
  EXPECT_EQ(network::monthPartition(december), "crossings_2026_12");
  EXPECT_EQ(network::monthPartition(november), "crossings_2026_11");
  EXPECT_EQ(network::monthPartition(-1), "crossings_1969_12");
  // Two at once, each in a transaction of its own, then again.
  std::string made[2];
  std::thread other([&] {
    pqxx::connection second(conninfo);
    pqxx::work t(second);
    made[1] = t.exec1("SELECT quillmor_month_partition('2026-12-13T08:00:00Z')")[0].as<std::string>();
    t.commit();
  });
  {
    pqxx::work t(db);
    made[0] = t.exec1("SELECT quillmor_month_partition('2026-12-31T23:59:59.999Z')")[0].as<std::string>();
    t.commit();
  }
  other.join();
  EXPECT_EQ(made[0], "crossings_2026_12");
  EXPECT_EQ(made[1], "crossings_2026_12");
  pqxx::work t(db);
  EXPECT_EQ(t.exec1("SELECT quillmor_month_partition('2026-12-01T00:00:00Z')")[0].as<std::string>(),
            "crossings_2026_12");
  EXPECT_EQ(t.exec1("SELECT quillmor_month_partition('2026-11-30T23:59:59.999Z')")[0].as<std::string>(),
            "crossings_2026_11");
  // Each month's rows go to its own partition, its bounds exact.
  t.exec("INSERT INTO crossings (station, seq, camera, line, direction, utc, frame, track) VALUES "
         "('s', 1, 'c', 'l', 'in', '2026-12-01T00:00:00Z', 1, 1), "
         "('s', 2, 'c', 'l', 'in', '2026-11-30T23:59:59.999Z', 1, 1)");
  EXPECT_EQ(t.exec1("SELECT count(*) FROM crossings_2026_12")[0].as<int>(), 1);
  EXPECT_EQ(t.exec1("SELECT count(*) FROM crossings_2026_11")[0].as<int>(), 1);
  EXPECT_EQ(t.exec1("SELECT count(*) FROM pg_inherits WHERE inhparent = 'crossings'::regclass")[0]
                .as<int>(),
            2);
  t.commit();
  // A month detached (to cheaper storage) is not taken for a partition:
  // asking for it again says why a row of that month cannot go in.
  pqxx::nontransaction(db).exec("ALTER TABLE crossings DETACH PARTITION crossings_2026_11");
  pqxx::work again(db);
  try {
    again.exec("SELECT quillmor_month_partition('2026-11-15T00:00:00Z')");
    ADD_FAILURE() << "a detached month was taken for a partition";
  } catch (const pqxx::sql_error& e) {
    EXPECT_EQ(network::pgMessage(e.what()), "relation \"crossings_2026_11\" already exists");
  }
}

} // namespace
