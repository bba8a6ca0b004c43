// The central database's schema (see pg_schema.h). Each version's tables
// are made by one transaction under an advisory lock, so two hubs started
// at once make them once, and the version row is written with them: a
// database has a version exactly when it has that version's tables.
#include "pg_schema.h"

#include <pqxx/transaction>

#include <cstdio>
#include <ctime>

namespace network {
namespace {

// Taken by every change of the schema (and by the month partition
// function, to make a partition once when several batches need it at once).
const char* const kSchemaLock = "SELECT pg_advisory_xact_lock(hashtext('quillmor_schema'))";

// Version 1. A crossing's partition key is its time, so the unique key that
// makes a resent row harmless carries the time too (a resent row carries
// the same time as the first).
const char* const kVersion1 = R"sql(
CREATE TABLE quillmor_schema (version integer NOT NULL);
CREATE TABLE stations (
  station       text PRIMARY KEY,
  latitude      double precision,
  longitude     double precision,
  last_heard    timestamptz,
  oldest_unsent timestamptz,
  unsent        bigint NOT NULL DEFAULT 0,
  rows_received bigint NOT NULL DEFAULT 0,
  status        jsonb NOT NULL DEFAULT '{}'
);
CREATE TABLE cameras (
  station    text NOT NULL REFERENCES stations ON DELETE CASCADE,
  camera     text NOT NULL,
  latitude   double precision,
  longitude  double precision,
  state      text NOT NULL DEFAULT '',
  health     text NOT NULL DEFAULT '',
  last_heard timestamptz,
  status     jsonb NOT NULL DEFAULT '{}',
  PRIMARY KEY (station, camera)
);
CREATE TABLE crossings (
  station   text NOT NULL,
  seq       bigint NOT NULL,
  camera    text NOT NULL,
  line      text NOT NULL,
  direction text NOT NULL CHECK (direction IN ('in', 'out')),
  class     text NOT NULL DEFAULT '',
  utc       timestamptz NOT NULL,
  frame     bigint NOT NULL,
  track     integer NOT NULL,
  speed_kmh double precision,
  length_m  double precision,
  UNIQUE (station, seq, utc)
) PARTITION BY RANGE (utc);
CREATE INDEX ON crossings (station, camera, utc);
CREATE TABLE counts_15min (
  station   text NOT NULL,
  camera    text NOT NULL,
  line      text NOT NULL,
  direction text NOT NULL,
  class     text NOT NULL,
  bin       timestamptz NOT NULL,
  count     bigint NOT NULL,
  speeds    bigint NOT NULL DEFAULT 0,
  speed_sum double precision NOT NULL DEFAULT 0,
  PRIMARY KEY (station, camera, line, direction, class, bin)
);
CREATE TABLE line_versions (
  station   text NOT NULL,
  camera    text NOT NULL,
  effective timestamptz NOT NULL,
  lines     jsonb NOT NULL,
  PRIMARY KEY (station, camera, effective)
);
INSERT INTO quillmor_schema (version) VALUES (1);
)sql";

// Version 2: each camera's view per 15-minute bin as its station saw it:
// the seconds of the bin it saw, the share of those its view was ok, and
// the worst state ('' when ok) with its rank (0 ok, rising with severity).
// A station sends a bin again when it adds to it; the row is replaced.
const char* const kVersion2 = R"sql(
CREATE TABLE camera_quality (
  station  text NOT NULL,
  camera   text NOT NULL,
  bin      timestamptz NOT NULL,
  seconds  double precision NOT NULL,
  ok_share double precision NOT NULL,
  state    text NOT NULL DEFAULT '',
  severity integer NOT NULL DEFAULT 0,
  PRIMARY KEY (station, camera, bin)
);
UPDATE quillmor_schema SET version = 2;
)sql";

// One partition per calendar month (UTC), made when a batch first needs
// it. The first look needs no lock; under the lock a second look makes two
// callers at once make it once (the second finds it made when the first
// commits). The looks read the catalog as a query does, with the
// statement's snapshot, so they see what another session committed a
// moment ago. A month detached from the crossings (to cheaper storage)
// keeps its table and name and is no partition: asking for it again is
// refused by that name, rather than its rows for the lack of a partition.
// It runs as the schema's owner: a station's role need not own the
// crossings to add a month to them.
const char* const kMonthPartition = R"sql(
CREATE OR REPLACE FUNCTION quillmor_month_partition(t timestamptz) RETURNS text
LANGUAGE plpgsql
SECURITY DEFINER
SET search_path FROM CURRENT
AS $fn$
DECLARE
  first timestamptz := date_trunc('month', t AT TIME ZONE 'UTC') AT TIME ZONE 'UTC';
  name  text := 'crossings_' || to_char(t AT TIME ZONE 'UTC', 'YYYY_MM');
  made  text := 'SELECT EXISTS (SELECT 1 FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid '
                'WHERE i.inhparent = ''crossings''::regclass AND c.relname = $1)';
  found boolean;
BEGIN
  EXECUTE made INTO found USING name;
  IF found THEN
    RETURN name;
  END IF;
  PERFORM pg_advisory_xact_lock(hashtext('quillmor_schema'));
  EXECUTE made INTO found USING name;
  IF found THEN
    RETURN name;
  END IF;
  EXECUTE format('CREATE TABLE %I PARTITION OF crossings FOR VALUES FROM (%L) TO (%L)',
                 name, first, first + interval '1 month');
  RETURN name;
END
$fn$;
)sql";

// The version the database says it has; 0 when it has no version table,
// -1 when the table does not hold exactly one row.
int versionOf(pqxx::transaction_base& t) {
  if (t.exec1("SELECT to_regclass('quillmor_schema') IS NULL")[0].as<bool>())
    return 0;
  const pqxx::result rows = t.exec("SELECT version FROM quillmor_schema");
  if (rows.size() != 1 || rows[0][0].is_null())
    return -1;
  return rows[0][0].as<int>();
}

std::string versionProblem(int version) {
  if (version == 0)
    return "the database has no quillmor schema; run traffic_hub --init-db";
  if (version < 0)
    return "the database's quillmor_schema table does not hold exactly one version";
  return "the database has schema version " + std::to_string(version) + "; this build knows " +
         std::to_string(kSchemaVersion) +
         (version < kSchemaVersion ? "; run traffic_hub --init-db to upgrade it" : "");
}

} // namespace

std::string pgMessage(const std::string& what) {
  std::string line = what.substr(0, what.find('\n'));
  for (const char* prefix : {"ERROR:  ", "FATAL:  ", "ERROR: ", "FATAL: "})
    if (line.rfind(prefix, 0) == 0)
      line = line.substr(std::string(prefix).size());
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      c = ' ';
  while (!line.empty() && line.back() == ' ')
    line.pop_back();
  return line.empty() ? "no reason given" : line;
}

std::string initSchema(pqxx::connection& db, int upTo) {
  try {
    pqxx::work t(db);
    t.exec(kSchemaLock);
    const int version = versionOf(t);
    if (version < 0 || version > kSchemaVersion)
      return versionProblem(version);
    // One step after another from `version`, in the one transaction.
    const char* const steps[] = {kVersion1, kVersion2};
    for (int v = version + 1; v <= upTo && v <= kSchemaVersion; ++v)
      t.exec(steps[v - 1]);
    t.exec(kMonthPartition);
    t.commit();
    return {};
  } catch (const std::exception& e) {
    return "the schema could not be made: " + pgMessage(e.what());
  }
}

std::string checkSchema(pqxx::connection& db) {
  int version = 0;
  return checkSchema(db, kSchemaVersion, version);
}

std::string checkSchema(pqxx::connection& db, int oldest, int& version) {
  try {
    pqxx::read_transaction t(db);
    version = versionOf(t);
    return version >= oldest && version <= kSchemaVersion ? std::string() : versionProblem(version);
  } catch (const std::exception& e) {
    return "the schema could not be read: " + pgMessage(e.what());
  }
}

std::string monthPartition(std::int64_t utcMs) {
  // Floor division: a time before 1970 lies in the month before its second.
  std::int64_t seconds = utcMs / 1000;
  if (utcMs % 1000 < 0)
    --seconds;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char name[40];
  std::snprintf(name, sizeof name, "crossings_%04d_%02d", tm.tm_year + 1900, tm.tm_mon + 1);
  return name;
}

} // namespace network
