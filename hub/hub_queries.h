// What the hub reads from the network's database, one function per
// question, each with its values bound (never written into the SQL): the
// stations and their cameras as last reported, their counts per 15-minute
// bin, their crossings a page at a time, and each camera's versions of its
// counting lines. Times are milliseconds since 1970 (UTC) throughout.
#ifndef QUILLMOR_HUB_HUB_QUERIES_H
#define QUILLMOR_HUB_HUB_QUERIES_H

#include "hub_database.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hub {

struct LineTotal {
  std::string line, direction;
  long long count = 0;
};

struct CameraRow {
  std::string camera;
  std::optional<double> latitude, longitude;
  std::string state, health;
  std::optional<std::int64_t> lastHeardMs;
  nlohmann::json status = nlohmann::json::object();
  std::vector<LineTotal> today;  // per line and direction since the last midnight (UTC)
};

struct StationRow {
  std::string station;
  std::optional<double> latitude, longitude;
  std::optional<std::int64_t> lastHeardMs, oldestUnsentMs;
  long long unsent = 0, rowsReceived = 0;
  nlohmann::json status = nlohmann::json::object();
  std::vector<CameraRow> cameras;
};

// Every station (only `station` when not empty) with its cameras, and each
// camera's totals since `midnightMs`, in name order.
std::vector<StationRow> stations(const Database& db, const std::string& station, std::int64_t midnightMs);

struct CountRow {
  std::int64_t startMs = 0;
  std::string station, camera, line, direction, label;
  long long count = 0, speeds = 0;
  double speedSum = 0;
};

struct CountQuery {
  std::string station, camera, line;  // empty: all
  std::int64_t fromMs = 0, toMs = 0;  // the intervals that overlap [from, to)
  int intervalSeconds = 900;          // a whole multiple of 900
};

// The 15-minute bins of counts_15min summed into intervals of
// `intervalSeconds` (aligned to whole intervals since 1970), in time order:
// every interval from the one holding `from`, whole, to the last 15-minute
// bin that starts before `to`.
std::vector<CountRow> counts(const Database& db, const CountQuery& query);

// A camera's view over one interval: the share of the seconds its station
// saw that the view was ok, and the worst state it was in ("" when ok).
struct QualityRow {
  std::int64_t startMs = 0;
  std::string station, camera;
  double quality = 1;
  std::string state;
  int severity = 0;  // of that state, rising with it (0: ok)
};

// The cameras' view quality per 15-minute bin summed into the intervals
// counts() gives (the `line` of the query aside: it is the camera's), in
// time order; only intervals a station told of.
std::vector<QualityRow> quality(const Database& db, const CountQuery& query);

struct CrossingRow {
  std::int64_t utcMs = 0;
  std::string station, camera, line, label;
  long long seq = 0, frame = 0;
  int track = 0;
  bool in = false;
  std::optional<double> speedKmh, lengthM;
};

// Where a reading of crossings in time order has got to: the last row's
// time (as the database holds it, to the microsecond) and number.
struct CrossingMark {
  std::string utc;
  long long seq = -1;
};

// Up to `limit` crossings of `station` (and `camera` when not empty) in
// [from, to) after `mark`, in the order of time and number; `mark` is moved
// to the last. One query a page: no transaction is held between pages.
std::vector<CrossingRow> crossingPage(const Database& db, const std::string& station,
                                      const std::string& camera, std::int64_t fromMs, std::int64_t toMs,
                                      CrossingMark& mark, std::size_t limit);

// Every crossing of the camera in [from, to), in time order, a page at a
// time.
void forEachCrossing(const Database& db, const std::string& station, const std::string& camera,
                     std::int64_t fromMs, std::int64_t toMs,
                     const std::function<void(const CrossingRow&)>& each);

struct LineVersion {
  std::int64_t effectiveMs = 0;
  nlohmann::json lines;  // [{"name": .., "x1": .., ...}, ...] as the station sent it
};

// The camera's versions of its lines that took effect before `toMs`,
// oldest first.
std::vector<LineVersion> lineVersions(const Database& db, const std::string& station,
                                      const std::string& camera, std::int64_t toMs);

// True when the network's database knows the camera (it reported it, sent
// its lines or crossings).
bool knownCamera(const Database& db, const std::string& station, const std::string& camera);

} // namespace hub

#endif // QUILLMOR_HUB_HUB_QUERIES_H
