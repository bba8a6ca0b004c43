// A web service put together (see web_service.h): the worker pool and the
// door started (web_pool.h), the login check and the routes added
// (web_auth.h), the port bound and served; and all of it ended again.
#include "web_service.h"

#include "web_auth.h"
#include "web_pool.h"

#include <httplib.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include <sys/socket.h>

namespace web {

namespace {

using httplib::Request;
using httplib::Response;

// Connections the kernel keeps for the server until it accepts them.
const int kAcceptQueue = 1024;

} // namespace

bool readChartJs(const std::string& path, std::string& text, std::string& error) {
  std::ifstream chart(path, std::ios::binary);
  text.assign(std::istreambuf_iterator<char>(chart), std::istreambuf_iterator<char>());
  if (!chart || text.empty()) {
    error = "cannot read Chart.js at \"" + path + "\" (Debian's libjs-chart.js)";
    return false;
  }
  return true;
}

Service::Service(ServiceSettings settings) : settings_(std::move(settings)) {}

Service::~Service() { stop(); }

bool Service::start(const std::function<void(httplib::Server&)>& routes, std::string& error) {
  const int workers = settings_.workers, waiting = settings_.waiting;
  auto queued = std::make_shared<std::atomic<std::size_t>>(0);
  // Every thread the web side will have, started now: a service that cannot
  // start them says so at start rather than failing a client later.
  try {
    door_ = std::make_unique<BusyDoor>(settings_.idleSeconds * 1000, settings_.maxHead, settings_.name);
    workers_ = std::make_unique<BoundedQueue>(workers, waiting, queued);
  } catch (const std::system_error& e) {
    error = std::string("cannot start the web's threads: ") + e.what();
    door_.reset();
    return false;
  }
  throttle_ = std::make_unique<LoginThrottle>();
  server_ = std::make_unique<PooledServer>(*door_, settings_.maxHead, settings_.maxHeaders);
  server_->new_task_queue = [this] { return workers_.release(); };
  // A connection kept open holds its worker between requests, so a client
  // that finds every worker held would wait for one to fall idle, or to
  // reach its last request. While any wait, each answer asks its client to
  // close the connection: the worker goes to the next in line, and the
  // client queues behind it with a new one.
  server_->set_post_routing_handler([queued](const Request&, Response& res) {
    if (queued->load() > 0 && res.get_header_value("Connection") != "close")
      res.set_header("Connection", "close");
  });
  server_->set_payload_max_length(settings_.maxBody);
  server_->set_read_timeout(5, 0);
  server_->set_write_timeout(5, 0);
  server_->set_keep_alive_timeout(settings_.idleSeconds);
  server_->set_keep_alive_max_count(100);
  addAuthentication(*server_, settings_.token, settings_.host, port_, *throttle_, settings_.name);
  routes(*server_);
  // The library's own choice for the listening socket is SO_REUSEPORT, with
  // which a second service on the same port is let in and handed half the
  // connections; SO_REUSEADDR alone still lets a service killed a moment
  // ago be started again at once.
  auto listening = std::make_shared<int>(-1);
  server_->set_socket_options([listening](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    *listening = sock;
  });
  if (settings_.port == 0) {
    port_ = server_->bind_to_any_port(settings_.host);
  } else {
    port_ = server_->bind_to_port(settings_.host, settings_.port) ? settings_.port : -1;
  }
  // The library listens with a queue of 5 connections not yet accepted:
  // a burst of clients (a page's requests, a monitoring system's scrapes
  // after a pause) would have its connections dropped and tried again a
  // second or more later. Listening again makes the queue longer.
  if (port_ > 0 && *listening >= 0 && ::listen(*listening, kAcceptQueue) != 0)
    port_ = -1;
  if (port_ <= 0) {
    error = "cannot listen on " + settings_.host + ":" + std::to_string(settings_.port) +
            " (in use, or not an address of this machine)";
    stop();
    return false;
  }
  try {
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  } catch (const std::system_error& e) {
    error = std::string("cannot start the web's threads: ") + e.what();
    stop();
    return false;
  }
  return true;
}

void Service::stop() {
  stopping_ = true;
  if (server_)
    server_->stop();
  if (thread_.joinable())
    thread_.join();
  server_.reset();
  if (workers_)
    workers_->shutdown();
  workers_.reset();
  door_.reset();
}

} // namespace web
