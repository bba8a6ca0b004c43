// The central PostgreSQL database of a network of stations: its tables, the
// version that says which build made them, and the function that makes a
// month's partition of the crossings on demand. The hub makes and upgrades
// the schema; a station only checks it before it sends anything.
#ifndef QUILLMOR_NETWORK_PG_SCHEMA_H
#define QUILLMOR_NETWORK_PG_SCHEMA_H

#include <pqxx/connection>

#include <cstdint>
#include <string>

namespace network {

// The schema this build reads and writes. Version 2 added each camera's
// view quality per 15-minute bin (camera_quality).
constexpr int kSchemaVersion = 2;
// The oldest schema a station of this build still sends to: everything it
// has room for (a version-1 database gets the crossings, the counts and
// the reports, not the view quality), so that stations may be upgraded
// before the central database or after it.
constexpr int kOldestSendable = 1;

// Creates the schema in an empty database or upgrades an older one, one
// version after another, to `upTo` (kSchemaVersion; an older one only to
// make a database as an older build did); empty on success, else one line.
// Safe to run again on a database that has the schema, and when two run
// it at once.
std::string initSchema(pqxx::connection& db, int upTo = kSchemaVersion);

// Empty when the database holds the schema this build knows, else one
// line ("the database has schema version 7; this build knows 2" /
// "the database has no quillmor schema; run traffic_hub --init-db").
std::string checkSchema(pqxx::connection& db);
// The same for a database of any version from `oldest` to kSchemaVersion,
// whose version is put in `version`.
std::string checkSchema(pqxx::connection& db, int oldest, int& version);

// The name of the partition of `crossings` that holds the calendar month
// (UTC) of `utcMs`, milliseconds since 1970: "crossings_2026_12".
std::string monthPartition(std::int64_t utcMs);

// What PostgreSQL or libpq said in `what` (an exception's text), as one
// line: its first line without the "ERROR:" prefix, control characters
// made spaces.
std::string pgMessage(const std::string& what);

} // namespace network

#endif // QUILLMOR_NETWORK_PG_SCHEMA_H
