// The worker pool with load shedding (see web_pool.h): the door, the bounded
// queue, the head-bounded stream and the server that joins them.
#include "web_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace web {

namespace {

// Connections at the door at once; beyond them the oldest is answered
// without waiting for its request.
const std::size_t kMostAtDoor = 512;

// Set on the accepting thread while it hands a connection beyond the limits
// to the door.
thread_local bool tlShed = false;

// The whole answer a connection beyond the limits gets, naming `service`.
std::string busyAnswer(const std::string& service) {
  const std::string body = "{\"error\": \"the " + service + " is busy; try again\"}";
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
         "Content-Length: " + std::to_string(body.size()) +
         "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + body;
}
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
// makes the server hold more than one head's worth per connection. (Debian's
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

} // namespace

BusyDoor::BusyDoor(int idleMs, std::size_t maxHead, const std::string& service)
    : idle_(idleMs), maxHead_(maxHead), busy_(busyAnswer(service)) {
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

BusyDoor::~BusyDoor() {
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

void BusyDoor::take(int sock) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    incoming_.push_back(sock);
  }
  poke();
}

void BusyDoor::poke() {
  const char c = 0;
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], &c, 1);
}

namespace {

void answerBusy(int sock, const std::string& busy) {
  ::send(sock, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(sock, SHUT_WR);
  ::close(sock);
}

struct Waiting {
  int sock;
  std::chrono::steady_clock::time_point until;
  std::size_t read = 0;
  std::string last;  // the last bytes read, for a head's end across reads
};

} // namespace

void BusyDoor::run() {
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
        answerBusy(waiting[i].sock, busy_);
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
        answerBusy(w.sock, busy_);
      else
        still.push_back(std::move(w));
    }
    waiting.swap(still);
  }
  for (const Waiting& w : waiting)
    ::close(w.sock);
}

BoundedQueue::BoundedQueue(int workers, int waiting, std::shared_ptr<std::atomic<std::size_t>> queued)
    : waiting_(static_cast<std::size_t>(waiting)), queued_(std::move(queued)) {
  try {
    for (int i = 0; i < workers; ++i)
      threads_.emplace_back([this] { work(); });
  } catch (...) {
    shutdown();
    throw;
  }
}

void BoundedQueue::enqueue(std::function<void()> fn) {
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

void BoundedQueue::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_)
    if (t.joinable())
      t.join();
}

void BoundedQueue::work() {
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

bool PooledServer::process_and_close_socket(socket_t sock) {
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
bool PooledServer::idleUntilRequest(int sock) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
  while (svr_sock_ != INVALID_SOCKET) {
    if (ready(sock, POLLIN, 100))
      return true;
    if (std::chrono::steady_clock::now() >= until)
      return false;
  }
  return false;
}

} // namespace web
