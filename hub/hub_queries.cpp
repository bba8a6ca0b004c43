// The hub's questions to the network's database (see hub_queries.h).
#include "hub_queries.h"

#include "utc.h"

#include <cmath>
#include <map>

namespace hub {
namespace {

using nlohmann::json;

// A time column read as milliseconds since 1970 (null stays null).
std::string ms(const std::string& column) {
  return "(extract(epoch from " + column + ") * 1000)::bigint";
}

std::optional<double> optionalDouble(const pqxx::field& f) {
  return f.is_null() ? std::nullopt : std::optional<double>(f.as<double>());
}

std::optional<std::int64_t> optionalMs(const pqxx::field& f) {
  return f.is_null() ? std::nullopt : std::optional<std::int64_t>(f.as<long long>());
}

// A status as the station reported it; a value that is no object reads as
// an empty one.
json statusOf(const pqxx::field& f) {
  json status = json::parse(f.is_null() ? std::string("{}") : f.as<std::string>(), nullptr, false);
  return status.is_object() ? status : json::object();
}

CrossingRow crossingOf(const pqxx::row& r) {
  CrossingRow c;
  c.utcMs = r[0].as<long long>();
  c.station = r[2].as<std::string>();
  c.seq = r[3].as<long long>();
  c.camera = r[4].as<std::string>();
  c.line = r[5].as<std::string>();
  c.in = r[6].as<std::string>() == "in";
  c.label = r[7].as<std::string>();
  c.frame = r[8].as<long long>();
  c.track = r[9].as<int>();
  c.speedKmh = optionalDouble(r[10]);
  c.lengthM = optionalDouble(r[11]);
  return c;
}

} // namespace

std::vector<StationRow> stations(const Database& db, const std::string& station, std::int64_t midnightMs) {
  std::vector<StationRow> rows;
  db.read([&](pqxx::nontransaction& w) {
    std::map<std::string, std::size_t> at;
    for (const pqxx::row& r : w.exec_params(
             "SELECT station, latitude, longitude, " + ms("last_heard") + ", " + ms("oldest_unsent") +
                 ", unsent, rows_received, status::text FROM stations"
                 " WHERE ($1 = '' OR station = $1) ORDER BY station",
             station)) {
      StationRow s;
      s.station = r[0].as<std::string>();
      s.latitude = optionalDouble(r[1]);
      s.longitude = optionalDouble(r[2]);
      s.lastHeardMs = optionalMs(r[3]);
      s.oldestUnsentMs = optionalMs(r[4]);
      s.unsent = r[5].as<long long>();
      s.rowsReceived = r[6].as<long long>();
      s.status = statusOf(r[7]);
      at[s.station] = rows.size();
      rows.push_back(std::move(s));
    }
    std::map<std::pair<std::string, std::string>, CameraRow*> cameras;
    for (const pqxx::row& r : w.exec_params(
             "SELECT station, camera, latitude, longitude, state, health, " + ms("last_heard") +
                 ", status::text FROM cameras WHERE ($1 = '' OR station = $1) ORDER BY station, camera",
             station)) {
      const auto s = at.find(r[0].as<std::string>());
      if (s == at.end())
        continue;
      CameraRow c;
      c.camera = r[1].as<std::string>();
      c.latitude = optionalDouble(r[2]);
      c.longitude = optionalDouble(r[3]);
      c.state = r[4].as<std::string>();
      c.health = r[5].as<std::string>();
      c.lastHeardMs = optionalMs(r[6]);
      c.status = statusOf(r[7]);
      rows[s->second].cameras.push_back(std::move(c));
    }
    for (StationRow& s : rows)
      for (CameraRow& c : s.cameras)
        cameras[{s.station, c.camera}] = &c;
    // Today's totals from the 15-minute bins, never from the crossings.
    for (const pqxx::row& r : w.exec_params(
             "SELECT station, camera, line, direction, sum(count)::bigint FROM counts_15min"
             " WHERE ($1 = '' OR station = $1) AND bin >= $2::timestamptz"
             " GROUP BY station, camera, line, direction ORDER BY station, camera, line, direction",
             station, runtime::utcText(midnightMs))) {
      const auto c = cameras.find({r[0].as<std::string>(), r[1].as<std::string>()});
      if (c != cameras.end())
        c->second->today.push_back({r[2].as<std::string>(), r[3].as<std::string>(), r[4].as<long long>()});
    }
  });
  return rows;
}

std::vector<QualityRow> quality(const Database& db, const CountQuery& q) {
  std::vector<QualityRow> rows;
  db.read([&](pqxx::nontransaction& w) {
    // The worst state is the one of the greatest rank among the bins.
    for (const pqxx::row& r : w.exec_params(
             "SELECT (floor(extract(epoch from bin) / $1::integer) * $1::integer * 1000)::bigint AS start,"
             " station, camera, sum(ok_share * seconds) / greatest(sum(seconds), 1e-9),"
             " (array_agg(state ORDER BY severity DESC))[1], max(severity) FROM camera_quality"
             " WHERE ($2 = '' OR station = $2) AND ($3 = '' OR camera = $3)"
             " AND bin >= $4::timestamptz AND bin < $5::timestamptz"
             " GROUP BY start, station, camera ORDER BY start, station, camera",
             q.intervalSeconds, q.station, q.camera, runtime::utcText(q.fromMs), runtime::utcText(q.toMs))) {
      QualityRow row;
      row.startMs = r[0].as<long long>();
      row.station = r[1].as<std::string>();
      row.camera = r[2].as<std::string>();
      row.quality = std::round(r[3].as<double>() * 1000) / 1000;
      row.state = r[4].as<std::string>();
      row.severity = r[5].as<int>();
      rows.push_back(std::move(row));
    }
  });
  return rows;
}

std::vector<CountRow> counts(const Database& db, const CountQuery& q) {
  std::vector<CountRow> rows;
  // Whole intervals: the first is the one that holds `from`, with every
  // 15-minute bin of it, also those that began before `from`.
  const std::int64_t intervalMs = static_cast<std::int64_t>(q.intervalSeconds) * 1000;
  const std::int64_t firstMs =
      (q.fromMs >= 0 ? q.fromMs / intervalMs : (q.fromMs - intervalMs + 1) / intervalMs) * intervalMs;
  db.read([&](pqxx::nontransaction& w) {
    for (const pqxx::row& r : w.exec_params(
             "SELECT (floor(extract(epoch from bin) / $1::integer) * $1::integer * 1000)::bigint AS start,"
             " station, camera, line, direction, class, sum(count)::bigint, sum(speeds)::bigint,"
             " sum(speed_sum) FROM counts_15min"
             " WHERE ($2 = '' OR station = $2) AND ($3 = '' OR camera = $3) AND ($4 = '' OR line = $4)"
             " AND bin >= $5::timestamptz AND bin < $6::timestamptz"
             " GROUP BY start, station, camera, line, direction, class"
             " ORDER BY start, station, camera, line, direction, class",
             q.intervalSeconds, q.station, q.camera, q.line, runtime::utcText(firstMs),
             runtime::utcText(q.toMs))) {
      CountRow c;
      c.startMs = r[0].as<long long>();
      c.station = r[1].as<std::string>();
      c.camera = r[2].as<std::string>();
      c.line = r[3].as<std::string>();
      c.direction = r[4].as<std::string>();
      c.label = r[5].as<std::string>();
      c.count = r[6].as<long long>();
      c.speeds = r[7].as<long long>();
      c.speedSum = r[8].as<double>();
      rows.push_back(std::move(c));
    }
  });
  return rows;
}

std::vector<CrossingRow> crossingPage(const Database& db, const std::string& station,
                                      const std::string& camera, std::int64_t fromMs, std::int64_t toMs,
                                      CrossingMark& mark, std::size_t limit) {
  std::vector<CrossingRow> rows;
  // The first page starts at `from` itself: every number is above -1.
  const std::string after = mark.utc.empty() ? runtime::utcText(fromMs) : mark.utc;
  db.read([&](pqxx::nontransaction& w) {
    const pqxx::result r = w.exec_params(
        "SELECT " + ms("utc") + ", utc::text, station, seq, camera, line, direction, class, frame,"
            " track, speed_kmh, length_m FROM crossings"
            " WHERE station = $1 AND ($2 = '' OR camera = $2)"
            " AND utc >= $3::timestamptz AND utc < $4::timestamptz"
            " AND (utc, seq) > ($5::timestamptz, $6::bigint)"
            " ORDER BY utc, seq LIMIT $7::bigint",
        station, camera, runtime::utcText(fromMs), runtime::utcText(toMs), after, mark.seq,
        static_cast<long long>(limit));
    rows.reserve(r.size());
    for (const pqxx::row& row : r)
      rows.push_back(crossingOf(row));
    if (!r.empty()) {
      mark.utc = r.back()[1].as<std::string>();
      mark.seq = r.back()[3].as<long long>();
    }
  });
  return rows;
}

void forEachCrossing(const Database& db, const std::string& station, const std::string& camera,
                     std::int64_t fromMs, std::int64_t toMs,
                     const std::function<void(const CrossingRow&)>& each) {
  const std::size_t page = 5000;
  CrossingMark mark;
  for (;;) {
    const std::vector<CrossingRow> rows = crossingPage(db, station, camera, fromMs, toMs, mark, page);
    for (const CrossingRow& r : rows)
      each(r);
    if (rows.size() < page)
      return;
  }
}

std::vector<LineVersion> lineVersions(const Database& db, const std::string& station,
                                      const std::string& camera, std::int64_t toMs) {
  std::vector<LineVersion> versions;
  db.read([&](pqxx::nontransaction& w) {
    for (const pqxx::row& r : w.exec_params(
             "SELECT " + ms("effective") + ", lines::text FROM line_versions"
             " WHERE station = $1 AND camera = $2 AND effective < $3::timestamptz ORDER BY effective",
             station, camera, runtime::utcText(toMs))) {
      LineVersion v;
      v.effectiveMs = r[0].as<long long>();
      v.lines = json::parse(r[1].as<std::string>(), nullptr, false);
      if (v.lines.is_discarded())
        v.lines = json::array();
      versions.push_back(std::move(v));
    }
  });
  return versions;
}

bool knownCamera(const Database& db, const std::string& station, const std::string& camera) {
  bool known = false;
  db.read([&](pqxx::nontransaction& w) {
    known = w.exec_params1("SELECT EXISTS (SELECT 1 FROM cameras WHERE station = $1 AND camera = $2)"
                           " OR EXISTS (SELECT 1 FROM line_versions WHERE station = $1 AND camera = $2)"
                           " OR EXISTS (SELECT 1 FROM crossings WHERE station = $1 AND camera = $2)",
                           station, camera)[0]
                .as<bool>();
  });
  return known;
}

} // namespace hub
