// The station's web side: the dashboard page, its live pictures, the JSON
// and CSV of the database, the metrics for a monitoring system, and the line
// editor. It serves nothing from the disk but the one installed copy of
// Chart.js it read at start, answers every request from a bounded pool with
// a bounded head, tells connections beyond it "busy" without a thread of
// their own, and never holds up counting: pictures are taken as the latest
// one when a client is ready for it, never queued.
#ifndef QUILLMOR_STATION_STATION_WEB_H
#define QUILLMOR_STATION_STATION_WEB_H

#include "station_model.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace web {
class Service;
}

namespace station {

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
  int port() const;
  // The token a request that changes something must carry (the configured
  // one, or one made at start when none is configured).
  const std::string& changeToken() const { return changeToken_; }
  // Ends every connection and the serving thread.
  void stop();

private:
  void routes(httplib::Server& s);  // in web_routes.cpp

  StationModel& model_;
  WebSettings settings_;
  std::string chartJs_, changeToken_;
  std::unique_ptr<web::Service> service_;
  std::atomic<bool> stopping_{false};
};

} // namespace station

#endif // QUILLMOR_STATION_STATION_WEB_H
