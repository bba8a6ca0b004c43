#include "station_web.h"

#include "crossing_store.h"
#include "csv_field.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace station {

extern const char* const kDashboardPage;  // dashboard.html, built in

namespace {

using httplib::Request;
using httplib::Response;

const char* const kCookie = "quillmor_token";

// Connections the kernel keeps for the server until it accepts them.
const int kAcceptQueue = 1024;

// Connections at the door at once; beyond them the oldest is answered
// without waiting for its request.
const std::size_t kMostAtDoor = 512;

// Rows of the crossings CSV read from the database at a time: the answer
// goes out a page at a time, so memory stays bounded however long the range.
const std::size_t kCsvPageRows = 5000;

// Set on the accepting thread while it hands a connection beyond the limits
// to the door.
thread_local bool tlShed = false;

const std::string kBusy = [] {
  const std::string body = "{\"error\": \"the station is busy; try again\"}";
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
         "Content-Length: " + std::to_string(body.size()) +
         "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + body;
}();

// Waits up to `ms` for `sock` to be readable (POLLIN) or writable (POLLOUT).
bool ready(int sock, short what, int ms) {
  pollfd p{sock, what, 0};
  for (;;) {
    const int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR)
      continue;
    return n > 0 && (p.revents & (what | POLLHUP)) != 0 && (what != POLLOUT || !(p.revents & POLLERR));
  }
}

std::string addressText(const sockaddr_storage& address, socklen_t size, int& port) {
  char host[NI_MAXHOST] = "", service[NI_MAXSERV] = "";
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), size, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return {};
  port = std::atoi(service);
  return host;
}

// A connection's bytes as the library reads them, with the request's head
// (its line and header fields) bounded in bytes and in fields: past either
// the read fails, the library answers 400 and closes, so that no client
// makes the station hold more than one head's worth per connection. (Debian's
// library bounds a header line, not their number.) Reads are buffered: the
// library takes the head a byte at a time.
class HeadBoundedStream : public httplib::Stream {
public:
  HeadBoundedStream(int sock, int readMs, int writeMs, std::size_t maxHead, int maxFields)
      : sock_(sock), readMs_(readMs), writeMs_(writeMs), maxHead_(maxHead), maxFields_(maxFields) {}

  bool is_readable() const override { return at_ < got_ || ready(sock_, POLLIN, readMs_); }
  bool is_writable() const override { return ready(sock_, POLLOUT, writeMs_); }

  ssize_t read(char* ptr, size_t size) override {
    if (at_ == got_) {
      if (!ready(sock_, POLLIN, readMs_))
        return -1;
      ssize_t n;
      do
        n = ::recv(sock_, buffer_, sizeof buffer_, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0)
        return n;
      at_ = 0;
      got_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, got_ - at_);
    for (std::size_t i = 0; i < n && inHead_; ++i) {
      const char c = buffer_[at_ + i];
      if (++headBytes_ > maxHead_)
        return -1;
      if (c == '\n') {
        if (lineBytes_ == 0 && lines_ > 0)
          inHead_ = false;  // an empty line after the request line ends the head
        else if (lineBytes_ > 0 && ++lines_ > maxFields_ + 1)  // the request line, then the fields
          return -1;
        lineBytes_ = 0;
      } else if (c != '\r') {
        ++lineBytes_;
      }
    }
    std::memcpy(ptr, buffer_ + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable())
      return -1;
    ssize_t n;
    do
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      ip = addressText(address, size, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      ip = addressText(address, size, port);
  }
  socket_t socket() const override { return sock_; }

private:
  int sock_, readMs_, writeMs_;
  std::size_t maxHead_;
  int maxFields_;
  char buffer_[4096];
  std::size_t at_ = 0, got_ = 0;
  bool inHead_ = true;
  std::size_t headBytes_ = 0, lineBytes_ = 0;
  int lines_ = 0;
};

// Requests are served by a fixed number of workers; a bounded number of
// connections wait for one. A connection beyond that goes to the door (see
// StationWeb::Door) from the accepting thread itself: no thread is started
// per connection, so a flood, or a task limit that lets no thread start,
// never holds up accepting or ends the station.
class BoundedQueue : public httplib::TaskQueue {
public:
  // `queued` is kept at the number of connections waiting for a worker.
  // Throws std::system_error when a worker cannot be started.
  BoundedQueue(int workers, int waiting, std::shared_ptr<std::atomic<std::size_t>> queued)
      : waiting_(static_cast<std::size_t>(waiting)), queued_(std::move(queued)) {
    try {
      for (int i = 0; i < workers; ++i)
        threads_.emplace_back([this] { work(); });
    } catch (...) {
      shutdown();
      throw;
    }
  }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (jobs_.size() < waiting_) {
        jobs_.push_back(std::move(fn));
        *queued_ = jobs_.size();
        wake_.notify_one();
        return;
      }
    }
    tlShed = true;
    fn();
    tlShed = false;
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
      if (t.joinable())
        t.join();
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

// One crossing as a row of the CSV export.
std::string csvRow(const CrossingRecord& r) {
  const auto decimal = [](const std::optional<double>& v) {
    char text[32] = "";
    if (v)
      std::snprintf(text, sizeof text, "%.1f", *v);
    return std::string(text);
  };
  return utcText(r.utcMs) + "," + runtime::csvField(r.camera) + "," + runtime::csvField(r.line) +
         "," + (r.in ? "in" : "out") + "," + runtime::csvField(r.label) + "," +
         decimal(r.speedKmh) + "," + decimal(r.lengthM) + "," + std::to_string(r.track) + "," +
         std::to_string(r.frame) + "\n";
}

// The login form, with `message` (plain text of the station's own) above it.
std::string loginPage(const std::string& message) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Counting station</title></head>"
         "<body>" +
         (message.empty() ? std::string() : "<p class=\"message\">" + message + "</p>") +
         "<form method=\"post\" action=\"/login\"><label>Station token "
         "<input type=\"password\" name=\"token\" autofocus></label> "
         "<button>Log in</button></form></body></html>";
}

// A field of a form sent as the request's body (never of its address).
std::string formField(const Request& req, const std::string& name) {
  if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0)
    return {};
  httplib::Params fields;
  httplib::detail::parse_query_text(req.body, fields);
  const auto found = fields.find(name);
  return found == fields.end() ? std::string() : found->second;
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

// Connections beyond the workers and their waiting room: one thread watches
// them all, reads each request's head (a bounded amount, for at most the
// idle time) and answers 503, so that a client is told "busy" rather than
// cut off, and a flood costs a socket each, never a thread.
class StationWeb::Door {
public:
  // Throws std::system_error when its thread cannot be started.
  explicit Door(int idleMs, std::size_t maxHead) : idle_(idleMs), maxHead_(maxHead) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
      throw std::system_error(errno, std::generic_category(), "pipe");
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      ::close(wake_[0]);
      ::close(wake_[1]);
      throw;
    }
  }

  ~Door() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    poke();
    thread_.join();
    for (const int sock : incoming_)
      ::close(sock);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  // Takes `sock` to be answered "busy" and closed; never blocks.
  void take(int sock) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      incoming_.push_back(sock);
    }
    poke();
  }

private:
  struct Waiting {
    int sock;
    std::chrono::steady_clock::time_point until;
    std::size_t read = 0;
    std::string last;  // the last bytes read, for a head's end across reads
  };

  void poke() {
    const char c = 0;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &c, 1);
  }

  static void answer(int sock) {
    ::send(sock, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(sock, SHUT_WR);
    ::close(sock);
  }

  void run() {
    std::vector<Waiting> waiting;
    std::vector<pollfd> polled;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
          break;
        for (const int sock : incoming_)
          waiting.push_back({sock, std::chrono::steady_clock::now() + idle_, 0, {}});
        incoming_.clear();
      }
      if (waiting.size() > kMostAtDoor) {
        const std::size_t over = waiting.size() - kMostAtDoor;
        for (std::size_t i = 0; i < over; ++i)
          answer(waiting[i].sock);
        waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(over));
      }
      polled.assign(1, pollfd{wake_[0], POLLIN, 0});
      for (const Waiting& w : waiting)
        polled.push_back(pollfd{w.sock, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 100) < 0 && errno != EINTR)
        break;
      char bytes[16384];
      while (::read(wake_[0], bytes, sizeof bytes) > 0) {
      }
      const auto now = std::chrono::steady_clock::now();
      std::vector<Waiting> still;
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        Waiting& w = waiting[i];
        bool done = now >= w.until;
        if (polled[i + 1].revents != 0) {
          const ssize_t n = ::recv(w.sock, bytes, sizeof bytes, MSG_DONTWAIT);
          if (n <= 0) {
            done = done || n == 0 || (errno != EAGAIN && errno != EINTR);
          } else {
            w.read += static_cast<std::size_t>(n);
            w.last += std::string(bytes, static_cast<std::size_t>(n));
            done = done || w.last.find("\r\n\r\n") != std::string::npos || w.read > maxHead_;
            w.last.erase(0, w.last.size() > 3 ? w.last.size() - 3 : 0);
          }
        }
        if (done)
          answer(w.sock);
        else
          still.push_back(std::move(w));
      }
      waiting.swap(still);
    }
    for (const Waiting& w : waiting)
      ::close(w.sock);
  }

  std::chrono::milliseconds idle_;
  std::size_t maxHead_;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  std::vector<int> incoming_;
  bool stopping_ = false;
  std::thread thread_;
};

// The library's server, reading each connection through HeadBoundedStream
// and handing those beyond the limits to the door; the rest (keep-alive,
// timeouts) as the library does it.
class StationWeb::Server : public httplib::Server {
public:
  Server(Door& door, std::size_t maxHead, int maxFields)
      : door_(door), maxHead_(maxHead), maxFields_(maxFields) {}

private:
  bool process_and_close_socket(socket_t sock) override {
    if (tlShed) {
      door_.take(sock);
      return true;
    }
    const auto ms = [](time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); };
    bool served = true;
    for (std::size_t left = keep_alive_max_count_; left > 0 && idleUntilRequest(sock); --left) {
      HeadBoundedStream stream(sock, ms(read_timeout_sec_, read_timeout_usec_),
                               ms(write_timeout_sec_, write_timeout_usec_), maxHead_, maxFields_);
      bool closed = false;
      served = process_request(stream, left == 1, closed, nullptr);
      if (!served || closed)
        break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
  }

  // Waits for the next request on a kept connection: false once the
  // connection has been idle too long or the server stops.
  bool idleUntilRequest(int sock) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET) {
      if (ready(sock, POLLIN, 100))
        return true;
      if (std::chrono::steady_clock::now() >= until)
        return false;
    }
    return false;
  }

  Door& door_;
  std::size_t maxHead_;
  int maxFields_;
};

// Wrong tokens given at the login form, per client address: after each, the
// address waits twice as long as after the one before (1 s, 2 s, 4 s, up to
// 5 minutes) before its next try is heard, right or wrong, so guessing goes
// nowhere while a person who mistypes loses a second. An address is
// forgotten an hour after its last wrong token.
class StationWeb::Throttle {
public:
  // Whole seconds `address` must still wait (0: a try is heard now).
  long long wait(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    const auto found = records_.find(address);
    if (found == records_.end())
      return 0;
    if (now >= found->second.next + std::chrono::hours(1)) {
      records_.erase(found);
      return 0;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(found->second.next - now);
    return left.count() <= 0 ? 0 : (left.count() + 999) / 1000;
  }

  void failed(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    // A bounded record: the long-forgiven go first.
    if (records_.size() >= 10000)
      for (auto r = records_.begin(); r != records_.end();)
        r = now >= r->second.next + std::chrono::hours(1) ? records_.erase(r) : std::next(r);
    if (records_.size() >= 10000 && !records_.count(address))
      records_.erase(records_.begin());
    Record& r = records_[address];
    r.failures = std::min(r.failures + 1, 20);
    r.next = now + std::min<std::chrono::seconds>(std::chrono::seconds(1LL << std::min(r.failures - 1, 9)),
                                                 std::chrono::minutes(5));
  }

  void passed(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.erase(address);
  }

private:
  using Clock = std::chrono::steady_clock;
  struct Record {
    int failures = 0;
    Clock::time_point next;
  };
  std::mutex mutex_;
  std::map<std::string, Record> records_;
};

bool parseTime(const std::string& text, std::int64_t& utcMs) {
  // The last second of 9999: beyond it a year has five digits.
  const std::int64_t latest = 253402300799;
  const auto digits = [&](std::size_t at, std::size_t count) {
    long long value = 0;
    if (at + count > text.size())
      return -1LL;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9')
        return -1LL;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  if (!text.empty() && text.size() <= 12 && digits(0, text.size()) >= 0) {
    const long long seconds = digits(0, text.size());
    if (seconds > latest)
      return false;
    utcMs = seconds * 1000;
    return true;
  }
  // 2026-12-13T08:00, then optionally :SS, .FFF and Z.
  const long long year = digits(0, 4), month = digits(5, 2), day = digits(8, 2),
                  hour = digits(11, 2), minute = digits(14, 2);
  if (text.size() < 16 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59)
    return false;
  std::size_t at = 16;
  std::int64_t ms = 0;
  if (at < text.size() && text[at] == ':') {
    const long long seconds = digits(at + 1, 2);
    if (seconds < 0 || seconds > 60)
      return false;
    ms = seconds * 1000;
    at += 3;
    if (at < text.size() && text[at] == '.') {
      const std::size_t first = ++at;
      for (std::int64_t scale = 100; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, scale /= 10)
        ms += (text[at] - '0') * scale;
      if (at == first || at - first > 9)
        return false;
    }
  }
  if (at < text.size() && text[at] == 'Z')
    ++at;
  if (at != text.size())
    return false;
  std::tm tm{};
  tm.tm_year = static_cast<int>(year) - 1900;
  tm.tm_mon = static_cast<int>(month) - 1;
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_min = static_cast<int>(minute);
  utcMs = static_cast<std::int64_t>(timegm(&tm)) * 1000 + ms;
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

bool StationWeb::knownHost(const std::string& host) const {
  std::string name = host, port;
  if (!name.empty() && name.front() == '[') {
    const std::size_t close = name.find(']');
    if (close == std::string::npos)
      return false;
    port = name.substr(close + 1);
    name = name.substr(1, close - 1);
  } else if (const std::size_t colon = name.rfind(':'); colon != std::string::npos) {
    port = name.substr(colon);
    name.erase(colon);
  }
  if (port.empty() ? port_ != 80 : port != ":" + std::to_string(port_))
    return false;
  const auto lower = [](std::string text) {
    for (char& c : text)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!text.empty() && text.back() == '.')
      text.pop_back();
    return text;
  };
  name = lower(name);
  if (name.empty())
    return false;
  if (name == "localhost" || name == lower(settings_.host))
    return true;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  return ::inet_pton(AF_INET6, name.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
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
  const int workers = settings_.workers, waiting = settings_.waiting;
  auto queued = std::make_shared<std::atomic<std::size_t>>(0);
  // Every thread the web side will have, started now: a station that cannot
  // start them says so at start rather than failing a client later.
  try {
    door_ = std::make_unique<Door>(settings_.idleSeconds * 1000, settings_.maxHead);
    workers_ = std::make_unique<BoundedQueue>(workers, waiting, queued);
  } catch (const std::system_error& e) {
    error = std::string("cannot start the web's threads: ") + e.what();
    door_.reset();
    return false;
  }
  throttle_ = std::make_unique<Throttle>();
  server_ = std::make_unique<Server>(*door_, settings_.maxHead, settings_.maxHeaders);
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

void StationWeb::stop() {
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

void StationWeb::routes() {
  httplib::Server& s = *server_;
  const bool login = !settings_.token.empty();

  s.set_pre_routing_handler([this, login](const Request& req, Response& res) {
    // Without a token the station trusts its loopback, so it must be sure
    // the request is meant for it: a page of another site whose name was
    // made to point at 127.0.0.1 sends its own name as the Host.
    if (!login && !knownHost(req.get_header_value("Host"))) {
      refuse(res, 421, "this station answers only as localhost:" + std::to_string(port_) +
                           " or 127.0.0.1:" + std::to_string(port_) +
                           " (its listen address); give it a token to serve other names");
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

  // Without a token there is nothing to log in to: the dashboard.
  const auto toDashboard = [](Response& res) {
    res.status = 303;
    res.set_header("Location", "/");
  };
  s.Get("/login", [this, toDashboard](const Request&, Response& res) {
    if (settings_.token.empty())
      return toDashboard(res);
    res.set_content(loginPage(""), "text/html; charset=utf-8");
  });
  s.Post("/login", [this, toDashboard](const Request& req, Response& res) {
    if (settings_.token.empty())
      return toDashboard(res);
    if (const long long wait = throttle_->wait(req.remote_addr); wait > 0) {
      res.status = 429;
      res.set_header("Retry-After", std::to_string(wait));
      res.set_content(loginPage("Too many wrong tokens from this address: try again in " +
                                std::to_string(wait) + " s."),
                      "text/html; charset=utf-8");
      return;
    }
    // From the form's body only: a token in the address ends up in logs
    // and the browser's history.
    if (!sameText(formField(req, "token"), settings_.token)) {
      throttle_->failed(req.remote_addr);
      res.status = 401;
      res.set_content(loginPage("Wrong token."), "text/html; charset=utf-8");
      return;
    }
    throttle_->passed(req.remote_addr);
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
    const std::int64_t intervals = (to - from) / (interval * 1000LL) + 1;
    if (intervals > settings_.maxIntervals)
      return refuse(res, 413, "the range holds " + std::to_string(intervals) + " intervals of " +
                                  std::to_string(interval) + " s; at most " +
                                  std::to_string(settings_.maxIntervals) +
                                  " at once: ask for a shorter range or a longer interval");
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

  s.Get("/api/crossings.csv", [this](const Request& req, Response& res) {
    std::int64_t from = 0, to = 0;
    std::string why;
    if (!readRange(req, from, to, why))
      return refuse(res, 400, why);
    if (!readerFor(settings_.database, why))
      return refuse(res, 500, "the database cannot be read: " + why);
    // In time order, a page of rows at a time: each page starts at the last
    // one's time, past the rows of that time already sent (the order is by
    // time, then by row, so they are the page's first).
    struct Place {
      std::int64_t ms;
      std::size_t sentAtMs = 0;
      bool started = false;
    };
    auto place = std::make_shared<Place>(Place{from});
    const std::string camera = req.get_param_value("camera");
    res.set_header("Content-Disposition", "attachment; filename=\"crossings.csv\"");
    res.set_chunked_content_provider(
        "text/csv; charset=utf-8", [this, camera, to, place](std::size_t, httplib::DataSink& sink) {
          std::string problem;
          CrossingReader* reader = readerFor(settings_.database, problem);
          std::string body;
          if (!place->started)
            body = "utc,camera,line,direction,class,speed_kmh,length_m,track,frame\n";
          place->started = true;
          const std::size_t asked = kCsvPageRows + place->sentAtMs;
          std::size_t rows = 0, skip = place->sentAtMs;
          std::int64_t lastMs = place->ms;
          std::size_t atLast = place->sentAtMs;
          const bool ok = reader && reader->crossings(camera, place->ms, to, asked,
              [&](const CrossingRecord& r) {
                ++rows;
                if (skip > 0) {
                  --skip;
                  return;
                }
                body += csvRow(r);
                atLast = r.utcMs == lastMs ? atLast + 1 : 1;
                lastMs = r.utcMs;
              }, problem);
          // A database that fails midway ends the answer without its last
          // chunk: the client sees it cut off, never a shorter whole.
          if (!ok || (!body.empty() && !sink.write(body.data(), body.size())))
            return false;
          place->ms = lastMs;
          place->sentAtMs = atLast;
          if (rows < asked)
            sink.done();
          return true;
        });
  });
  s.Get("/api/latest", [this](const Request& req, Response& res) {
    std::int64_t from = 0, to = 0;
    std::string why;
    if (!readRange(req, from, to, why))
      return refuse(res, 400, why);
    std::size_t limit = 50;
    if (req.has_param("limit")) {
      const std::string text = req.get_param_value("limit");
      if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
        return refuse(res, 400, "limit: a number up to 1000");
      limit = std::clamp<std::size_t>(std::stoul(text), 1, 1000);
    }
    CrossingReader* reader = readerFor(settings_.database, why);
    nlohmann::json rows = nlohmann::json::array();
    // The newest first, for the page.
    const bool ok = reader && reader->crossings(
        req.get_param_value("camera"), from, to, limit,
        [&](const CrossingRecord& r) {
          rows.push_back({{"utc", utcText(r.utcMs)}, {"camera", r.camera}, {"line", r.line},
                          {"direction", r.in ? "in" : "out"}, {"class", r.label},
                          {"speed_kmh", r.speedKmh ? nlohmann::json(*r.speedKmh) : nlohmann::json()}});
        },
        why, true);
    if (!ok)
      return refuse(res, 500, "the database cannot be read: " + why);
    res.set_content(rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
  });

  s.Get("/metrics", [this](const Request&, Response& res) {
    res.set_content(metricsText(model_.cameras()), "text/plain; version=0.0.4; charset=utf-8");
  });

  // The camera's latest picture alone: the page asks for each in turn on
  // one connection, so that it keeps the browser's others (six to a site)
  // for its figures however many cameras there are.
  s.Get(R"(/api/cameras/([A-Za-z0-9._-]{1,64})/picture\.jpg)", [this](const Request& req,
                                                                      Response& res) {
    const std::string camera = req.matches[1];
    std::string jpeg;
    long long serial = 0;
    if (!model_.picture(camera, jpeg, serial)) {
      const auto known = model_.cameras();
      if (std::none_of(known.begin(), known.end(), [&](const CameraStatus& c) { return c.name == camera; }))
        return refuse(res, 404, "no camera \"" + camera + "\"");
      res.set_header("Retry-After", "1");
      return refuse(res, 503, "no picture of \"" + camera + "\" yet");
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(jpeg, "image/jpeg");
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
