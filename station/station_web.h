// The station's web side: the dashboard page, its live pictures, the JSON
// and CSV of the database, the metrics for a monitoring system, and the line
// editor. It serves nothing from the disk but the one installed copy of
// Chart.js it read at start, answers every request from a bounded pool with
// a bounded head, tells connections beyond it "busy" without a thread of
// their own, and never holds up counting: pictures are taken as the latest
// one when a client is ready for it, never queued.
#ifndef QUILLMOR_STATION_STATION_WEB_H
#define QUILLMOR_STATION_STATION_WEB_H

#include "counting_line.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
class TaskQueue;
}

namespace station {

struct LineStatus {
  counting::CountingLine line;
  long long in = 0, out = 0;  // since the camera started
};

// How one camera is doing, as its card on the page shows it.
struct CameraStatus {
  std::string name;
  std::string state;      // "starting", "counting", "reconnecting", "ended", "failed"
  std::string sinceUtc;   // when it came to that state, "2026-12-13T08:00:00.000Z"
  long long frames = 0;   // processed
  long long dropped = 0;  // dropped to keep up, or lost by the source
  long long reconnects = 0;
  long long crossings = 0;
  double fps = 0;
  int width = 0, height = 0;
  std::vector<LineStatus> lines;
};

// What the pages show of the running station; called from the web's own
// threads, so each must be safe to call at any time.
class StationModel {
public:
  virtual ~StationModel() = default;
  virtual std::vector<CameraStatus> cameras() const = 0;
  // The camera's latest picture (JPEG) and its number, which grows with
  // each new one; false for an unknown camera or before its first picture.
  virtual bool picture(const std::string& camera, std::string& jpeg, long long& serial) const = 0;
  // Makes `lines` the camera's counting lines from its next frame on, and
  // keeps them in the configuration; empty on success, else a line saying
  // why not. `fileRefused` is raised when the lines are sound but the
  // configuration file cannot take them as it is now (unreadable, edited
  // into something that no longer reads, or not writable keeping its mode,
  // owner, group and link); nothing is changed then.
  virtual std::string setLines(const std::string& camera,
                               const std::vector<counting::CountingLine>& lines,
                               bool& fileRefused) = 0;
};

struct WebSettings {
  std::string host = "127.0.0.1";
  int port = 8080;        // 0: any free port (tests)
  std::string token;      // empty: no login (loopback only)
  std::string database;   // the station's SQLite file
  std::string chartJs = "/usr/share/javascript/chart.js/chart.min.js";
  int workers = 32;       // requests served at once (a live picture stream holds one)
  int waiting = 64;       // connections waiting for a worker; beyond them: 503
  int idleSeconds = 2;    // a connection that sends nothing for this long is closed
  std::size_t maxBody = 64 * 1024;  // bytes of a request's body
  std::size_t maxHead = 64 * 1024;  // bytes of a request's line and headers
  int maxHeaders = 100;             // header fields of a request
  long long maxIntervals = 10000;   // intervals of one /api/counts answer
  double maxPictureRate = 5;        // live pictures a second per client
};

class StationWeb {
public:
  StationWeb(StationModel& model, WebSettings settings);
  ~StationWeb();
  StationWeb(const StationWeb&) = delete;
  StationWeb& operator=(const StationWeb&) = delete;

  // Reads Chart.js, starts the workers, binds the address and serves on a
  // thread of its own; false with a line in `error` when it cannot.
  bool start(std::string& error);
  int port() const { return port_; }
  // The token a request that changes something must carry (the configured
  // one, or one made at start when none is configured).
  const std::string& changeToken() const { return changeToken_; }
  // Ends every connection and the serving thread.
  void stop();

private:
  class Server;
  class Door;
  class Throttle;

  void routes();
  bool knownHost(const std::string& host) const;

  StationModel& model_;
  WebSettings settings_;
  std::string chartJs_, changeToken_;
  std::unique_ptr<Door> door_;
  std::unique_ptr<Throttle> throttle_;
  std::unique_ptr<httplib::TaskQueue> workers_;  // until the server takes them
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
};

// Prometheus's text format for `cameras`.
std::string metricsText(const std::vector<CameraStatus>& cameras);

// Reads a time given as seconds since 1970 ("1797148800") or as UTC in
// ISO 8601 ("2026-12-13T08:00:00Z", seconds and "Z" optional), from 1970 to
// the end of 9999; false when it is neither or out of that range.
bool parseTime(const std::string& text, std::int64_t& utcMs);

// A time in milliseconds since 1970 as UTC in ISO 8601,
// "2026-12-13T08:00:00.000Z".
std::string utcText(std::int64_t ms);

} // namespace station

#endif // QUILLMOR_STATION_STATION_WEB_H
