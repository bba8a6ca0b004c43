// How the suite's web services (the station's dashboard, the network's hub)
// take their connections: a fixed pool of workers with a bounded waiting
// room, a "door" thread that tells every connection beyond them "busy" (503)
// without a thread of its own, and a server that reads each request's head
// bounded in bytes and in fields. Kept apart from what a service answers and
// who may ask (web_auth.h): this is the part that keeps a flood of clients
// from ending the service.
#ifndef QUILLMOR_WEB_WEB_POOL_H
#define QUILLMOR_WEB_WEB_POOL_H

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace web {

// Connections beyond the workers and their waiting room: one thread watches
// them all, reads each request's head (a bounded amount, for at most the
// idle time) and answers 503, so that a client is told "busy" rather than
// cut off, and a flood costs a socket each, never a thread.
class BusyDoor {
public:
  // `service` names it in the answer ("the station is busy"). Throws
  // std::system_error when its thread cannot be started.
  BusyDoor(int idleMs, std::size_t maxHead, const std::string& service);
  ~BusyDoor();
  BusyDoor(const BusyDoor&) = delete;
  BusyDoor& operator=(const BusyDoor&) = delete;

  // Takes `sock` to be answered "busy" and closed; never blocks.
  void take(int sock);

private:
  void poke();
  void run();

  std::chrono::milliseconds idle_;
  std::size_t maxHead_;
  std::string busy_;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  std::vector<int> incoming_;
  bool stopping_ = false;
  std::thread thread_;
};

// Requests are served by a fixed number of workers; a bounded number of
// connections wait for one. A connection beyond that goes to the door (see
// BusyDoor) from the accepting thread itself: no thread is started per
// connection, so a flood, or a task limit that lets no thread start, never
// holds up accepting or ends the service.
class BoundedQueue : public httplib::TaskQueue {
public:
  // `queued` is kept at the number of connections waiting for a worker.
  // Throws std::system_error when a worker cannot be started.
  BoundedQueue(int workers, int waiting, std::shared_ptr<std::atomic<std::size_t>> queued);

  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

private:
  void work();

  std::size_t waiting_;
  std::shared_ptr<std::atomic<std::size_t>> queued_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

// The library's server, reading each connection with its request's head
// bounded to `maxHead` bytes and `maxFields` header fields (past either the
// library answers 400 and closes), and handing the connections a
// BoundedQueue sheds to `door`; the rest (keep-alive, timeouts) as the
// library does it.
class PooledServer : public httplib::Server {
public:
  PooledServer(BusyDoor& door, std::size_t maxHead, int maxFields)
      : door_(door), maxHead_(maxHead), maxFields_(maxFields) {}

private:
  bool process_and_close_socket(socket_t sock) override;
  bool idleUntilRequest(int sock) const;

  BusyDoor& door_;
  std::size_t maxHead_;
  int maxFields_;
};

} // namespace web

#endif // QUILLMOR_WEB_WEB_POOL_H
