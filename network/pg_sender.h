// A station's crossings on their way to the central PostgreSQL database:
// store and forward. The station's SQLite file is the outbox; a thread of
// the sender's own copies the rows after the last one PostgreSQL confirmed,
// in batches of one transaction each, keyed by (station, seq) so that a
// batch sent twice adds nothing, and moves its mark (kept in the same
// SQLite file) only after PostgreSQL committed. A station killed at any
// moment thus neither loses nor doubles a row, and counting never waits:
// the writer only wakes the sender. The sender also reports the station
// and its cameras every few seconds, and each new version of a camera's
// lines with the time it took effect.
#ifndef QUILLMOR_NETWORK_PG_SENDER_H
#define QUILLMOR_NETWORK_PG_SENDER_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace network {

// One camera as the station reports it.
struct CameraReport {
  std::string name;
  std::optional<double> latitude, longitude;
  std::string state;   // "counting", "reconnecting", ... as the station says
  std::string status;  // a JSON object: its figures as the station's API gives them
  // Its lines as it counts on them now, a JSON array
  // ([{"name":"north","x1":0,"y1":200,"x2":640,"y2":200}, ...]); empty
  // while it has not counted a frame yet.
  std::string lines;
  std::string health;  // its view's state: "ok", "dark", ...; "" before its first frame
};

struct SenderSettings {
  std::string station;                        // its name in the network
  std::optional<double> latitude, longitude;  // the station's position
  std::string conninfo;  // as libpq takes it (see connectionString())
  std::string database;  // the station's SQLite file (made by CrossingWriter)
  std::size_t batchRows = 5000;
  int pollMs = 1000;     // looks for rows at least this often
  int reportMs = 10000;  // reports the station and its cameras this often
  int firstRetryMs = 1000, lastRetryMs = 60000;  // the pause after a failure, doubling
  // The station's clock, milliseconds since 1970 UTC (last_heard, the
  // effective time of lines); empty: the system's.
  std::function<std::int64_t()> nowMs;
  // For tests: called after a batch's transaction committed and before the
  // mark moves, with the last seq of the batch.
  std::function<void(long long)> afterCommit;
};

// What the sender knows of the outbox, for the station's metrics.
struct SenderFigures {
  long long unsent = 0;                        // rows after the mark
  std::optional<std::int64_t> oldestUnsentMs;  // the earliest crossing among them
  long long confirmed = 0;                     // seq of the last row PostgreSQL confirmed
  bool connected = false;                      // the last attempt reached it
  long long sent = 0;                          // rows PostgreSQL took since the start
};

class PgSender {
public:
  using Cameras = std::function<std::vector<CameraReport>()>;
  using Notice = std::function<void(const std::string&)>;

  // `cameras` gives the station's cameras as they are now (called on the
  // sender's thread); `notice` gets the sender's lines ("network: ..."),
  // none of them with a password. Nothing happens until start().
  PgSender(SenderSettings settings, Cameras cameras, Notice notice);
  ~PgSender();  // ends the thread (a call to PostgreSQL under way first ends)
  PgSender(const PgSender&) = delete;
  PgSender& operator=(const PgSender&) = delete;

  // Opens the outbox (its own connection to the SQLite file, which must
  // hold the crossings' table) and starts the thread; false with a line in
  // `error` naming the file when it cannot.
  bool start(std::string& error);

  // Rows were committed to the outbox: send them soon. Never blocks.
  void wake();

  SenderFigures figures() const;

private:
  struct Outbox;
  struct Link;
  struct Round;
  void run();
  void observe();
  void connect();
  void work();
  bool sendBatch();
  void sendQuality();
  void sendLines();
  void report();
  // A failure: said once until sending works again, the link dropped,
  // the next try put off. `link`: PostgreSQL's failure, not the outbox's.
  void down(const std::string& why, bool link = true);
  void say(const std::string& line);
  bool stopping() const;
  std::int64_t now() const;

  SenderSettings settings_;
  Cameras cameras_;
  Notice notice_;
  std::string where_;  // the database as messages name it
  std::unique_ptr<Outbox> outbox_;
  std::unique_ptr<Link> link_;
  std::unique_ptr<Round> round_;  // the thread's own

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false, woken_ = false;
  SenderFigures figures_;
  std::thread thread_;
};

// The sender's figures in Prometheus's text format (unsent rows, the age
// of the oldest of them at `nowMs`, the last confirmed seq, whether
// PostgreSQL is reached), labelled with the station's name.
std::string senderMetrics(const SenderFigures& figures, const std::string& station,
                          std::int64_t nowMs);

} // namespace network

#endif // QUILLMOR_NETWORK_PG_SENDER_H
