#include "station_web.h"

#include "crossing_store.h"
#include "csv_field.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include <sys/socket.h>

namespace station {

extern const char* const kDashboardPage;  // dashboard.html, built in

namespace {

using httplib::Request;
using httplib::Response;

const char* const kCookie = "quillmor_token";

// Connections the kernel keeps for the server until it accepts them.
const int kAcceptQueue = 1024;

// Set on the threads that answer connections beyond the limit: they get a
// 503 and nothing else.
thread_local bool tlShed = false;

// Requests are served by a fixed number of workers; a bounded number of
// connections wait for one. A connection beyond that is answered "busy" on a
// short-lived thread of its own, which ends with the answer or when the
// connection has sent nothing for the idle time: an idle flood never takes a
// worker, never holds up accepting, and never grows a queue without end.
class BoundedQueue : public httplib::TaskQueue {
public:
  // `queued` is kept at the number of connections waiting for a worker.
  BoundedQueue(int workers, int waiting, std::shared_ptr<std::atomic<std::size_t>> queued)
      : waiting_(static_cast<std::size_t>(waiting)), queued_(std::move(queued)) {
    for (int i = 0; i < workers; ++i)
      threads_.emplace_back([this] { work(); });
  }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (jobs_.size() < waiting_) {
      jobs_.push_back(std::move(fn));
      *queued_ = jobs_.size();
      lock.unlock();
      wake_.notify_one();
      return;
    }
    ++shedding_;
    std::thread([this, job = std::move(fn)] {
      tlShed = true;
      job();
      std::lock_guard<std::mutex> done(mutex_);
      --shedding_;
      wake_.notify_all();
    }).detach();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
      t.join();
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [&] { return shedding_ == 0; });
  }

private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty())
          return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        *queued_ = jobs_.size();
      }
      job();
    }
  }

  std::size_t waiting_;
  std::shared_ptr<std::atomic<std::size_t>> queued_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  int shedding_ = 0;
  bool stopping_ = false;
};

bool sameText(const std::string& a, const std::string& b) {
  // As long for every guess, so the token cannot be found a byte at a time.
  unsigned char differs = a.size() != b.size();
  for (std::size_t i = 0; i < a.size(); ++i)
    differs |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return differs == 0;
}

std::string randomToken() {
  std::random_device random;
  std::string token;
  const char* const hex = "0123456789abcdef";
  for (int i = 0; i < 32; ++i)
    token += hex[random() % 16];
  return token;
}

std::string cookieValue(const Request& req, const std::string& name) {
  const std::string cookies = req.get_header_value("Cookie");
  std::size_t at = 0;
  while (at < cookies.size()) {
    const std::size_t end = std::min(cookies.find(';', at), cookies.size());
    std::string pair = cookies.substr(at, end - at);
    pair.erase(0, pair.find_first_not_of(' '));
    if (pair.rfind(name + "=", 0) == 0)
      return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return {};
}


std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void refuse(Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_content(nlohmann::json{{"error", why}}.dump(), "application/json");
}

// Each web thread reads the database on a connection of its own.
CrossingReader* readerFor(const std::string& path, std::string& error) {
  thread_local std::unique_ptr<CrossingReader> reader;
  thread_local std::string openedPath;
  if (!reader || openedPath != path) {
    reader = CrossingReader::open(path, error);
    openedPath = path;
  }
  return reader.get();
}

// The `from`, `to` and `camera` of a query: from defaults to the last
// midnight (UTC), to to now.
bool readRange(const Request& req, std::int64_t& from, std::int64_t& to, std::string& why) {
  to = nowMs();
  from = to - to % 86400000;
  if (req.has_param("from") && !parseTime(req.get_param_value("from"), from)) {
    why = "from: not a time (seconds since 1970 or 2026-12-13T08:00:00Z)";
    return false;
  }
  if (req.has_param("to") && !parseTime(req.get_param_value("to"), to)) {
    why = "to: not a time (seconds since 1970 or 2026-12-13T08:00:00Z)";
    return false;
  }
  if (to < from) {
    why = "to is before from";
    return false;
  }
  return true;
}

std::string promLabel(const std::string& value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\' || c == '"')
      out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

} // namespace

bool parseTime(const std::string& text, std::int64_t& utcMs) {
  if (!text.empty() && text.size() <= 12 && text.find_first_not_of("0123456789") == std::string::npos) {
    utcMs = std::stoll(text) * 1000;
    return true;
  }
  std::tm tm{};
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &consumed) != 5 || consumed != 16)
    return false;
  std::size_t at = 16;
  double seconds = 0;
  if (at < text.size() && text[at] == ':') {
    int used = 0;
    if (std::sscanf(text.c_str() + at + 1, "%lf%n", &seconds, &used) != 1 || used < 2 ||
        seconds < 0 || seconds >= 61)
      return false;
    at += 1 + static_cast<std::size_t>(used);
  }
  if (at < text.size() && text[at] == 'Z')
    ++at;
  if (at != text.size() || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 ||
      tm.tm_hour > 23 || tm.tm_min > 59)
    return false;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const std::time_t t = timegm(&tm);
  utcMs = static_cast<std::int64_t>(t) * 1000 + static_cast<std::int64_t>(seconds * 1000 + 0.5);
  return true;
}

std::string utcText(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

std::string metricsText(const std::vector<CameraStatus>& cameras) {
  std::ostringstream out;
  const struct {
    const char* name;
    const char* help;
    long long CameraStatus::*value;
  } counters[] = {
      {"quillmor_frames_total", "Frames counted.", &CameraStatus::frames},
      {"quillmor_crossings_total", "Crossings counted.", &CameraStatus::crossings},
      {"quillmor_frames_dropped_total", "Frames dropped to keep up or lost by the source.",
       &CameraStatus::dropped},
      {"quillmor_reconnects_total", "Times the source was opened again.", &CameraStatus::reconnects},
  };
  for (const auto& c : counters) {
    out << "# HELP " << c.name << " " << c.help << "\n# TYPE " << c.name << " counter\n";
    for (const CameraStatus& camera : cameras)
      out << c.name << "{camera=\"" << promLabel(camera.name) << "\"} " << camera.*c.value << "\n";
  }
  out << "# HELP quillmor_frames_per_second Frames counted a second, lately.\n"
         "# TYPE quillmor_frames_per_second gauge\n";
  for (const CameraStatus& camera : cameras)
    out << "quillmor_frames_per_second{camera=\"" << promLabel(camera.name) << "\"} " << camera.fps
        << "\n";
  out << "# HELP quillmor_camera_up 1 while the camera is counting.\n"
         "# TYPE quillmor_camera_up gauge\n";
  for (const CameraStatus& camera : cameras)
    out << "quillmor_camera_up{camera=\"" << promLabel(camera.name) << "\"} "
        << (camera.state == "counting" ? 1 : 0) << "\n";
  return out.str();
}

StationWeb::StationWeb(StationModel& model, WebSettings settings)
    : model_(model), settings_(std::move(settings)) {}

StationWeb::~StationWeb() { stop(); }

bool StationWeb::start(std::string& error) {
  std::ifstream chart(settings_.chartJs, std::ios::binary);
  chartJs_.assign(std::istreambuf_iterator<char>(chart), std::istreambuf_iterator<char>());
  if (!chart || chartJs_.empty()) {
    error = "cannot read Chart.js at \"" + settings_.chartJs + "\" (Debian's libjs-chart.js)";
    return false;
  }
  changeToken_ = settings_.token.empty() ? randomToken() : settings_.token;
  server_ = std::make_unique<httplib::Server>();
  const int workers = settings_.workers, waiting = settings_.waiting;
  auto queued = std::make_shared<std::atomic<std::size_t>>(0);
  server_->new_task_queue = [workers, waiting, queued] {
    return new BoundedQueue(workers, waiting, queued);
  };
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
  routes();
  // The library's own choice for the listening socket is SO_REUSEPORT, with
  // which a second station on the same port is let in and handed half the
  // connections; SO_REUSEADDR alone still lets a station killed a moment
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
    server_.reset();
    return false;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return true;
}

void StationWeb::stop() {
  stopping_ = true;
  if (server_)
    server_->stop();
  if (thread_.joinable())
    thread_.join();
  server_.reset();
}

void StationWeb::routes() {
  httplib::Server& s = *server_;
  const bool login = !settings_.token.empty();

  s.set_pre_routing_handler([this, login](const Request& req, Response& res) {
    if (tlShed) {
      res.set_header("Connection", "close");
      refuse(res, 503, "the station is busy; try again");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!login || req.path == "/login")
      return httplib::Server::HandlerResponse::Unhandled;
    std::string given = cookieValue(req, kCookie);
    const std::string bearer = req.get_header_value("Authorization");
    if (bearer.rfind("Bearer ", 0) == 0)
      given = bearer.substr(7);
    if (sameText(given, settings_.token))
      return httplib::Server::HandlerResponse::Unhandled;
    if (req.method == "GET" && req.path == "/") {
      res.status = 303;
      res.set_header("Location", "/login");
      return httplib::Server::HandlerResponse::Handled;
    }
    refuse(res, 401, "log in first: the station's token is needed");
    return httplib::Server::HandlerResponse::Handled;
  });

  s.Get("/login", [](const Request&, Response& res) {
    res.set_content(
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Counting station</title></head>"
        "<body><form method=\"post\" action=\"/login\"><label>Station token "
        "<input type=\"password\" name=\"token\" autofocus></label> "
        "<button>Log in</button></form></body></html>",
        "text/html; charset=utf-8");
  });
  s.Post("/login", [this](const Request& req, Response& res) {
    if (settings_.token.empty() || !sameText(req.get_param_value("token"), settings_.token)) {
      refuse(res, 401, "wrong token");
      return;
    }
    res.status = 303;
    res.set_header("Set-Cookie", std::string(kCookie) + "=" + settings_.token +
                                     "; Path=/; HttpOnly; SameSite=Strict");
    res.set_header("Location", "/");
  });

  s.Get("/", [this](const Request&, Response& res) {
    // The token for changes goes into the page: another site's page cannot
    // read it, so it cannot make the browser change the station.
    std::string page = kDashboardPage;
    const std::string mark = "@CHANGE_TOKEN@";
    const std::size_t at = page.find(mark);
    if (at != std::string::npos)
      page.replace(at, mark.size(), changeToken_);
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' blob: data:; style-src 'self' "
                   "'unsafe-inline'; script-src 'self' 'unsafe-inline'");
    res.set_content(page, "text/html; charset=utf-8");
  });
  s.Get("/chart.js", [this](const Request&, Response& res) {
    res.set_header("Cache-Control", "max-age=86400");
    res.set_content(chartJs_, "text/javascript");
  });

  s.Get("/api/cameras", [this](const Request&, Response& res) {
    nlohmann::json cameras = nlohmann::json::array();
    for (const CameraStatus& c : model_.cameras()) {
      nlohmann::json lines = nlohmann::json::array();
      for (const LineStatus& l : c.lines)
        lines.push_back({{"name", l.line.name},
                         {"x1", l.line.a.x}, {"y1", l.line.a.y},
                         {"x2", l.line.b.x}, {"y2", l.line.b.y},
                         {"in", l.in}, {"out", l.out}});
      cameras.push_back({{"name", c.name}, {"state", c.state}, {"since_utc", c.sinceUtc},
                         {"frames", c.frames}, {"dropped", c.dropped},
                         {"reconnects", c.reconnects}, {"crossings", c.crossings},
                         {"fps", c.fps}, {"width", c.width}, {"height", c.height},
                         {"lines", lines}});
    }
    res.set_content(cameras.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
  });

  s.Get("/api/counts", [this](const Request& req, Response& res) {
    std::int64_t from = 0, to = 0;
    std::string why;
    if (!readRange(req, from, to, why))
      return refuse(res, 400, why);
    int interval = 900;
    if (req.has_param("interval")) {
      const std::string text = req.get_param_value("interval");
      if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(text) < 60 || std::stoi(text) > 86400)
        return refuse(res, 400, "interval: seconds from 60 to 86400");
      interval = std::stoi(text);
    }
    CrossingReader* reader = readerFor(settings_.database, why);
    std::vector<CountBin> bins;
    if (!reader || !reader->counts(req.get_param_value("camera"), from, to, interval, bins, why))
      return refuse(res, 500, "the database cannot be read: " + why);
    nlohmann::json rows = nlohmann::json::array();
    for (const CountBin& b : bins)
      rows.push_back({{"start", utcText(b.startMs)}, {"camera", b.camera}, {"line", b.line},
                      {"direction", b.direction}, {"class", b.label}, {"count", b.count}});
    res.set_content(nlohmann::json{{"camera", req.get_param_value("camera")},
                                   {"from", utcText(from)},
                                   {"to", utcText(to)},
                                   {"interval", interval},
                                   {"bins", rows}}
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
  });

  const auto crossingRows = [this](const Request& req, Response& res, bool csv) {
    std::int64_t from = 0, to = 0;
    std::string why;
    if (!readRange(req, from, to, why))
      return refuse(res, 400, why);
    std::size_t limit = csv ? 1000000 : 50;
    if (!csv && req.has_param("limit")) {
      const std::string text = req.get_param_value("limit");
      if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
        return refuse(res, 400, "limit: a number up to 1000");
      limit = std::clamp<std::size_t>(std::stoul(text), 1, 1000);
    }
    CrossingReader* reader = readerFor(settings_.database, why);
    std::string body = csv ? "utc,camera,line,direction,class,speed_kmh,length_m,track,frame\n" : "";
    nlohmann::json rows = nlohmann::json::array();
    const auto decimal = [](const std::optional<double>& v) {
      char text[32] = "";
      if (v)
        std::snprintf(text, sizeof text, "%.1f", *v);
      return std::string(text);
    };
    // The newest first for the page; in time order for a spreadsheet.
    const bool ok = reader && reader->crossings(
        req.get_param_value("camera"), from, to, limit,
        [&](const CrossingRecord& r) {
          if (csv) {
            body += utcText(r.utcMs) + "," + runtime::csvField(r.camera) + "," + runtime::csvField(r.line) + "," +
                    (r.in ? "in" : "out") + "," + runtime::csvField(r.label) + "," + decimal(r.speedKmh) +
                    "," + decimal(r.lengthM) + "," + std::to_string(r.track) + "," +
                    std::to_string(r.frame) + "\n";
          } else {
            rows.push_back({{"utc", utcText(r.utcMs)}, {"camera", r.camera}, {"line", r.line},
                            {"direction", r.in ? "in" : "out"}, {"class", r.label},
                            {"speed_kmh", r.speedKmh ? nlohmann::json(*r.speedKmh) : nlohmann::json()}});
          }
        },
        why, !csv);
    if (!ok)
      return refuse(res, 500, "the database cannot be read: " + why);
    if (csv) {
      res.set_header("Content-Disposition", "attachment; filename=\"crossings.csv\"");
      res.set_content(body, "text/csv; charset=utf-8");
    } else {
      res.set_content(rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                      "application/json");
    }
  };
  s.Get("/api/crossings.csv", [crossingRows](const Request& req, Response& res) {
    crossingRows(req, res, true);
  });
  s.Get("/api/latest", [crossingRows](const Request& req, Response& res) {
    crossingRows(req, res, false);
  });

  s.Get("/metrics", [this](const Request&, Response& res) {
    res.set_content(metricsText(model_.cameras()), "text/plain; version=0.0.4; charset=utf-8");
  });

  s.Get(R"(/api/cameras/([A-Za-z0-9._-]{1,64})/live\.mjpg)", [this](const Request& req,
                                                                    Response& res) {
    const std::string camera = req.matches[1];
    const auto known = model_.cameras();
    if (std::none_of(known.begin(), known.end(), [&](const CameraStatus& c) { return c.name == camera; }))
      return refuse(res, 404, "no camera \"" + camera + "\"");
    const auto gap = std::chrono::milliseconds(
        static_cast<long long>(1000.0 / std::max(0.1, settings_.maxPictureRate)));
    auto sent = std::make_shared<long long>(-1);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "multipart/x-mixed-replace; boundary=quillmorframe",
        [this, camera, gap, sent](std::size_t, httplib::DataSink& sink) {
          // One picture, the latest, when the client has taken the last:
          // a slow client sees fewer pictures, never old ones. A camera with
          // no new picture (stalled, ended) has its last one sent again each
          // second: a browser shows a part of the stream only once more
          // follows, so a page opened then would otherwise stay blank.
          std::string picture;
          long long number = 0;
          const auto now = std::chrono::steady_clock::now();
          const auto deadline = now + gap;
          const auto again = now + std::chrono::seconds(1);
          while (!stopping_) {
            if (model_.picture(camera, picture, number) &&
                (number != *sent || std::chrono::steady_clock::now() >= again))
              break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          if (stopping_)
            return false;
          const bool first = *sent < 0;
          *sent = number;
          const std::string head = std::string(first ? "--quillmorframe\r\n" : "") +
                                   "Content-Type: image/jpeg\r\nContent-Length: " +
                                   std::to_string(picture.size()) + "\r\n\r\n";
          // The boundary at once after the picture: its part is whole.
          const std::string tail = "\r\n--quillmorframe\r\n";
          if (!sink.write(head.data(), head.size()) || !sink.write(picture.data(), picture.size()) ||
              !sink.write(tail.data(), tail.size()))
            return false;
          std::this_thread::sleep_until(deadline);
          return !stopping_.load();
        });
  });

  s.Post(R"(/api/cameras/([A-Za-z0-9._-]{1,64})/lines)", [this](const Request& req, Response& res) {
    if (!sameText(req.get_header_value("X-Quillmor-Token"), changeToken_))
      return refuse(res, 403, "a change needs the station's token (X-Quillmor-Token)");
    const std::string camera = req.matches[1];
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("lines") ||
        !body["lines"].is_array() || body["lines"].empty() || body["lines"].size() > 32)
      return refuse(res, 400, "send {\"lines\": [\"X1,Y1,X2,Y2,NAME\", ...]} (1 to 32 lines)");
    std::vector<counting::CountingLine> lines;
    int index = 0;
    for (const auto& text : body["lines"]) {
      if (!text.is_string())
        return refuse(res, 400, "each line is a text X1,Y1,X2,Y2,NAME");
      const auto parsed = counting::parseLine(text.get<std::string>(), ++index);
      if (const auto* problem = std::get_if<std::string>(&parsed))
        return refuse(res, 400, *problem);
      lines.push_back(std::get<counting::CountingLine>(parsed));
    }
    bool fileRefused = false;
    const std::string problem = model_.setLines(camera, lines, fileRefused);
    if (!problem.empty())
      return refuse(res, fileRefused ? 409 : 400, problem);
    res.set_content("{\"ok\": true}", "application/json");
  });

  s.set_error_handler([](const Request&, Response& res) {
    if (res.body.empty())
      refuse(res, res.status, res.status == 404 ? "no such page" : "refused");
  });
}

} // namespace station
