// Who a web service answers (see web_auth.h): the token, its
// cookie and the login form with its throttle, and the Host rule.
#include "web_auth.h"

#include "web_answer.h"

#include <algorithm>
#include <cctype>
#include <random>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace web {

namespace {

using httplib::Request;
using httplib::Response;

// The cookie that a successful POST /login sets and the pre-routing check reads back.
const char* const kCookie = "quillmor_token";

// Splits the Cookie header at each ';', drops leading spaces and returns the value of the first
// pair with that name: for "a=1; quillmor_token=abc" it gives "abc"; no such pair gives an empty
// string.
std::string cookieValue(const Request& req, const std::string& name) {
  const std::string cookies = req.get_header_value("Cookie");
  std::size_t at = 0;
  while (at < cookies.size()) {
    const std::size_t end = std::min(cookies.find(';', at), cookies.size());
    std::string pair = cookies.substr(at, end - at);
    pair.erase(0, pair.find_first_not_of(' '));
    // A prefix test including "=", so a cookie named "quillmor_tokenx" does not match.
    if (pair.rfind(name + "=", 0) == 0)
      return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return {};
}

// The login form of `service`, with `message` (plain text of the service's
// own) above it.
std::string loginPage(const std::string& service, const std::string& message) {
  // The first letter upper-cased for the title: service "station" gives "Station".
  std::string title = service;
  title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head>"
         "<body>" +
         (message.empty() ? std::string() : "<p class=\"message\">" + message + "</p>") +
         "<form method=\"post\" action=\"/login\"><label>" + title + " token "
         "<input type=\"password\" name=\"token\" autofocus></label> "
         "<button>Log in</button></form></body></html>";
}

// A field of a form sent as the request's body (never of its address).
std::string formField(const Request& req, const std::string& name) {
  // Only a url-encoded form body is parsed; any other content type gives an empty field, which
  // never equals a non-empty token.
  if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0)
    return {};
  httplib::Params fields;
  httplib::detail::parse_query_text(req.body, fields);
  const auto found = fields.find(name);
  return found == fields.end() ? std::string() : found->second;
}

} // namespace

// Does not stop at the first difference: each byte of a is XORed with b's byte (0 past b's end)
// and ORed into differs, which starts at 1 when the lengths differ, so the time depends only on
// a's length.
bool sameText(const std::string& a, const std::string& b) {
  unsigned char differs = a.size() != b.size();
  for (std::size_t i = 0; i < a.size(); ++i)
    differs |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return differs == 0;
}

// 32 hex digits of 4 bits each, drawn from std::random_device.
std::string randomToken() {
  std::random_device random;
  std::string token;
  const char* const hex = "0123456789abcdef";
  for (int i = 0; i < 32; ++i)
    token += hex[random() % 16];
  return token;
}

bool knownHost(const std::string& host, const std::string& listenHost, int port) {
  std::string name = host, given;
  if (!name.empty() && name.front() == '[') {
    const std::size_t close = name.find(']');
    if (close == std::string::npos)
      return false;
    given = name.substr(close + 1);
    name = name.substr(1, close - 1);
  } else if (const std::size_t colon = name.rfind(':'); colon != std::string::npos) {
    given = name.substr(colon);
    name.erase(colon);
  }
  // No port means 80, and a given port must match its text exactly: "localhost:08080" is refused
  // for port 8080.
  if (given.empty() ? port != 80 : given != ":" + std::to_string(port))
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
  if (name == "localhost" || name == lower(listenHost))
    return true;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  return ::inet_pton(AF_INET6, name.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Seconds left to wait, rounded up: 1500 ms left gives 2. A record an hour past its next allowed
// time is dropped, so failures are forgiven after an hour without one.
long long LoginThrottle::wait(const std::string& address) {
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

void LoginThrottle::failed(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = Clock::now();
  // A bounded record: the long-forgiven go first.
  if (records_.size() >= 10000)
    for (auto r = records_.begin(); r != records_.end();)
      r = now >= r->second.next + std::chrono::hours(1) ? records_.erase(r) : std::next(r);
  if (records_.size() >= 10000 && !records_.count(address))
    records_.erase(records_.begin());
  Record& r = records_[address];
  // Failures are capped at 20 and the wait doubles from 1 s: 1, 2, 4 and so on to 256 s at the
  // ninth, then 512 capped to 300 s from the tenth on.
  r.failures = std::min(r.failures + 1, 20);
  r.next = now + std::min<std::chrono::seconds>(std::chrono::seconds(1LL << std::min(r.failures - 1, 9)),
                                               std::chrono::minutes(5));
}

void LoginThrottle::passed(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A correct token forgets the address's failures at once.
  records_.erase(address);
}

// Installs a check in front of every route, plus GET and POST /login. With an empty token only
// Host is checked; with one, every request but /login needs the token as cookie or Bearer header.
// port is captured by reference and read at each request, so its variable must outlive the server.
void addAuthentication(httplib::Server& server, const std::string& token,
                       const std::string& listenHost, const int& port, LoginThrottle& throttle,
                       const std::string& service) {
  const bool login = !token.empty();
  server.set_pre_routing_handler([token, listenHost, &port, login, service](const Request& req,
                                                                           Response& res) {
    // Without a token the service trusts its loopback, so it must be sure
    // the request is meant for it: a page of another site whose name was
    // made to point at 127.0.0.1 sends its own name as the Host.
    if (!login && !knownHost(req.get_header_value("Host"), listenHost, port)) {
      refuse(res, 421, "this " + service + " answers only as localhost:" + std::to_string(port) +
                           " or 127.0.0.1:" + std::to_string(port) +
                           " (its listen address); give it a token to serve other names");
      return httplib::Server::HandlerResponse::Handled;
    }
    // /login stays reachable so the form can be used without the token.
    if (!login || req.path == "/login")
      return httplib::Server::HandlerResponse::Unhandled;
    std::string given = cookieValue(req, kCookie);
    const std::string bearer = req.get_header_value("Authorization");
    // A Bearer header takes precedence over the cookie when both are sent.
    if (bearer.rfind("Bearer ", 0) == 0)
      given = bearer.substr(7);
    if (sameText(given, token))
      return httplib::Server::HandlerResponse::Unhandled;
    // A browser opening the front page is sent to the form; any other request without the token
    // gets the JSON 401.
    if (req.method == "GET" && req.path == "/") {
      res.status = 303;
      res.set_header("Location", "/login");
      return httplib::Server::HandlerResponse::Handled;
    }
    refuse(res, 401, "log in first: the " + service + "'s token is needed");
    return httplib::Server::HandlerResponse::Handled;
  });

  // Without a token there is nothing to log in to: the front page.
  const auto toDashboard = [](Response& res) {
    res.status = 303;
    res.set_header("Location", "/");
  };
  server.Get("/login", [token, toDashboard, service](const Request&, Response& res) {
    if (token.empty())
      return toDashboard(res);
    res.set_content(loginPage(service, ""), "text/html; charset=utf-8");
  });
  server.Post("/login", [token, &throttle, toDashboard, service](const Request& req, Response& res) {
    if (token.empty())
      return toDashboard(res);
    // Checked before the token is compared, so an address that must wait cannot try at all.
    if (const long long wait = throttle.wait(req.remote_addr); wait > 0) {
      res.status = 429;
      res.set_header("Retry-After", std::to_string(wait));
      res.set_content(loginPage(service, "Too many wrong tokens from this address: try again in " +
                                std::to_string(wait) + " s."),
                      "text/html; charset=utf-8");
      return;
    }
    // From the form's body only: a token in the address ends up in logs
    // and the browser's history.
    if (!sameText(formField(req, "token"), token)) {
      throttle.failed(req.remote_addr);
      res.status = 401;
      res.set_content(loginPage(service, "Wrong token."), "text/html; charset=utf-8");
      return;
    }
    throttle.passed(req.remote_addr);
    res.status = 303;
    // The cookie holds the token itself; HttpOnly keeps page scripts from reading it and
    // SameSite=Strict keeps requests from other sites from carrying it.
    res.set_header("Set-Cookie", std::string(kCookie) + "=" + token +
                                     "; Path=/; HttpOnly; SameSite=Strict");
    res.set_header("Location", "/");
  });
}

} // namespace web
