// The station's web side over real HTTP on the loopback: what each address
// answers from a real database, the token, the Host rule, the login form,
// what it refuses, the live pictures, and floods of idle connections and of
// headers.
#include "station_web.h"

#include "crossing_store.h"
#include "process.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <sstream>

namespace {

using station::CameraStatus;

class FakeStation : public station::StationModel {
public:
  FakeStation() {
    CameraStatus north;
    north.name = "north";
    north.state = "counting";
    north.sinceUtc = "2026-12-13T08:00:00.000Z";
    north.frames = 1200;
    north.crossings = 7;
    north.fps = 25;
    north.width = 640;
    north.height = 360;
    north.lines.push_back({{"gate", {0, 200}, {640, 200}}, 4, 3});
    cameras_.push_back(north);
  }
  std::vector<CameraStatus> cameras() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return cameras_;
  }
  void setHealth(const station::CameraHealth& health) {
    std::lock_guard<std::mutex> lock(mutex_);
    cameras_[0].health = health;
  }
  bool picture(const std::string& camera, std::string& jpeg, long long& serial) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (camera != "north")
      return false;
    ++serial_;
    serial = serial_;
    jpeg = "\xff\xd8 picture " + std::to_string(serial_) + " \xff\xd9";
    return true;
  }
  std::string setLines(const std::string& camera, const std::vector<counting::CountingLine>& lines,
                       bool& /*fileRefused*/) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (camera != "north")
      return "no camera \"" + camera + "\"";
    cameras_[0].lines.clear();
    for (const auto& l : lines)
      cameras_[0].lines.push_back({l, 0, 0});
    return {};
  }

private:
  mutable std::mutex mutex_;
  mutable long long serial_ = 0;
  std::vector<CameraStatus> cameras_;
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

struct Served {
  FakeStation model;
  std::string db;
  std::unique_ptr<station::StationWeb> web;
  std::unique_ptr<httplib::Client> client;

  explicit Served(station::WebSettings settings = {}) {
    db = support::scratchDir() + "/station.db";
    std::string error;
    {
      auto writer = station::CrossingWriter::open(db, error);
      EXPECT_TRUE(writer) << error;
      // 2026-12-13T08:00:00Z is 1797148800 s.
      const std::int64_t eight = 1797148800000;
      for (int i = 0; i < 5; ++i) {
        station::CrossingRecord r;
        r.camera = "north";
        r.line = i == 4 ? "=cmd" : "gate";
        r.in = i % 2 == 0;
        r.label = "car";
        r.utcMs = eight + i * 600000;  // every 10 minutes
        r.speedKmh = i == 0 ? std::optional<double>(47.26) : std::nullopt;
        writer->add(r);
      }
      EXPECT_TRUE(writer->flush());
    }
    settings.port = 0;
    settings.database = db;
    web = std::make_unique<station::StationWeb>(model, settings);
    EXPECT_TRUE(web->start(error)) << error;
    client = std::make_unique<httplib::Client>("127.0.0.1", web->port());
    client->set_read_timeout(10, 0);
  }
};

TEST(StationWeb, AnswersFromTheDatabaseAndTheCameras) {
  Served s;
  auto cameras = s.client->Get("/api/cameras");
  ASSERT_TRUE(cameras);
  EXPECT_EQ(cameras->status, 200);
  const auto list = nlohmann::json::parse(cameras->body);
  EXPECT_EQ(list[0]["name"], "north");
  EXPECT_EQ(list[0]["lines"][0]["name"], "gate");
  EXPECT_EQ(list[0]["lines"][0]["in"], 4);

  // Crossings at 08:00 (in), 08:10 (out), 08:20 (in) | 08:30 (out), 08:40
  // (in), in bins of 30 minutes.
  auto counts = s.client->Get("/api/counts?camera=north&from=2026-12-13T08:00:00Z"
                              "&to=2026-12-13T09:00Z&interval=1800");
  ASSERT_TRUE(counts);
  ASSERT_EQ(counts->status, 200) << counts->body;
  const auto bins = nlohmann::json::parse(counts->body)["bins"];
  ASSERT_EQ(bins.size(), 4u) << bins.dump();
  EXPECT_EQ(bins[0]["start"], "2026-12-13T08:00:00.000Z");
  EXPECT_EQ(bins[0]["direction"], "in");
  EXPECT_EQ(bins[0]["count"], 2);  // 08:00 and 08:20
  EXPECT_EQ(bins[1]["count"], 1);  // 08:10 out
  EXPECT_EQ(bins[2]["start"], "2026-12-13T08:30:00.000Z");

  auto csv = s.client->Get("/api/crossings.csv?camera=north&from=1797148800&to=1797156000");
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  const auto rows = splitLines(csv->body);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0], "utc,camera,line,direction,class,speed_kmh,length_m,track,frame");
  EXPECT_EQ(rows[1], "2026-12-13T08:00:00.000Z,north,gate,in,car,47.3,,0,0");
  EXPECT_EQ(rows[5], "2026-12-13T08:40:00.000Z,north,'=cmd,in,car,,,0,0");  // no formula

  auto latest = s.client->Get("/api/latest?camera=north&from=1797148800&to=1797156000&limit=2");
  ASSERT_TRUE(latest);
  const auto newest = nlohmann::json::parse(latest->body);
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0]["utc"], "2026-12-13T08:40:00.000Z");

  // The latest picture alone, as the page asks for it.
  auto picture = s.client->Get("/api/cameras/north/picture.jpg");
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->status, 200);
  EXPECT_EQ(picture->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(picture->body.rfind("\xff\xd8 picture ", 0), 0u) << picture->body;

  auto metrics = s.client->Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("# TYPE quillmor_frames_total counter\n"
                               "quillmor_frames_total{camera=\"north\"} 1200\n"),
            std::string::npos)
      << metrics->body;
  EXPECT_NE(metrics->body.find("quillmor_camera_up{camera=\"north\"} 1\n"), std::string::npos);

  // The page carries the token for changes and loads nothing from elsewhere.
  auto page = s.client->Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("const CHANGE_TOKEN = \"" + s.web->changeToken() + "\""),
            std::string::npos);
  EXPECT_EQ(page->body.find("http://"), std::string::npos);
  EXPECT_EQ(page->body.find("https://"), std::string::npos);
  auto chart = s.client->Get("/chart.js");
  ASSERT_TRUE(chart);
  EXPECT_GT(chart->body.size(), 10000u);
}

// The view's health in /api/cameras and /metrics: null and no gauge before
// the run told it; then the state, since when and what was measured, and
// one gauge per state, 1 for the one the view is in.
TEST(StationWeb, TheViewsHealthInTheApiAndTheMetrics) {
  Served s;
  const auto cameraAndMetrics = [&] {
    auto cameras = s.client->Get("/api/cameras");
    auto metrics = s.client->Get("/metrics");
    EXPECT_TRUE(cameras && metrics);
    return std::make_pair(nlohmann::json::parse(cameras ? cameras->body : "[{}]")[0],
                          metrics ? metrics->body : std::string());
  };
  auto [before, beforeMetrics] = cameraAndMetrics();
  EXPECT_TRUE(before["health"].is_null()) << before.dump();
  EXPECT_EQ(beforeMetrics.find("quillmor_camera_health{"), std::string::npos) << beforeMetrics;

  s.model.setHealth({"no signal", "2026-12-13T08:05:00.000Z", {{"brightness", 12}, {"sharpness", 0.004}}});
  auto [after, metrics] = cameraAndMetrics();
  EXPECT_EQ(after["health"], nlohmann::json::parse(R"({"state": "no signal", "since_utc": "2026-12-13T08:05:00.000Z",
                                                      "measured": {"brightness": 12, "sharpness": 0.004}})"));
  EXPECT_NE(metrics.find("# TYPE quillmor_camera_health gauge\n"
                         "quillmor_camera_health{camera=\"north\",state=\"ok\"} 0\n"
                         "quillmor_camera_health{camera=\"north\",state=\"dark\"} 0\n"
                         "quillmor_camera_health{camera=\"north\",state=\"moved\"} 0\n"
                         "quillmor_camera_health{camera=\"north\",state=\"blocked\"} 0\n"
                         "quillmor_camera_health{camera=\"north\",state=\"frozen\"} 0\n"
                         "quillmor_camera_health{camera=\"north\",state=\"no signal\"} 1\n"),
            std::string::npos)
      << metrics;
}

TEST(StationWeb, RefusesWhatItMustInOneLine) {
  Served s;
  const struct {
    std::string path;
    int status;
    std::string says;
  } gets[] = {
      {"/../../etc/passwd", 404, "no such page"},
      {"/api/cameras/..%2F..%2Fetc/live.mjpg", 404, "no such page"},
      {"/api/cameras/south/live.mjpg", 404, "no camera \\\"south\\\""},
      {"/api/cameras/south/picture.jpg", 404, "no camera \\\"south\\\""},
      {"/dashboard.html", 404, "no such page"},
      {"/api/counts?from=yesterday", 400, "from: not a time"},
      {"/api/counts?from=1797148800&to=1797130000", 400, "to is before from"},
      {"/api/counts?interval=5", 400, "interval: seconds from 60 to 86400"},
      // Times that are not numbers, or beyond what a date can say.
      {"/api/counts?from=2026-12-13T08:00:nanZ", 400, "from: not a time"},
      {"/api/counts?from=2026-12-13T08:00:infZ", 400, "from: not a time"},
      {"/api/counts?to=2026-12-13T08:00:1e9Z", 400, "to: not a time"},
      {"/api/counts?from=-001-12-13T08:00Z", 400, "from: not a time"},
      {"/api/counts?from=999999999999", 400, "from: not a time"},
      {"/api/latest?from=+2026-12-13T08:00Z", 400, "from: not a time"},
      {"/api/crossings.csv?to=2026-12-13T08:00:00.Z", 400, "to: not a time"},
      // A tiny interval over a long range: refused whole, naming the limit.
      {"/api/counts?from=0&interval=60", 413, "at most 10000 at once"},
      {"/api/latest?limit=-1", 400, "limit: a number up to 1000"},
  };
  for (const auto& c : gets) {
    auto r = s.client->Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_NE(r->body.find(c.says), std::string::npos) << c.path << ": " << r->body;
  }
  httplib::Headers token{{"X-Quillmor-Token", s.web->changeToken()}};
  const struct {
    httplib::Headers headers;
    std::string body;
    int status;
    std::string says;
  } posts[] = {
      {{}, R"({"lines": ["0,100,640,100,new"]})", 403, "needs the station's token"},
      {{{"X-Quillmor-Token", "guess"}}, R"({"lines": ["0,100,640,100,new"]})", 403, "token"},
      {token, "not json", 400, "send {"},
      {token, R"({"lines": ["0,100,0,100,dot"]})", 400, "both ends"},
      {token, std::string(70000, 'x'), 413, ""},
  };
  for (const auto& c : posts) {
    auto r = s.client->Post("/api/cameras/north/lines", c.headers, c.body, "application/json");
    ASSERT_TRUE(r) << c.body.substr(0, 40);
    EXPECT_EQ(r->status, c.status) << c.body.substr(0, 40);
    EXPECT_NE(r->body.find(c.says), std::string::npos) << r->body;
  }
  EXPECT_EQ(s.model.cameras()[0].lines[0].line.name, "gate");  // nothing changed
  auto ok = s.client->Post("/api/cameras/north/lines", token,
                           R"({"lines": ["0,100,640,100,new", "320,0,320,360"]})",
                           "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  const auto lines = s.model.cameras()[0].lines;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].line.name, "new");
  EXPECT_EQ(lines[1].line.name, "line2");
}

TEST(StationWeb, WithATokenEveryRequestNeedsIt) {
  station::WebSettings settings;
  settings.token = "s3cret-token";
  Served s(settings);
  auto none = s.client->Get("/api/cameras");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  auto page = s.client->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 303);
  EXPECT_EQ(page->get_header_value("Location"), "/login");
  auto wrong = s.client->Get("/metrics", {{"Cookie", "quillmor_token=s3cret-tokeN"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  auto bearer = s.client->Get("/metrics", {{"Authorization", "Bearer s3cret-token"}});
  ASSERT_TRUE(bearer);
  EXPECT_EQ(bearer->status, 200);

  // (A wrong token at the form: see TheLoginFormSlowsGuessesFromAnAddress.)
  auto login = s.client->Post("/login", "token=s3cret-token", "application/x-www-form-urlencoded");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 303);
  const std::string cookie = login->get_header_value("Set-Cookie");
  EXPECT_EQ(cookie.rfind("quillmor_token=s3cret-token;", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  auto in = s.client->Get("/api/cameras", {{"Cookie", "a=b; quillmor_token=s3cret-token"}});
  ASSERT_TRUE(in);
  EXPECT_EQ(in->status, 200);
}

// Reads from `fd` until `bytes` have come or `seconds` passed.
std::string readSome(int fd, std::size_t bytes, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buffer[4096];
  while (got.size() < bytes) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Without a token the station answers only requests meant for it: a page
// of another site whose name was pointed at 127.0.0.1 sends that name.
TEST(StationWeb, WithoutATokenOnlyItsOwnHostIsAnswered) {
  Served open;
  const std::string port = std::to_string(open.web->port());
  const struct {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LocalHost.:" + port, 200},
      {"127.3.4.5:" + port, 200},
      {"[::1]:" + port, 200},
      {"rebound.example:" + port, 421},
      {"127.0.0.1.rebound.example:" + port, 421},
      {"127.0.0.1:" + std::to_string(open.web->port() + 1), 421},
      {"127.0.0.1", 421},
      {"[::1", 421},
      {"", 421},
  };
  for (const auto& c : cases) {
    const auto r = open.client->Get("/api/cameras", {{"Host", c.host}});
    ASSERT_TRUE(r) << c.host;
    EXPECT_EQ(r->status, c.status) << "Host: " << c.host;
    if (c.status != 200) {
      EXPECT_EQ(r->body.find("north"), std::string::npos) << r->body;
      EXPECT_NE(r->body.find("localhost:" + port), std::string::npos) << r->body;
    }
  }
  // With a token, the token is the rule: any name a site gives it.
  station::WebSettings settings;
  settings.token = "s3cret-token";
  Served guarded(settings);
  const auto r = guarded.client->Get("/api/cameras", {{"Host", "station.example.org"},
                                                      {"Authorization", "Bearer s3cret-token"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The login form: the token from the form's body alone, a wrong one shows
// the form again with a message, and each wrong one makes the address wait
// longer before its next try is heard.
TEST(StationWeb, TheLoginFormSlowsGuessesFromAnAddress) {
  Served open;
  const auto none = open.client->Post("/login", "token=x", "application/x-www-form-urlencoded");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 303) << "a station without a token has nothing to log in to";
  EXPECT_EQ(none->get_header_value("Location"), "/");

  station::WebSettings settings;
  settings.token = "s3cret-token";
  Served s(settings);
  const auto form = [&](const std::string& query, const std::string& body) {
    auto r = s.client->Post("/login" + query, body, "application/x-www-form-urlencoded");
    EXPECT_TRUE(r);
    return r;
  };
  const auto waitFor = [](const httplib::Result& r) {
    const std::string after = r->get_header_value("Retry-After");
    return after.empty() ? 0 : std::stoi(after);
  };
  // The right token in the address is not taken, and counts as wrong.
  auto inQuery = form("?token=s3cret-token", "");
  EXPECT_EQ(inQuery->status, 401);
  EXPECT_EQ(inQuery->get_header_value("Set-Cookie"), "");
  EXPECT_EQ(inQuery->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(inQuery->body.find("Wrong token."), std::string::npos) << inQuery->body;
  EXPECT_NE(inQuery->body.find("<form method=\"post\" action=\"/login\">"), std::string::npos);
  // At once after it, even the right one waits.
  auto early = form("", "token=s3cret-token");
  EXPECT_EQ(early->status, 429);
  EXPECT_EQ(waitFor(early), 1);
  EXPECT_NE(early->body.find("try again in 1 s"), std::string::npos) << early->body;
  EXPECT_NE(early->body.find("<form"), std::string::npos);
  // A second wrong one: twice the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(form("", "token=guess")->status, 401);
  EXPECT_EQ(waitFor(form("", "token=s3cret-token")), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  auto right = form("", "token=s3cret-token");
  EXPECT_EQ(right->status, 303);
  EXPECT_EQ(right->get_header_value("Set-Cookie").rfind("quillmor_token=s3cret-token;", 0), 0u);
  // Logged in, the address starts again from a short wait.
  EXPECT_EQ(form("", "token=guess")->status, 401);
  EXPECT_EQ(waitFor(form("", "token=guess")), 1);
}

// The largest this process has been in memory so far (VmHWM), in KiB.
long long peakKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stoll(line.substr(6));
  return -1;
}

// The export is every row of the range, however many, sent as it is read:
// rows that share a millisecond across the reads' seams are each sent once.
TEST(StationWeb, TheCsvExportHasEveryRowOfALongRange) {
  Served s;
  const std::int64_t start = 1797148800000;
  const long long total = 1000003;  // past any cut at a round million
  {
    std::string error;
    auto writer = station::CrossingWriter::open(s.db, error);
    ASSERT_TRUE(writer) << error;
    for (long long i = 0; i < total; ++i) {
      station::CrossingRecord r;
      r.camera = "east";
      r.line = "gate";
      r.utcMs = start + i / 7;  // seven to a millisecond
      r.frame = i;
      writer->add(r);
      if (i % 20000 == 0) {
        ASSERT_TRUE(writer->flush());
      }
    }
    ASSERT_TRUE(writer->flush());
  }
  const long long peakBefore = peakKb();
  long long rows = -1, nextFrame = 0;
  bool inOrder = true;
  std::string partial, encoding;
  auto r = s.client->Get(
      "/api/crossings.csv?camera=east&from=0",
      [&](const httplib::Response& response) {
        encoding = response.get_header_value("Transfer-Encoding");
        return true;
      },
      [&](const char* data, std::size_t size) {
        partial.append(data, size);
        std::size_t at = 0;
        for (std::size_t end; (end = partial.find('\n', at)) != std::string::npos; at = end + 1) {
          if (++rows > 0) {
            const std::string row = partial.substr(at, end - at);
            inOrder = inOrder && row.substr(row.rfind(',') + 1) == std::to_string(nextFrame++);
          }
        }
        partial.erase(0, at);
        return true;
      });
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(encoding, "chunked");
  EXPECT_EQ(rows, total);
  EXPECT_TRUE(inOrder) << "a row missing, twice or out of place before frame " << nextFrame;
  EXPECT_EQ(partial, "");
  // Sent as it was read: the export (some 60 MB of CSV) never sat whole in
  // memory.
  const long long peakAfter = peakKb();
  std::printf("%lld rows exported; peak from %lld to %lld KiB\n", rows, peakBefore, peakAfter);
#ifndef __SANITIZE_ADDRESS__
  // (AddressSanitizer holds freed memory back for a while: there the peak
  // tells nothing of what the export keeps.)
  EXPECT_LT(peakAfter - peakBefore, 16 * 1024);
#endif
}

// A request's head is bounded in bytes and in fields, whatever each line's
// length: past either it is refused, not held.
TEST(StationWeb, ARequestHeadIsBounded) {
  station::WebSettings settings;
  settings.maxHead = 16 * 1024;
  settings.maxHeaders = 20;
  Served s(settings);
  const std::string port = std::to_string(s.web->port());
  const auto request = [&](int fields, std::size_t each) {
    std::string head = "GET /api/cameras HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n";
    for (int i = 0; i < fields; ++i)
      head += "X-" + std::to_string(i) + ": " + std::string(each, 'a') + "\r\n";
    return head + "Connection: close\r\n\r\n";
  };
  const struct {
    const char* what;
    std::string request;
    bool refused;
  } cases[] = {
      {"a few fields", request(10, 100), false},
      {"fields up to the limit", request(18, 800), false},
      {"one field too many", request(21, 1), true},
      {"many short fields", request(5000, 1), true},
      {"few fields, too many bytes", request(10, 2000), true},
  };
  for (const auto& c : cases) {
    const int fd = connectTo(s.web->port());
    ASSERT_GE(fd, 0);
    ::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    const std::string answer = readSome(fd, 12, 5);
    ::close(fd);
    // Refused: a 400, or (its request unread) the connection reset.
    if (c.refused) {
      EXPECT_TRUE(answer.empty() || answer.substr(0, 10) == "HTTP/1.1 4") << c.what << ": " << answer;
    } else {
      EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << c.what;
    }
  }
}

TEST(StationWeb, LivePicturesComeAtMostAtTheirRateAndTheNewestOnly) {
  station::WebSettings settings;
  settings.maxPictureRate = 5;
  Served s(settings);
  const int fd = connectTo(s.web->port());
  ASSERT_GE(fd, 0);
  const std::string request = "GET /api/cameras/north/live.mjpg HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(s.web->port()) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  const auto start = std::chrono::steady_clock::now();
  std::string got;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1100))
    got += readSome(fd, 1, 1);
  ::close(fd);
  EXPECT_NE(got.find("multipart/x-mixed-replace; boundary=quillmorframe"), std::string::npos);
  std::size_t parts = 0;
  for (std::size_t at = got.find("Content-Type: image/jpeg"); at != std::string::npos;
       at = got.find("Content-Type: image/jpeg", at + 1))
    ++parts;
  // Five a second at most, in about one second (fewer on a busy machine).
  EXPECT_GE(parts, 2u);
  EXPECT_LE(parts, 7u);
}

TEST(StationWeb, IdleConnectionsBeyondTheLimitGetBusyNotAWorker) {
  station::WebSettings settings;
  settings.workers = 2;
  settings.waiting = 2;
  settings.idleSeconds = 10;  // the idle ones keep their places throughout
  Served s(settings);
  // Idle connections take the workers and the waiting places...
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    const int fd = connectTo(s.web->port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // ...so a real request beyond them is told the station is busy at once,
  // not left waiting.
  const int fd = connectTo(s.web->port());
  ASSERT_GE(fd, 0);
  const std::string request = "GET /api/cameras HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(s.web->port()) + "\r\n\r\n";
  ::send(fd, request.data(), request.size(), 0);
  const std::string answer = readSome(fd, 12, 3);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 503") << answer;
  ::close(fd);
  for (const int i : idle)
    ::close(i);
  // Once they have gone, requests are served again.
  EXPECT_TRUE(support::waitUntil([&] {
    auto r = s.client->Get("/api/cameras");
    return r && r->status == 200;
  }));
}

} // namespace

// The listening socket as the kernel has it: one station alone on its port
// (a second is refused, not handed half the connections), and an accept
// queue with room for a burst of clients (a full one drops their first
// attempt, and they wait a second or more to try again).
TEST(StationWeb, ListensAloneWithRoomForABurst) {
  Served first;
  station::WebSettings settings;
  settings.port = first.web->port();
  FakeStation model;
  station::StationWeb second(model, settings);
  std::string error;
  EXPECT_FALSE(second.start(error));
  EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(settings.port)),
            std::string::npos) << error;

  const auto listening = support::run(
      {"ss", "-Hltn", "sport = :" + std::to_string(first.web->port())});
  ASSERT_EQ(listening.status, 0) << listening.err;
  std::istringstream fields(listening.out);
  std::string state;
  long waiting = -1, backlog = -1;
  fields >> state >> waiting >> backlog;
  EXPECT_EQ(state, "LISTEN") << listening.out;
  EXPECT_GE(backlog, 512) << listening.out;
}

// Clients that keep their connections open each hold a worker between
// requests; one that finds them all held must not wait for another's
// connection to fall idle (or for its hundredth request).
TEST(StationWeb, AWaitingConnectionGetsAWorkerFromTheBusyOnes) {
  station::WebSettings settings;
  settings.workers = 2;
  settings.waiting = 8;
  settings.idleSeconds = 20;  // held connections would keep their workers past the wait below
  Served s(settings);
  std::vector<std::unique_ptr<httplib::Client>> holders;
  for (int i = 0; i < 2; ++i) {
    holders.push_back(std::make_unique<httplib::Client>("127.0.0.1", s.web->port()));
    holders.back()->set_keep_alive(true);
    const auto r = holders.back()->Get("/api/cameras");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
  }
  std::atomic<bool> served{false};
  std::thread late([&] {
    httplib::Client client("127.0.0.1", s.web->port());
    client.set_read_timeout(30, 0);
    const auto r = client.Get("/metrics");
    served = r && r->status == 200;
  });
  // The holders go on making requests, as a dashboard does; one of them
  // is told to close its connection and open a new one.
  // (A few a second: their hundredth request, which closes a connection
  // anyway, is not due within the wait.)
  const bool done = support::waitUntil([&] {
    for (auto& holder : holders)
      holder->Get("/api/cameras");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return served.load();
  }, support::Seconds(10));
  late.join();
  EXPECT_TRUE(done);
}
