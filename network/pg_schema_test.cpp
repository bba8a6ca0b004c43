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
  for (const char* table : {"stations", "cameras", "crossings", "counts_15min", "line_versions"})
    EXPECT_FALSE(t.exec1(std::string("SELECT to_regclass('") + table + "') IS NULL")[0].as<bool>())
        << table;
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
  EXPECT_EQ(network::checkSchema(db), "the database has schema version 7; this build knows 1");
  EXPECT_EQ(network::initSchema(db), "the database has schema version 7; this build knows 1");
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
