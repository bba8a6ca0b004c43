/*
 * Keeps crossings and camera quality bins in an SQLite file. CrossingWriter takes rows from any
 * thread into queues guarded by one mutex, and a single background thread commits them in one
 * transaction per cycle. A cycle runs on a timer, when a batch fills, on flush, and once more at
 * destruction. Rows whose commit fails stay in memory and are retried, trimmed to maxWaiting on
 * each failure. CrossingReader opens an existing file on its own connection to sum crossings and
 * quality into intervals, list crossings, or check the file; both classes use openFile, exec and
 * Statement.
 */
#include "crossing_store.h"

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <utility>

namespace station {
namespace {

// Crossings have a nullable speed and length, and the two indexes serve time ranges over all
// cameras and over one camera. Quality bins are keyed by camera and bin start, and seq is unique,
// so every change to a bin gets a number of its own.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS crossings("
    " id INTEGER PRIMARY KEY,"
    " camera TEXT NOT NULL,"
    " line TEXT NOT NULL,"
    " direction TEXT NOT NULL CHECK (direction IN ('in', 'out')),"
    " class TEXT NOT NULL,"
    " utc_ms INTEGER NOT NULL,"
    " frame INTEGER NOT NULL,"
    " track INTEGER NOT NULL,"
    " speed_kmh REAL,"
    " length_m REAL);"
    "CREATE INDEX IF NOT EXISTS crossings_by_time ON crossings(utc_ms);"
    "CREATE INDEX IF NOT EXISTS crossings_by_camera ON crossings(camera, utc_ms);"
    "CREATE TABLE IF NOT EXISTS camera_quality("
    " camera TEXT NOT NULL,"
    " bin_ms INTEGER NOT NULL,"
    " seconds REAL NOT NULL,"
    " ok_share REAL NOT NULL,"
    " state TEXT NOT NULL,"
    " severity INTEGER NOT NULL,"
    " seq INTEGER NOT NULL UNIQUE,"
    " PRIMARY KEY (camera, bin_ms));";

// A bin told again adds to what was told: the shares weighed by the
// seconds seen, the worse state kept; its seq moves past every other so a
// sender sends it again.
const char* const kQuality =
    "INSERT INTO camera_quality(camera, bin_ms, seconds, ok_share, state, severity, seq)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, (SELECT coalesce(max(seq), 0) + 1 FROM camera_quality))"
    " ON CONFLICT(camera, bin_ms) DO UPDATE SET"
    " ok_share = (ok_share * seconds + excluded.ok_share * excluded.seconds) /"
    "   max(seconds + excluded.seconds, 1e-9),"
    " state = CASE WHEN excluded.severity > severity THEN excluded.state ELSE state END,"
    " severity = max(severity, excluded.severity),"
    " seconds = seconds + excluded.seconds,"
    " seq = excluded.seq";

// Nine positional parameters in column order; id is left for SQLite to assign as the rowid.
const char* const kInsert =
    "INSERT INTO crossings(camera, line, direction, class, utc_ms, frame, track, speed_kmh,"
    " length_m) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// A prepared statement, finalised however the caller leaves.
class Statement {
public:
  // A length of -1 makes SQLite read the SQL up to its terminating NUL. A failed prepare leaves s_
  // null and ok() false, and finalising a null statement does nothing.
  Statement(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) == SQLITE_OK; }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return ok_; }
  sqlite3_stmt* get() const { return s_; }

  void text(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may go away before the step.
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void integer(int i, std::int64_t v) { sqlite3_bind_int64(s_, i, v); }
  // An empty optional binds SQL NULL, which the schema allows for speed and length.
  void real(int i, const std::optional<double>& v) {
    if (v)
      sqlite3_bind_double(s_, i, *v);
    else
      sqlite3_bind_null(s_, i);
  }
  std::string column(int i) const {
    // The byte count, read after the text as SQLite requires, gives the length. A NULL column
    // comes back as an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, i))) : std::string();
  }

private:
  sqlite3_stmt* s_ = nullptr;
  bool ok_ = false;
};

std::string problem(sqlite3* db, const std::string& path) {
  // sqlite3_open_v2 leaves the handle null only when it cannot allocate one, hence the fallback
  // text.
  return "the database \"" + path + "\": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

// Opens `path` read-write (made when missing) with the settings every
// connection shares: a wait for locks instead of failing at once.
sqlite3* openFile(const std::string& path, bool create, std::string& error) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's lock on each connection, so a connection may be used by only one thread
  // at a time. Without create, a missing file fails to open.
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // SQLite may return a handle even when the open fails. Its message is read first, and then the
    // handle is closed.
    error = problem(db, path);
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  // Retries on a locked database for up to 5000 ms before giving SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  return db;
}

bool exec(sqlite3* db, const std::string& sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK)
    return true;
  // SQLite allocates sqlite3_exec's message, and it is freed here; when there is none, the
  // connection's last error is used instead.
  error = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return false;
}

// Runs a query per interval whose ?1 is the interval in milliseconds, ?2 a
// camera ('' for all) and ?3, ?4 the range, handing `row` each row.
bool eachInterval(sqlite3* db, Statement& q, const std::string& camera, std::int64_t fromMs,
                  std::int64_t toMs, int intervalS, const std::function<void(sqlite3_stmt*)>& row,
                  std::string& error) {
  if (!q.ok()) {
    error = sqlite3_errmsg(db);
    return false;
  }
  // An interval of 0 s or less counts as 1 s. In the queries, (utc_ms / ?1) * ?1 floors a time to
  // the start of its interval: 125000 ms with 60 s gives 120000.
  q.integer(1, static_cast<std::int64_t>(intervalS > 0 ? intervalS : 1) * 1000);
  // An empty camera matches every camera through ?2 = ''.
  q.text(2, camera);
  q.integer(3, fromMs);
  q.integer(4, toMs);
  int step = 0;
  while ((step = sqlite3_step(q.get())) == SQLITE_ROW)
    row(q.get());
  // Any end other than SQLITE_DONE is an error, even after some rows were already handed on.
  if (step != SQLITE_DONE) {
    error = sqlite3_errmsg(db);
    return false;
  }
  return true;
}

} // namespace

std::unique_ptr<CrossingWriter> CrossingWriter::open(const std::string& path, std::string& error,
                                                     StoreSettings settings,
                                                     std::function<void(const std::string&)> notice,
                                                     CommittedRows committed) {
  sqlite3* db = openFile(path, true, error);
  if (!db)
    return nullptr;
  std::string why;
  // WAL: readers never wait for the writer, and a commit is one append.
  // NORMAL: a commit survives the process being killed (not a power cut,
  // which would lose the last commits but never corrupt the file).
  if (!exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", why) ||
      !exec(db, kSchema, why)) {
    // The handle is closed on failure, and the caller gets null.
    error = "the database \"" + path + "\": " + why;
    sqlite3_close(db);
    return nullptr;
  }
  return std::unique_ptr<CrossingWriter>(
      new CrossingWriter(db, settings, std::move(notice), std::move(committed)));
}

CrossingWriter::CrossingWriter(sqlite3* db, StoreSettings settings,
                               std::function<void(const std::string&)> notice,
                               CommittedRows committed)
    : db_(db), settings_(settings), notice_(std::move(notice)),
      onCommitted_(std::move(committed)) {
  // The thread starts last, after every member it reads has been set.
  thread_ = std::thread([this] { run(); });
}

CrossingWriter::~CrossingWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so the writer's wait condition sees it. The writer's last cycle commits
    // what is still queued before returning, and the join comes before the close because that
    // thread uses db_.
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  sqlite3_close(db_);
}

void CrossingWriter::add(CrossingRecord row) {
  bool full = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(row));
    // The writer is woken only once a batch is full; a smaller queue waits for the next timed
    // cycle.
    full = queue_.size() >= settings_.batchRows;
  }
  if (full)
    wake_.notify_one();
}

void CrossingWriter::addQuality(QualityRecord bin) {
  std::lock_guard<std::mutex> lock(mutex_);
  // No wake here: bins go out with the next cycle, whether the timer or a full batch starts it.
  qualityQueue_.push_back(std::move(bin));
}

bool CrossingWriter::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Each caller takes a ticket. The writer copies flushWanted_ before it collects rows, so
  // flushDone_ reaching the ticket means a whole cycle began after this request. The result says
  // whether nothing is left waiting, and it is false while commits fail.
  const long long ticket = ++flushWanted_;
  wake_.notify_one();
  done_.wait(lock, [&] { return flushDone_ >= ticket; });
  return queue_.empty() && inFlight_ == 0;
}

std::size_t CrossingWriter::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // inFlight_ counts rows taken from the queue but not yet committed, including a failed batch
  // held for retry.
  return queue_.size() + inFlight_;
}

long long CrossingWriter::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

long long CrossingWriter::committed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return committed_;
}

void CrossingWriter::run() {
  std::vector<CrossingRecord> batch;  // rows being committed, oldest first
  std::vector<QualityRecord> quality;
  std::unique_lock<std::mutex> lock(mutex_);
  int pauseMs = settings_.commitEveryMs;
  for (;;) {
    // Wakes for a stop, a flush or a full queue, otherwise after pauseMs. While commits fail, a
    // full queue does not wake it, so retries keep to retryMs.
    wake_.wait_for(lock, std::chrono::milliseconds(pauseMs), [&] {
      return stopping_ || flushWanted_ > flushDone_ ||
             (!failing_ && queue_.size() >= settings_.batchRows);
    });
    const long long wanted = flushWanted_;
    const bool last = stopping_;
    // New rows are appended after any rows kept from a failed commit, so the batch stays oldest
    // first.
    for (CrossingRecord& row : queue_)
      batch.push_back(std::move(row));
    queue_.clear();
    for (QualityRecord& bin : qualityQueue_)
      quality.push_back(std::move(bin));
    qualityQueue_.clear();
    std::string said;
    bool ok = true;
    if (!batch.empty() || !quality.empty()) {
      inFlight_ = batch.size();
      // The lock is released during the commit and the callbacks, so add() never waits on the
      // database.
      lock.unlock();
      std::string error;
      ok = commit(batch, quality, error);
      lock.lock();
      if (ok) {
        quality.clear();
        committed_ += static_cast<long long>(batch.size());
        if (onCommitted_ && !batch.empty()) {
          lock.unlock();
          onCommitted_(batch);
          lock.lock();
        }
        batch.clear();
        if (failing_)
          said = "the database takes crossings again";
        failing_ = false;
      } else {
        // The backlog is trimmed only after a failure, by dropping and counting the oldest rows
        // beyond maxWaiting: 1200 kept with maxWaiting 1000 drops the first 200.
        if (batch.size() > settings_.maxWaiting) {
          const std::size_t drop = batch.size() - settings_.maxWaiting;
          batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(drop));
          dropped_ += static_cast<long long>(drop);
        }
        // Said once when failures begin, not on every retry, and again at stop with the number of
        // rows lost.
        if (!failing_ || last)
          said = error + (last ? "; " + std::to_string(batch.size()) + " crossings not written"
                               : "; crossings wait in memory and are written when it works again");
        failing_ = true;
      }
      // At stop the kept rows are given up, so waiting() and flush no longer count them.
      inFlight_ = last ? 0 : batch.size();
    }
    // Set even when the commit failed; flush then reports the failure through its result.
    flushDone_ = wanted;
    pauseMs = ok ? settings_.commitEveryMs : settings_.retryMs;
    if (!said.empty() && notice_) {
      lock.unlock();
      notice_(said);
      lock.lock();
    }
    done_.notify_all();
    if (last)
      return;
  }
}

bool CrossingWriter::commit(std::vector<CrossingRecord>& batch,
                            const std::vector<QualityRecord>& quality, std::string& error) {
  const char* file = sqlite3_db_filename(db_, "main");
  const std::string path = file ? file : "";
  std::string why;
  // IMMEDIATE takes the write lock at the start, so a busy database fails here, after the busy
  // timeout, rather than partway through the inserts.
  if (!exec(db_, "BEGIN IMMEDIATE", why)) {
    error = "the database \"" + path + "\": " + why;
    return false;
  }
  Statement insert(db_, kInsert);
  bool ok = insert.ok();
  for (std::size_t i = 0; ok && i < batch.size(); ++i) {
    const CrossingRecord& r = batch[i];
    insert.text(1, r.camera);
    insert.text(2, r.line);
    insert.text(3, r.in ? "in" : "out");
    insert.text(4, r.label);
    insert.integer(5, r.utcMs);
    insert.integer(6, r.frame);
    insert.integer(7, r.track);
    insert.real(8, r.speedKmh);
    insert.real(9, r.lengthM);
    ok = sqlite3_step(insert.get()) == SQLITE_DONE;
    sqlite3_reset(insert.get());
    // id is the INTEGER PRIMARY KEY and so the rowid; the row's seq becomes the same id that the
    // reader later returns.
    batch[i].seq = static_cast<long long>(sqlite3_last_insert_rowid(db_));
  }
  if (ok && !quality.empty()) {
    // For a repeated bin, SQLite's UPDATE reads old values on every right-hand side. So 60 s at
    // 0.9, told again as 30 s at 0.6, becomes (54 + 18) / 90 = 0.8 over 90 s.
    Statement bins(db_, kQuality);
    ok = bins.ok();
    for (std::size_t i = 0; ok && i < quality.size(); ++i) {
      const QualityRecord& q = quality[i];
      bins.text(1, q.camera);
      bins.integer(2, q.binMs);
      bins.real(3, q.seconds);
      bins.real(4, q.okShare);
      bins.text(5, q.state);
      bins.integer(6, q.severity);
      ok = sqlite3_step(bins.get()) == SQLITE_DONE;
      if (ok)
        sqlite3_reset(bins.get());
    }
  }
  if (ok && exec(db_, "COMMIT", why))
    return true;
  // When COMMIT gave no message, the connection's last error names the failure. The rollback
  // undoes every insert, so a retry sends the whole batch again.
  error = problem(db_, path);
  if (!why.empty())
    error = "the database \"" + path + "\": " + why;
  std::string ignored;
  exec(db_, "ROLLBACK", ignored);
  return false;
}

std::unique_ptr<CrossingReader> CrossingReader::open(const std::string& path, std::string& error) {
  // Opened without create, so a reader never makes a file and a missing one is an error.
  sqlite3* db = openFile(path, false, error);
  if (!db)
    return nullptr;
  return std::unique_ptr<CrossingReader>(new CrossingReader(db));
}

CrossingReader::~CrossingReader() { sqlite3_close(db_); }

bool CrossingReader::counts(const std::string& camera, std::int64_t fromMs, std::int64_t toMs,
                            int intervalS, std::vector<CountBin>& bins, std::string& error) {
  bins.clear();
  // Gives one row for each interval, camera, line, direction and class that has crossings; an
  // interval with no crossings gives no row.
  Statement q(db_,
              "SELECT (utc_ms / ?1) * ?1 AS start, camera, line, direction, class, COUNT(*)"
              " FROM crossings WHERE (?2 = '' OR camera = ?2) AND utc_ms >= ?3 AND utc_ms < ?4"
              " GROUP BY start, camera, line, direction, class"
              " ORDER BY start, camera, line, direction, class");
  return eachInterval(db_, q, camera, fromMs, toMs, intervalS, [&](sqlite3_stmt* r) {
    bins.push_back({sqlite3_column_int64(r, 0), q.column(1), q.column(2), q.column(3), q.column(4),
                    sqlite3_column_int64(r, 5)});
  }, error);
}

bool CrossingReader::quality(const std::string& camera, std::int64_t fromMs, std::int64_t toMs,
                             int intervalS, std::vector<QualityBin>& bins, std::string& error) {
  bins.clear();
  // The state of the row of greatest severity comes with max() (SQLite's
  // bare column of an aggregate).
  Statement q(db_,
              "SELECT (bin_ms / ?1) * ?1 AS start, camera,"
              " sum(ok_share * seconds) / max(sum(seconds), 1e-9), max(severity), state"
              " FROM camera_quality WHERE (?2 = '' OR camera = ?2) AND bin_ms >= ?3 AND bin_ms < ?4"
              " GROUP BY start, camera ORDER BY start, camera");
  return eachInterval(db_, q, camera, fromMs, toMs, intervalS, [&](sqlite3_stmt* r) {
    // The weighted share is rounded to three places, so 0.98765 becomes 0.988.
    bins.push_back({sqlite3_column_int64(r, 0), q.column(1), std::round(sqlite3_column_double(r, 2) * 1000) / 1000,
                    q.column(4)});
  }, error);
}

bool CrossingReader::crossings(const std::string& camera, std::int64_t fromMs, std::int64_t toMs,
                               std::size_t limit,
                               const std::function<void(const CrossingRecord&)>& row,
                               std::string& error, bool newestFirst) {
  // Ties on time fall back to id, so every call returns the same order.
  Statement q(db_, newestFirst
                       ? "SELECT camera, line, direction, class, utc_ms, frame, track, speed_kmh,"
                         " length_m, id FROM crossings WHERE (?1 = '' OR camera = ?1) AND utc_ms >= ?2"
                         " AND utc_ms < ?3 ORDER BY utc_ms DESC, id DESC LIMIT ?4"
                       : "SELECT camera, line, direction, class, utc_ms, frame, track, speed_kmh,"
                         " length_m, id FROM crossings WHERE (?1 = '' OR camera = ?1) AND utc_ms >= ?2"
                         " AND utc_ms < ?3 ORDER BY utc_ms, id LIMIT ?4");
  if (!q.ok()) {
    error = sqlite3_errmsg(db_);
    return false;
  }
  q.text(1, camera);
  q.integer(2, fromMs);
  q.integer(3, toMs);
  // A limit of 0 becomes -1, which SQLite takes as no limit.
  q.integer(4, limit > 0 ? static_cast<std::int64_t>(limit) : -1);
  // One record is reused for every row, so row sees each in turn and must copy whatever it keeps.
  CrossingRecord r;
  int step = 0;
  while ((step = sqlite3_step(q.get())) == SQLITE_ROW) {
    sqlite3_stmt* s = q.get();
    r.camera = q.column(0);
    r.line = q.column(1);
    r.in = q.column(2) == "in";
    r.label = q.column(3);
    r.utcMs = sqlite3_column_int64(s, 4);
    r.frame = sqlite3_column_int64(s, 5);
    r.track = sqlite3_column_int(s, 6);
    r.speedKmh = sqlite3_column_type(s, 7) == SQLITE_NULL
                     ? std::nullopt
                     : std::optional<double>(sqlite3_column_double(s, 7));
    r.lengthM = sqlite3_column_type(s, 8) == SQLITE_NULL
                    ? std::nullopt
                    : std::optional<double>(sqlite3_column_double(s, 8));
    r.seq = sqlite3_column_int64(s, 9);
    row(r);
  }
  if (step != SQLITE_DONE) {
    error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

std::string CrossingReader::integrity() {
  Statement q(db_, "PRAGMA integrity_check");
  if (!q.ok())
    return sqlite3_errmsg(db_);
  std::string found;
  // SQLite answers a sound file with the single row "ok"; problems come as several rows, joined
  // here with "; ".
  while (sqlite3_step(q.get()) == SQLITE_ROW)
    found += (found.empty() ? "" : "; ") + q.column(0);
  return found;
}

} // namespace station
