// A web service of the suite (the station's dashboard, the network's hub)
// put together: the worker pool and its door (web_pool.h), the login check
// or the Host rule before every route (web_auth.h), a long accept queue and
// the port bound and served on a thread of its own. The service's own
// routes are added by its caller; everything about taking connections and
// who may ask is the same for every service.
#ifndef QUILLMOR_WEB_WEB_SERVICE_H
#define QUILLMOR_WEB_WEB_SERVICE_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
class TaskQueue;
}

namespace web {

class BusyDoor;
class LoginThrottle;

struct ServiceSettings {
  std::string name = "station";  // in messages and the login form
  std::string host = "127.0.0.1";
  int port = 8080;        // 0: any free port (tests)
  std::string token;      // empty: no login (loopback only, Host checked)
  int workers = 32;       // requests served at once (a long answer holds one)
  int waiting = 64;       // connections waiting for a worker; beyond them: 503
  int idleSeconds = 2;    // a connection that sends nothing for this long is closed
  std::size_t maxBody = 64 * 1024;  // bytes of a request's body
  std::size_t maxHead = 64 * 1024;  // bytes of a request's line and headers
  int maxHeaders = 100;             // header fields of a request
};

// Reads the installed Chart.js (Debian's libjs-chart.js) that a service's
// pages load from the service itself; false with a line in `error` naming
// the file when it cannot.
bool readChartJs(const std::string& path, std::string& text, std::string& error);

class Service {
public:
  explicit Service(ServiceSettings settings);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the workers and the door, puts the login check before every
  // route, calls `routes` with the server to add the service's own, binds
  // the address and serves on a thread of its own; false with a line in
  // `error` when it cannot.
  bool start(const std::function<void(httplib::Server&)>& routes, std::string& error);
  // The port bound (the one asked for, or the free one found for port 0).
  int port() const { return port_; }
  // True once stop has begun: long answers end early.
  bool stopping() const { return stopping_; }
  // Ends every connection and the serving thread.
  void stop();

private:
  ServiceSettings settings_;
  std::unique_ptr<BusyDoor> door_;
  std::unique_ptr<LoginThrottle> throttle_;
  std::unique_ptr<httplib::TaskQueue> workers_;  // until the server takes them
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
};

} // namespace web

#endif // QUILLMOR_WEB_WEB_SERVICE_H
