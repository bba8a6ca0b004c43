// The outbox sender (see pg_sender.h). One thread does everything: reads
// the outbox on a SQLite connection of its own, talks to PostgreSQL on one
// connection, and after any failure drops that connection and tries again
// after a pause that doubles up to a limit, saying so once.
#include "pg_sender.h"

#include "network_config.h"
#include "pg_schema.h"

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace network {
namespace {

using Steady = std::chrono::steady_clock;

// Where a station keeps, per database it sends to, the seq of the last row
// that database confirmed. A station pointed at another database sends
// everything again, which the keys make harmless.
const char* const kMarkTable =
    "CREATE TABLE IF NOT EXISTS sent_marks(target TEXT PRIMARY KEY, seq INTEGER NOT NULL)";

// A batch: its rows inserted unless PostgreSQL has them (a batch sent again
// after a failure between the commit and the mark), and exactly the rows
// inserted added to the 15-minute counts, in one statement.
const char* const kBatch = R"sql(
WITH batch AS (
  SELECT * FROM unnest($2::bigint[], $3::text[], $4::text[], $5::text[], $6::text[],
                       $7::bigint[], $8::bigint[], $9::integer[], $10::float8[], $11::float8[])
    AS b(seq, camera, line, direction, class, utc_ms, frame, track, speed_kmh, length_m)
), ins AS (
  INSERT INTO crossings (station, seq, camera, line, direction, class, utc, frame, track,
                         speed_kmh, length_m)
  SELECT $1, seq, camera, line, direction, class,
         timestamptz 'epoch' + utc_ms * interval '1 millisecond', frame, track, speed_kmh, length_m
  FROM batch
  ON CONFLICT DO NOTHING
  RETURNING camera, line, direction, class, utc, speed_kmh
), counted AS (
  INSERT INTO counts_15min AS c (station, camera, line, direction, class, bin, count, speeds,
                                 speed_sum)
  SELECT $1, camera, line, direction, class, date_bin('15 minutes', utc, timestamptz 'epoch'),
         count(*), count(speed_kmh), coalesce(sum(speed_kmh), 0)
  FROM ins
  GROUP BY camera, line, direction, class, date_bin('15 minutes', utc, timestamptz 'epoch')
  ON CONFLICT (station, camera, line, direction, class, bin) DO UPDATE
    SET count = c.count + EXCLUDED.count, speeds = c.speeds + EXCLUDED.speeds,
        speed_sum = c.speed_sum + EXCLUDED.speed_sum
)
SELECT count(*) FROM ins
)sql";

// The station's row after a batch: what it took, and what waits.
const char* const kStationAfterBatch = R"sql(
INSERT INTO stations AS s (station, latitude, longitude, rows_received, last_heard, unsent,
                           oldest_unsent)
VALUES ($1, NULLIF($2, '')::float8, NULLIF($3, '')::float8, $4::bigint,
        timestamptz 'epoch' + $5::bigint * interval '1 millisecond', $6::bigint,
        timestamptz 'epoch' + NULLIF($7, '')::bigint * interval '1 millisecond')
ON CONFLICT (station) DO UPDATE
  SET latitude = EXCLUDED.latitude, longitude = EXCLUDED.longitude,
      rows_received = s.rows_received + EXCLUDED.rows_received, last_heard = EXCLUDED.last_heard,
      unsent = EXCLUDED.unsent, oldest_unsent = EXCLUDED.oldest_unsent
)sql";

const char* const kStationReport = R"sql(
INSERT INTO stations AS s (station, latitude, longitude, last_heard, unsent, oldest_unsent, status)
VALUES ($1, NULLIF($2, '')::float8, NULLIF($3, '')::float8,
        timestamptz 'epoch' + $4::bigint * interval '1 millisecond', $5::bigint,
        timestamptz 'epoch' + NULLIF($6, '')::bigint * interval '1 millisecond', $7::jsonb)
ON CONFLICT (station) DO UPDATE
  SET latitude = EXCLUDED.latitude, longitude = EXCLUDED.longitude,
      last_heard = EXCLUDED.last_heard, unsent = EXCLUDED.unsent,
      oldest_unsent = EXCLUDED.oldest_unsent, status = EXCLUDED.status
)sql";

// A camera's view quality per bin, as the station has it now (a bin it
// added to replaces what was sent of it).
const char* const kQuality = R"sql(
INSERT INTO camera_quality AS q (station, camera, bin, seconds, ok_share, state, severity)
SELECT $1, camera, timestamptz 'epoch' + bin_ms * interval '1 millisecond', seconds, ok_share, state,
       severity
FROM unnest($2::text[], $3::bigint[], $4::float8[], $5::float8[], $6::text[], $7::integer[])
  AS b(camera, bin_ms, seconds, ok_share, state, severity)
ON CONFLICT (station, camera, bin) DO UPDATE
  SET seconds = EXCLUDED.seconds, ok_share = EXCLUDED.ok_share, state = EXCLUDED.state,
      severity = EXCLUDED.severity
)sql";

const char* const kCameraReport = R"sql(
INSERT INTO cameras AS c (station, camera, latitude, longitude, state, health, last_heard, status)
VALUES ($1, $2, NULLIF($3, '')::float8, NULLIF($4, '')::float8, $5, $8,
        timestamptz 'epoch' + $6::bigint * interval '1 millisecond', $7::jsonb)
ON CONFLICT (station, camera) DO UPDATE
  SET latitude = EXCLUDED.latitude, longitude = EXCLUDED.longitude, state = EXCLUDED.state,
      health = EXCLUDED.health, last_heard = EXCLUDED.last_heard, status = EXCLUDED.status
)sql";

// A camera's lines, unless they are the newest version the database has of
// them: the same statement serves the start (lines that may be known) and a
// change.
const char* const kLineVersion = R"sql(
INSERT INTO line_versions (station, camera, effective, lines)
SELECT $1, $2, timestamptz 'epoch' + $3::bigint * interval '1 millisecond', $4::jsonb
WHERE NOT EXISTS (
  SELECT 1 FROM (SELECT lines FROM line_versions WHERE station = $1 AND camera = $2
                 ORDER BY effective DESC LIMIT 1) newest
  WHERE newest.lines = $4::jsonb)
ON CONFLICT DO NOTHING
)sql";

std::string number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

std::string optionalNumber(const std::optional<double>& v) { return v ? number(*v) : std::string(); }

std::string optionalMs(const std::optional<std::int64_t>& v) {
  return v ? std::to_string(*v) : std::string();
}

// An element of a PostgreSQL array literal: quoted, its quotes and
// backslashes escaped.
void arrayText(std::string& array, const std::string& value) {
  array += array.size() > 1 ? ",\"" : "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\')
      array += '\\';
    array += c;
  }
  array += '"';
}

void arrayRaw(std::string& array, const std::string& value) {
  array += (array.size() > 1 ? "," : "") + value;
}

// One 15-minute bin of a camera's view quality in the outbox.
struct Quality {
  long long seq = 0;
  std::string camera;
  std::int64_t binMs = 0;
  double seconds = 0, okShare = 1;
  std::string state;
  long long severity = 0;
};

// One row of the outbox.
struct Row {
  long long seq = 0;
  std::string camera, line, direction, label;
  std::int64_t utcMs = 0;
  long long frame = 0;
  long long track = 0;
  std::optional<double> speedKmh, lengthM;
};

} // namespace

// The station's SQLite file, on the sender's own connection.
struct PgSender::Outbox {
  sqlite3* db = nullptr;
  std::string path, target;

  ~Outbox() { sqlite3_close(db); }

  std::runtime_error failure(const std::string& what) const {
    return std::runtime_error("the station's database \"" + path + "\": " + what + ": " +
                              sqlite3_errmsg(db));
  }

  sqlite3_stmt* prepare(const char* sql) const {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
      throw failure("cannot be read");
    }
    return s;
  }

  // A query's one integer (0 when NULL); throws when it cannot be read.
  std::optional<long long> single(const char* sql, long long a = 0, long long b = 0) const {
    sqlite3_stmt* s = prepare(sql);
    sqlite3_bind_int64(s, 1, a);
    sqlite3_bind_int64(s, 2, b);
    const int step = sqlite3_step(s);
    std::optional<long long> v;
    if (step == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL)
      v = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    if (step != SQLITE_ROW && step != SQLITE_DONE)
      throw failure("cannot be read");
    return v;
  }

  // The mark of the crossings; with `of`, of that other table (its key
  // beside the target's).
  long long mark(const std::string& of = "") const {
    sqlite3_stmt* s = prepare("SELECT seq FROM sent_marks WHERE target = ?");
    const std::string key = of.empty() ? target : target + " " + of;
    sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    const int step = sqlite3_step(s);
    const long long v = step == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_finalize(s);
    if (step != SQLITE_ROW && step != SQLITE_DONE)
      throw failure("cannot be read");
    return v;
  }

  void setMark(long long seq, const std::string& of = "") const {
    sqlite3_stmt* s = prepare("INSERT INTO sent_marks(target, seq) VALUES (?, ?) "
                              "ON CONFLICT(target) DO UPDATE SET seq = excluded.seq");
    const std::string key = of.empty() ? target : target + " " + of;
    sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, seq);
    const int step = sqlite3_step(s);
    sqlite3_finalize(s);
    if (step != SQLITE_DONE)
      throw failure("cannot record what was sent");
  }

  std::vector<Row> rows(long long after, std::size_t limit) const {
    sqlite3_stmt* s = prepare("SELECT id, camera, line, direction, class, utc_ms, frame, track, "
                              "speed_kmh, length_m FROM crossings WHERE id > ? ORDER BY id LIMIT ?");
    sqlite3_bind_int64(s, 1, after);
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(limit));
    const auto text = [s](int i) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : std::string();
    };
    const auto real = [s](int i) {
      return sqlite3_column_type(s, i) == SQLITE_NULL ? std::optional<double>()
                                                      : sqlite3_column_double(s, i);
    };
    std::vector<Row> all;
    int step = 0;
    while ((step = sqlite3_step(s)) == SQLITE_ROW) {
      Row r;
      r.seq = sqlite3_column_int64(s, 0);
      r.camera = text(1);
      r.line = text(2);
      r.direction = text(3);
      r.label = text(4);
      r.utcMs = sqlite3_column_int64(s, 5);
      r.frame = sqlite3_column_int64(s, 6);
      r.track = sqlite3_column_int64(s, 7);
      r.speedKmh = real(8);
      r.lengthM = real(9);
      all.push_back(std::move(r));
    }
    sqlite3_finalize(s);
    if (step != SQLITE_DONE)
      throw failure("cannot be read");
    return all;
  }

  // The view quality bins written or added to after `after` (their seq),
  // in order, at most `limit`; none when the file has no such table yet.
  std::vector<Quality> quality(long long after, std::size_t limit) const {
    std::vector<Quality> all;
    if (!single("SELECT count(*) FROM sqlite_master WHERE name = 'camera_quality'").value_or(0))
      return all;
    sqlite3_stmt* s = prepare("SELECT seq, camera, bin_ms, seconds, ok_share, state, severity "
                              "FROM camera_quality WHERE seq > ? ORDER BY seq LIMIT ?");
    sqlite3_bind_int64(s, 1, after);
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(limit));
    const auto text = [s](int i) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : std::string();
    };
    int step = 0;
    while ((step = sqlite3_step(s)) == SQLITE_ROW)
      all.push_back({sqlite3_column_int64(s, 0), text(1), sqlite3_column_int64(s, 2),
                     sqlite3_column_double(s, 3), sqlite3_column_double(s, 4), text(5),
                     sqlite3_column_int64(s, 6)});
    sqlite3_finalize(s);
    if (step != SQLITE_DONE)
      throw failure("cannot be read");
    return all;
  }

  long long newest() const { return single("SELECT max(id) FROM crossings").value_or(0); }
  std::optional<std::int64_t> oldest(long long after, long long upTo) const {
    return single("SELECT min(utc_ms) FROM crossings WHERE id > ? AND id <= ?", after, upTo);
  }
};

// The connection to PostgreSQL while it works, and what is known through it.
struct PgSender::Link {
  explicit Link(std::unique_ptr<pqxx::connection> c) : db(std::move(c)) {}
  std::unique_ptr<pqxx::connection> db;
  std::set<std::string> partitions;  // months known to exist
  int version = kSchemaVersion;      // of the database's schema
};

// What the sender's thread keeps between rounds, besides the figures.
struct PgSender::Round {
  Steady::time_point nextTry{}, nextReport{}, lastLook{};
  int retryMs = 0;
  bool downSaid = false;
  std::string refusedSaid;          // the schema problem last said
  long long newest = 0, mark = 0;   // the outbox's newest seq and mark, as last seen
  std::optional<std::int64_t> oldest;
  std::vector<CameraReport> cameras;          // as last seen
  std::map<std::string, std::string> lines;   // each camera's lines as last seen
  struct Version {
    std::string camera, lines;
    std::int64_t effectiveMs;
  };
  std::deque<Version> versions;  // seen, not yet in the database
};

PgSender::PgSender(SenderSettings settings, Cameras cameras, Notice notice)
    : settings_(std::move(settings)), cameras_(std::move(cameras)), notice_(std::move(notice)),
      round_(std::make_unique<Round>()) {
  where_ = "PostgreSQL (" + describeConninfo(settings_.conninfo) + ")";
  round_->retryMs = settings_.firstRetryMs;
}

PgSender::~PgSender() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

bool PgSender::start(std::string& error) {
  auto outbox = std::make_unique<Outbox>();
  outbox->path = settings_.database;
  outbox->target = describeConninfo(settings_.conninfo);
  if (sqlite3_open_v2(settings_.database.c_str(), &outbox->db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    error = "the station's database \"" + settings_.database + "\": " +
            (outbox->db ? sqlite3_errmsg(outbox->db) : "out of memory");
    return false;
  }
  // The writer holds the file only for its short commits.
  sqlite3_busy_timeout(outbox->db, 5000);
  try {
    if (sqlite3_exec(outbox->db, kMarkTable, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw outbox->failure("cannot keep what was sent");
    round_->mark = outbox->mark();
    round_->newest = outbox->newest();
    round_->oldest = outbox->oldest(round_->mark, round_->newest);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  outbox_ = std::move(outbox);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    figures_.confirmed = round_->mark;
    figures_.unsent = round_->newest - round_->mark;
    figures_.oldestUnsentMs = round_->oldest;
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

void PgSender::wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  wake_.notify_one();
}

SenderFigures PgSender::figures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return figures_;
}

std::int64_t PgSender::now() const {
  if (settings_.nowMs)
    return settings_.nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void PgSender::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    woken_ = false;
    lock.unlock();
    try {
      observe();
      if (!link_ && Steady::now() >= round_->nextTry)
        connect();
      if (link_)
        work();
    } catch (const std::exception& e) {
      // The outbox itself failed (a disk error): said and tried again as a
      // failure of the link is.
      down(e.what(), false);
    }
    lock.lock();
    wake_.wait_for(lock, std::chrono::milliseconds(settings_.pollMs),
                   [this] { return stopping_ || woken_; });
  }
}

void PgSender::observe() {
  // At most a few looks a second, however often the writer commits.
  const Steady::time_point t = Steady::now();
  if (t - round_->lastLook < std::chrono::milliseconds(std::min(250, settings_.pollMs)))
    return;
  round_->lastLook = t;
  if (cameras_) {
    std::vector<CameraReport> fresh = cameras_();
    // A camera that changed its state or its view's health is reported at
    // once, not at the next round.
    if (fresh.size() != round_->cameras.size())
      round_->nextReport = t;
    for (std::size_t i = 0; i < fresh.size() && i < round_->cameras.size(); ++i)
      if (fresh[i].name != round_->cameras[i].name || fresh[i].state != round_->cameras[i].state ||
          fresh[i].health != round_->cameras[i].health)
        round_->nextReport = t;
    round_->cameras = std::move(fresh);
  }
  for (const CameraReport& camera : round_->cameras) {
    std::string& seen = round_->lines[camera.name];
    if (camera.lines.empty() || camera.lines == seen)
      continue;
    seen = camera.lines;
    round_->versions.push_back({camera.name, camera.lines, now()});
  }
  // Rows that arrived since the last look: the oldest of them may be the
  // oldest unsent.
  const long long newest = outbox_->newest();
  if (newest != round_->newest) {
    const std::optional<std::int64_t> fresh = outbox_->oldest(std::max(round_->newest, round_->mark), newest);
    if (fresh && (!round_->oldest || *fresh < *round_->oldest))
      round_->oldest = fresh;
    round_->newest = newest;
    std::lock_guard<std::mutex> lock(mutex_);
    figures_.unsent = round_->newest - round_->mark;
    figures_.oldestUnsentMs = round_->oldest;
  }
}

void PgSender::connect() {
  std::unique_ptr<pqxx::connection> db;
  try {
    db = std::make_unique<pqxx::connection>(settings_.conninfo);
  } catch (const std::exception& e) {
    down(pgMessage(e.what()));
    return;
  }
  int version = 0;
  const std::string schema = checkSchema(*db, kOldestSendable, version);
  if (schema.rfind("the database", 0) == 0) {
    // Another build's database: nothing is sent to it, but it is looked at
    // again now and then, so that a hub that makes or upgrades the schema
    // later needs no restart of the station.
    if (schema != round_->refusedSaid)
      say(where_ + ": " + schema + "; nothing is sent until it has the schema this build knows "
                                   "(counting goes on, the crossings wait on the station's disk)");
    round_->refusedSaid = schema;
    round_->nextTry = Steady::now() + std::chrono::milliseconds(settings_.lastRetryMs);
    return;
  }
  if (!schema.empty()) {
    down(schema);
    return;
  }
  if (!round_->refusedSaid.empty()) {
    say(where_ + ": the database has the schema this build knows now; sending");
    round_->refusedSaid.clear();
  }
  link_ = std::make_unique<Link>(std::move(db));
  link_->version = version;
  round_->nextReport = Steady::now();
}

void PgSender::work() {
  try {
    if (Steady::now() >= round_->nextReport) {
      // An older schema is looked at again with each report: a hub that
      // upgrades it needs no restart of the station.
      if (link_->version < kSchemaVersion) {
        int version = link_->version;
        if (checkSchema(*link_->db, kOldestSendable, version).empty())
          link_->version = version;
      }
      report();
      round_->nextReport = Steady::now() + std::chrono::milliseconds(settings_.reportMs);
    }
    sendLines();
    bool more = true;
    while (more && !stopping()) {
      more = sendBatch();
      if (more)
        observe();
    }
    sendQuality();
  } catch (const pqxx::failure& e) {
    down(pgMessage(e.what()));
    return;
  } catch (const std::exception& e) {
    down(e.what(), false);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    figures_.connected = true;
  }
  round_->retryMs = settings_.firstRetryMs;
  if (round_->downSaid) {
    say(where_ + " takes the crossings again; " + std::to_string(figures().unsent) +
        " wait to be sent");
    round_->downSaid = false;
  }
}

bool PgSender::stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

void PgSender::down(const std::string& why, bool link) {
  link_.reset();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    figures_.connected = false;
  }
  if (!round_->downSaid)
    say((link ? where_ + ": " : std::string()) + why + "; the crossings wait on the station's disk and are sent when it "
                              "takes them (tried again after 1 s, then less often, up to every " +
        std::to_string(settings_.lastRetryMs / 1000) + " s)");
  round_->downSaid = true;
  round_->nextTry = Steady::now() + std::chrono::milliseconds(round_->retryMs);
  round_->retryMs = std::min(round_->retryMs * 2, settings_.lastRetryMs);
}

void PgSender::say(const std::string& line) {
  if (notice_)
    notice_("network: " + line);
}

bool PgSender::sendBatch() {
  const std::vector<Row> rows = outbox_->rows(round_->mark, settings_.batchRows);
  if (rows.empty())
    return false;
  const long long last = rows.back().seq;

  // Each month's partition first, in transactions of their own: making one
  // locks the whole table a moment, which a batch under way must not wait
  // on while it holds rows of that table.
  for (const Row& r : rows) {
    const std::string month = monthPartition(r.utcMs);
    if (link_->partitions.count(month))
      continue;
    pqxx::work t(*link_->db);
    t.exec_params("SELECT quillmor_month_partition(timestamptz 'epoch' + $1::bigint * "
                  "interval '1 millisecond')",
                  std::to_string(r.utcMs));
    t.commit();
    link_->partitions.insert(month);
  }

  std::string seq = "{", camera = "{", line = "{", direction = "{", label = "{", utc = "{",
              frame = "{", track = "{", speed = "{", length = "{";
  for (const Row& r : rows) {
    arrayRaw(seq, std::to_string(r.seq));
    arrayText(camera, r.camera);
    arrayText(line, r.line);
    arrayText(direction, r.direction);
    arrayText(label, r.label);
    arrayRaw(utc, std::to_string(r.utcMs));
    arrayRaw(frame, std::to_string(r.frame));
    arrayRaw(track, std::to_string(r.track));
    arrayRaw(speed, r.speedKmh ? number(*r.speedKmh) : "NULL");
    arrayRaw(length, r.lengthM ? number(*r.lengthM) : "NULL");
  }
  for (std::string* a : {&seq, &camera, &line, &direction, &label, &utc, &frame, &track, &speed, &length})
    *a += "}";

  // What waits once this batch is in, as the station's row will say.
  const long long newest = std::max(outbox_->newest(), last);
  const std::optional<std::int64_t> oldest = outbox_->oldest(last, newest);

  pqxx::work t(*link_->db);
  const long long inserted =
      t.exec_params1(kBatch, settings_.station, seq, camera, line, direction, label, utc, frame,
                     track, speed, length)[0]
          .as<long long>();
  t.exec_params(kStationAfterBatch, settings_.station, optionalNumber(settings_.latitude),
                optionalNumber(settings_.longitude), std::to_string(inserted), std::to_string(now()),
                std::to_string(newest - last), optionalMs(oldest));
  t.commit();
  if (settings_.afterCommit)
    settings_.afterCommit(last);
  // Only now: a station that dies before this line sends the batch again,
  // and the keys make that add nothing.
  outbox_->setMark(last);
  round_->mark = last;
  round_->newest = newest;
  round_->oldest = oldest;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    figures_.confirmed = last;
    figures_.sent += inserted;
    figures_.unsent = newest - last;
    figures_.oldestUnsentMs = oldest;
    figures_.connected = true;
  }
  return rows.size() == settings_.batchRows;
}

// The cameras' view quality bins written or added to since the last the
// database confirmed, when its schema has room for them (version 2 on):
// a bin sent again replaces itself, so the mark moves after the commit.
void PgSender::sendQuality() {
  if (link_->version < 2)
    return;
  const char* const kOf = "camera_quality";
  long long mark = outbox_->mark(kOf);
  while (!stopping()) {
    const std::vector<Quality> bins = outbox_->quality(mark, settings_.batchRows);
    if (bins.empty())
      return;
    std::string camera = "{", bin = "{", seconds = "{", share = "{", state = "{", severity = "{";
    for (const Quality& q : bins) {
      arrayText(camera, q.camera);
      arrayRaw(bin, std::to_string(q.binMs));
      arrayRaw(seconds, number(q.seconds));
      arrayRaw(share, number(q.okShare));
      arrayText(state, q.state);
      arrayRaw(severity, std::to_string(q.severity));
    }
    for (std::string* array : {&camera, &bin, &seconds, &share, &state, &severity})
      *array += '}';
    pqxx::work t(*link_->db);
    t.exec_params(kQuality, settings_.station, camera, bin, seconds, share, state, severity);
    t.commit();
    mark = bins.back().seq;
    outbox_->setMark(mark, kOf);
    if (bins.size() < settings_.batchRows)
      return;
  }
}

void PgSender::sendLines() {
  if (round_->versions.empty())
    return;
  pqxx::work t(*link_->db);
  for (const Round::Version& v : round_->versions)
    t.exec_params(kLineVersion, settings_.station, v.camera, std::to_string(v.effectiveMs), v.lines);
  t.commit();
  round_->versions.clear();
}

void PgSender::report() {
  const SenderFigures f = figures();
  const std::int64_t t0 = now();
  nlohmann::json status = {{"unsent", f.unsent},
                           {"confirmed_seq", f.confirmed},
                           {"cameras", round_->cameras.size()},
                           {"schema", kSchemaVersion}};
  pqxx::work t(*link_->db);
  t.exec_params(kStationReport, settings_.station, optionalNumber(settings_.latitude),
                optionalNumber(settings_.longitude), std::to_string(t0), std::to_string(f.unsent),
                optionalMs(f.oldestUnsentMs),
                status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  for (const CameraReport& c : round_->cameras)
    t.exec_params(kCameraReport, settings_.station, c.name, optionalNumber(c.latitude),
                  optionalNumber(c.longitude), c.state, std::to_string(t0),
                  c.status.empty() ? std::string("{}") : c.status, c.health);
  t.commit();
}

std::string senderMetrics(const SenderFigures& figures, const std::string& station,
                          std::int64_t nowMs) {
  std::ostringstream out;
  const std::string label = "{station=\"" + station + "\"}";  // a station's name needs no escaping
  out << "# HELP quillmor_network_unsent_rows Crossings waiting on the station's disk for "
         "PostgreSQL.\n# TYPE quillmor_network_unsent_rows gauge\n"
      << "quillmor_network_unsent_rows" << label << " " << figures.unsent << "\n"
      << "# HELP quillmor_network_oldest_unsent_seconds Age of the oldest crossing waiting "
         "(0: none).\n# TYPE quillmor_network_oldest_unsent_seconds gauge\n"
      << "quillmor_network_oldest_unsent_seconds" << label << " "
      << (figures.oldestUnsentMs && figures.unsent > 0
              ? std::max<double>(0, static_cast<double>(nowMs - *figures.oldestUnsentMs) / 1000)
              : 0.0)
      << "\n"
      << "# HELP quillmor_network_confirmed_seq The last crossing PostgreSQL confirmed.\n"
         "# TYPE quillmor_network_confirmed_seq gauge\n"
      << "quillmor_network_confirmed_seq" << label << " " << figures.confirmed << "\n"
      << "# HELP quillmor_network_sent_total Crossings PostgreSQL took since the start.\n"
         "# TYPE quillmor_network_sent_total counter\n"
      << "quillmor_network_sent_total" << label << " " << figures.sent << "\n"
      << "# HELP quillmor_network_up 1 while PostgreSQL takes the crossings.\n"
         "# TYPE quillmor_network_up gauge\n"
      << "quillmor_network_up" << label << " " << (figures.connected ? 1 : 0) << "\n";
  return out.str();
}

} // namespace network
