// Who a web service of the suite (the station, the hub) answers: with a
// token, only a client that carries it (a bearer header, or the cookie the
// login form sets, the form slowing guesses from an address); without one,
// only requests addressed to the service's own loopback name, so that
// another site's page cannot reach it through a name pointed at 127.0.0.1.
// Apart from the routes so that every route is behind the same check.
#ifndef QUILLMOR_WEB_WEB_AUTH_H
#define QUILLMOR_WEB_WEB_AUTH_H

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace web {

// Whether `a` and `b` are the same, taking as long for every guess so that a
// token cannot be found a byte at a time.
bool sameText(const std::string& a, const std::string& b);

// 32 random hexadecimal digits.
std::string randomToken();

// Whether a Host header names the service listening on `listenHost`:`port`
// (its listen name, localhost or a loopback address, with that port, or
// without one when the port is 80).
bool knownHost(const std::string& host, const std::string& listenHost, int port);

// Wrong tokens given at the login form, per client address: after each, the
// address waits twice as long as after the one before (1 s, 2 s, 4 s, up to
// 5 minutes) before its next try is heard, right or wrong, so guessing goes
// nowhere while a person who mistypes loses a second. An address is
// forgotten an hour after its last wrong token.
class LoginThrottle {
public:
  // Whole seconds `address` must still wait (0: a try is heard now).
  long long wait(const std::string& address);
  void failed(const std::string& address);
  void passed(const std::string& address);

private:
  using Clock = std::chrono::steady_clock;
  struct Record {
    int failures = 0;
    Clock::time_point next;
  };
  std::mutex mutex_;
  std::map<std::string, Record> records_;
};

// Puts the check before every route of `server` and adds the login form
// (GET and POST /login). `token` empty: no login, and the Host rule for
// `listenHost` and `port` instead; `port` is read at each request, so it may
// be set once the server is bound. `port` and `throttle` must outlive the
// server. `service` names it in messages and the form ("station", "hub").
void addAuthentication(httplib::Server& server, const std::string& token,
                       const std::string& listenHost, const int& port, LoginThrottle& throttle,
                       const std::string& service);

} // namespace web

#endif // QUILLMOR_WEB_WEB_AUTH_H
