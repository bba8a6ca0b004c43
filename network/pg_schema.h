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

// The schema this build reads and writes.
constexpr int kSchemaVersion = 1;

// Creates the schema in an empty database or upgrades an older one to
// kSchemaVersion; empty on success, else one line. Safe to run again on a
// database that has the schema, and when two run it at once.
std::string initSchema(pqxx::connection& db);

// Empty when the database holds the schema this build knows, else one
// line ("the database has schema version 7; this build knows 1" /
// "the database has no quillmor schema; run traffic_hub --init-db").
std::string checkSchema(pqxx::connection& db);

// The name of the partition of `crossings` that holds the calendar month
// (UTC) of `utcMs`, milliseconds since 1970: "crossings_2026_12".
std::string monthPartition(std::int64_t utcMs);

// What PostgreSQL or libpq said in `what` (an exception's text), as one
// line: its first line without the "ERROR:" prefix, control characters
// made spaces.
std::string pgMessage(const std::string& what);

} // namespace network

#endif // QUILLMOR_NETWORK_PG_SCHEMA_H
