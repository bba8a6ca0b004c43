// The hub's web side: the network page, a station's page, a camera's study
// report, the JSON and CSV of the network's database, and the metrics for
// a monitoring system, served by the suite's web service (web/), with its
// token and Host rule, its bounded pool and request heads. It serves
// nothing from the disk but the one installed copy of Chart.js it read at
// start. A database that cannot be reached is answered 503 in one line, and
// the next request tries it again.
#ifndef QUILLMOR_HUB_HUB_WEB_H
#define QUILLMOR_HUB_HUB_WEB_H

#include "hub_database.h"

#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace web {
class Service;
}

namespace hub {

struct HubSettings {
  std::string host = "127.0.0.1";
  int port = 8090;        // 0: any free port (tests)
  std::string token;      // empty: no login (loopback only, Host checked)
  std::string chartJs = "/usr/share/javascript/chart.js/chart.min.js";
  int workers = 16;       // requests served at once, each with its own database connection
  long long maxIntervals = 10000;  // intervals of one /api/counts answer
  long long maxReportDays = 92;    // days of one report
};

class HubWeb {
public:
  HubWeb(const Database& db, HubSettings settings);
  ~HubWeb();
  HubWeb(const HubWeb&) = delete;
  HubWeb& operator=(const HubWeb&) = delete;

  // Reads Chart.js, starts the workers, binds the address and serves on a
  // thread of its own; false with a line in `error` when it cannot.
  bool start(std::string& error);
  int port() const;
  // Ends every connection and the serving thread.
  void stop();

private:
  void routes(httplib::Server& s);

  const Database& db_;
  HubSettings settings_;
  std::string chartJs_;
  std::unique_ptr<web::Service> service_;
};

} // namespace hub

#endif // QUILLMOR_HUB_HUB_WEB_H
