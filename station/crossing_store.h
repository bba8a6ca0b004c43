// The station's database of crossings: one SQLite file in WAL mode, a row
// per crossing, written by one thread of its own in batched transactions so
// that counting never waits on the disk, and read by any number of readers
// on connections of their own. Every query binds its values.
#ifndef QUILLMOR_STATION_CROSSING_STORE_H
#define QUILLMOR_STATION_CROSSING_STORE_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

namespace station {

// One counted crossing as the database keeps it.
struct CrossingRecord {
  std::string camera;
  std::string line;
  bool in = false;
  std::string label;          // the vehicle's class ("" when none)
  // When it crossed, milliseconds since 1970 UTC: the time of the frame it
  // crossed in, as the camera's CSV gives it.
  std::int64_t utcMs = 0;
  long long frame = 0;
  int track = 0;
  std::optional<double> speedKmh;  // from a calibrated camera
  std::optional<double> lengthM;
  // Its number in the station's database, growing by one per row stored
  // (the row's id): 0 until the row is committed. The network knows a
  // crossing by its station and this number.
  long long seq = 0;
};

// How a camera's view fared over one 15-minute bin: the part of it the
// camera saw, the share of that its view was ok and the worst state it was
// in (see view_health.h). A bin told again (a camera started again within
// it) adds its seconds to those told before.
struct QualityRecord {
  std::string camera;
  std::int64_t binMs = 0;  // the bin's start: a multiple of 15 minutes since 1970 UTC
  double seconds = 0;      // of the bin the camera saw
  double okShare = 1;      // 0..1
  std::string state;       // the worst state; "" when ok throughout
  int severity = 0;        // of that state, rising with it (0: ok)
  // Grows by one with each bin written or added to (the rows a sender has
  // not sent are those after its mark); 0 until committed.
  long long seq = 0;
};

constexpr std::int64_t kQualityBinMs = 15 * 60 * 1000;

struct StoreSettings {
  // Rows are committed at least this often, and at once when this many wait.
  int commitEveryMs = 200;
  std::size_t batchRows = 2000;
  // Rows kept in memory while the disk refuses them (full, failing); beyond
  // it the oldest are dropped and counted.
  std::size_t maxWaiting = 1000000;
  // Pause before a refused batch is tried again.
  int retryMs = 1000;
};

// Handed each batch of rows just committed, in order, each with its seq;
// called on the writer's thread, so it must be quick (queue and return).
using CommittedRows = std::function<void(const std::vector<CrossingRecord>&)>;

// Writes crossings to the database file. Rows given to add() are committed
// in order by the writer thread; a commit the disk refuses is kept and tried
// again, and said once (and once when writing goes on again) through the
// notice function. Every committed batch goes to `committed`, when given.
class CrossingWriter {
public:
  // Opens (making it and its table when new) the database at `path`; null
  // with a line in `error` naming the file when it cannot be used.
  static std::unique_ptr<CrossingWriter> open(const std::string& path, std::string& error,
                                              StoreSettings settings = {},
                                              std::function<void(const std::string&)> notice = {},
                                              CommittedRows committed = {});
  ~CrossingWriter();  // commits what waits (or tries once) and closes
  CrossingWriter(const CrossingWriter&) = delete;
  CrossingWriter& operator=(const CrossingWriter&) = delete;

  // Queues one row; never touches the disk.
  void add(CrossingRecord row);
  // Queues a bin's view quality, committed with the next batch of rows.
  void addQuality(QualityRecord bin);
  // Waits until every row added so far is committed or its commit failed
  // this round; true when nothing is left waiting.
  bool flush();

  std::size_t waiting() const;          // rows not yet committed
  long long dropped() const;            // rows dropped while the disk refused them
  long long committed() const;          // rows committed since open

private:
  CrossingWriter(sqlite3* db, StoreSettings settings, std::function<void(const std::string&)> notice,
                 CommittedRows committed);
  void run();
  bool commit(std::vector<CrossingRecord>& batch, const std::vector<QualityRecord>& quality,
              std::string& error);

  sqlite3* db_;
  StoreSettings settings_;
  std::function<void(const std::string&)> notice_;
  CommittedRows onCommitted_;
  mutable std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<CrossingRecord> queue_;
  std::vector<QualityRecord> qualityQueue_;
  bool stopping_ = false;
  bool failing_ = false;
  long long flushWanted_ = 0, flushDone_ = 0;
  long long dropped_ = 0, committed_ = 0;
  std::size_t inFlight_ = 0;
  std::thread thread_;
};

// Totals of one interval, line, direction and class.
struct CountBin {
  std::int64_t startMs = 0;
  std::string camera, line, direction, label;
  long long count = 0;
};

// A camera's view over one interval: the share of the time seen it was ok
// and the worst state it was in ("" when ok).
struct QualityBin {
  std::int64_t startMs = 0;
  std::string camera;
  double quality = 1;
  std::string state;
};

// Reads the database on a connection of its own (one per thread).
class CrossingReader {
public:
  static std::unique_ptr<CrossingReader> open(const std::string& path, std::string& error);
  ~CrossingReader();
  CrossingReader(const CrossingReader&) = delete;
  CrossingReader& operator=(const CrossingReader&) = delete;

  // The crossings of `camera` (empty: every camera) in [fromMs, toMs),
  // counted in bins of `intervalS` seconds aligned to the epoch, ordered by
  // bin, camera, line, direction and class. False with `error` set when the
  // database cannot be read.
  bool counts(const std::string& camera, std::int64_t fromMs, std::int64_t toMs, int intervalS,
              std::vector<CountBin>& bins, std::string& error);
  // The view quality of `camera` (empty: every camera) in the same bins,
  // from the 15-minute bins whose start lies in each (the seconds seen
  // weighing each share); only bins something was told of.
  bool quality(const std::string& camera, std::int64_t fromMs, std::int64_t toMs, int intervalS,
               std::vector<QualityBin>& bins, std::string& error);
  // Each crossing of `camera` (empty: all) in [fromMs, toMs) in time order
  // (with `newestFirst`, the other way), at most `limit` (0: all), handed
  // to `row`.
  bool crossings(const std::string& camera, std::int64_t fromMs, std::int64_t toMs,
                 std::size_t limit, const std::function<void(const CrossingRecord&)>& row,
                 std::string& error, bool newestFirst = false);
  // "ok" when the file is sound, else what SQLite found.
  std::string integrity();

private:
  explicit CrossingReader(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

} // namespace station

#endif // QUILLMOR_STATION_CROSSING_STORE_H
