// traffic_station itself, as a site runs it: clients that send garbage,
// probe for files, hold connections open, stop reading or flood it with
// headers while cameras count; connections past a task limit; a kill -9 in
// the middle of a live count; a disk that fills and empties again; its live
// feed on a real MQTT broker, killed and refused. Counting must come out
// exact through all of it.
#include "crossing_store.h"
#include "mosquitto_server.h"
#include "process.h"
#include "stream_server.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace {

using Json = nlohmann::json;
using Totals = std::map<std::string, std::pair<long long, long long>>;  // per line: in, out

const std::string kToken = "counting-station-test-token";

Json truthOf(const std::string& scene) {
  return Json::parse(support::readFile(support::samplePath(scene + ".truth.json")));
}

// The sample `scene` played `times` over as one file. Its frames are all key
// frames (MJPEG), so copying them end to end loses none, and the scenes
// begin and end on an empty road, so the truth is `times` the scene's.
std::string loopedVideo(const std::string& scene, int times) {
  const std::string dir = support::scratchDir();
  std::string list;
  for (int i = 0; i < times; ++i)
    list += "file '" + support::samplePath(scene + ".avi") + "'\n";
  support::writeFile(dir + "/" + scene + ".list", list);
  const std::string video = dir + "/" + scene + "_x" + std::to_string(times) + ".avi";
  const auto made = support::run({FFMPEG_PATH, "-nostdin", "-loglevel", "error", "-y", "-f",
                                  "concat", "-safe", "0", "-i", dir + "/" + scene + ".list", "-c",
                                  "copy", video});
  EXPECT_EQ(made.status, 0) << made.err;
  return video;
}

std::string cameraTable(const std::string& name, const std::string& source, const Json& truth) {
  std::string lines;
  for (const auto& line : truth["lines"])
    lines += (lines.empty() ? "\"" : ", \"") + line.get<std::string>() + "\"";
  return "[[camera]]\nname = \"" + name + "\"\nsource = \"" + source + "\"\nlines = [" + lines +
         "]\n\n";
}

std::string stationTable(int port, const std::string& token) {
  return "[station]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\ndata = \"" +
         support::scratchDir() + "/data\"\n" + (token.empty() ? "" : "token = \"" + token + "\"\n") +
         "\n";
}

// traffic_station on `config`, ready once it says it serves.
std::unique_ptr<support::Process> startStation(const std::string& config,
                                               support::ProcessOptions options = {}) {
  options.endsWithThread = true;
  auto station = std::make_unique<support::Process>(
      std::vector<std::string>{TRAFFIC_STATION_PATH, config}, options);
  EXPECT_TRUE(station->waitForErr([](const std::string& err) {
    return err.find("traffic_station: serving http://") != std::string::npos;
  })) << station->err();
  return station;
}

std::unique_ptr<httplib::Client> clientOf(int port, const std::string& token) {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
  client->set_connection_timeout(5, 0);
  client->set_read_timeout(15, 0);
  if (!token.empty())
    client->set_bearer_token_auth(token);
  return client;
}

int statusOf(const httplib::Result& r) { return r ? r->status : -1; }

// Each camera's state, frames and line totals as the API gives them.
struct Seen {
  std::string state;
  long long frames = 0;
  Totals totals;
};

std::map<std::string, Seen> camerasSeen(httplib::Client& client) {
  std::map<std::string, Seen> seen;
  const auto r = client.Get("/api/cameras");
  if (!r || r->status != 200)
    return seen;
  for (const auto& c : Json::parse(r->body)) {
    Seen& s = seen[c["name"]];
    s.state = c["state"];
    s.frames = c["frames"];
    for (const auto& l : c["lines"])
      s.totals[l["name"]] = {l["in"].get<long long>(), l["out"].get<long long>()};
  }
  return seen;
}

Totals truthTotals(const Json& truth, int times) {
  Totals totals;
  for (const auto& [line, t] : truth["totals"].items())
    totals[line] = {t["in"].get<long long>() * times, t["out"].get<long long>() * times};
  return totals;
}

// The database's totals of `camera` over all time.
Totals storedTotals(const std::string& db, const std::string& camera) {
  std::string error;
  auto reader = station::CrossingReader::open(db, error);
  EXPECT_TRUE(reader) << error;
  std::vector<station::CountBin> bins;
  EXPECT_TRUE(reader && reader->counts(camera, 0, INT64_MAX / 2, 86400, bins, error)) << error;
  Totals totals;
  for (const auto& b : bins)
    (b.direction == "in" ? totals[b.line].first : totals[b.line].second) += b.count;
  return totals;
}

int connectTo(int port, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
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

// Sends `bytes` (as much as the server takes) and reads its answer until it
// closes the connection or `seconds` pass.
std::string exchange(int port, const std::string& bytes, double seconds = 12) {
  const int fd = connectTo(port);
  if (fd < 0)
    return "(no connection)";
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      break;  // the server stopped reading: its answer may wait
    sent += static_cast<std::size_t>(n);
  }
  std::string got;
  const auto end = std::chrono::steady_clock::now() + support::Seconds(seconds);
  char buffer[65536];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0)
      continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

std::size_t entries(const std::string& folder) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d))
      n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST(TrafficStation, CountsEveryFrameWhileHostileClientsHammerIt) {
  const std::string dir = support::scratchDir();
  const int loops = 4;  // so that the cameras are still counting when the clients are done
  const Json junction = truthOf("junction_turns"), twoway = truthOf("traffic_twoway");
  const int port = testing_live::freePort();
  support::writeFile(dir + "/station.toml",
                     stationTable(port, kToken) +
                         cameraTable("junction", loopedVideo("junction_turns", loops), junction) +
                         cameraTable("twoway", loopedVideo("traffic_twoway", loops), twoway));
  auto station = startStation(dir + "/station.toml");
  const std::string proc = "/proc/" + std::to_string(station->pid());
  auto client = clientOf(port, kToken);

  // The token: every request needs it, and nothing is given away without.
  {
    auto bare = clientOf(port, "");
    const auto none = bare->Get("/api/cameras");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 401);
    EXPECT_EQ(none->body.find("junction"), std::string::npos) << none->body;
    EXPECT_EQ(statusOf(bare->Get("/metrics")), 401);
    EXPECT_EQ(statusOf(bare->Get("/api/crossings.csv?from=0")), 401);
    EXPECT_EQ(statusOf(bare->Get("/")), 303);  // to the login page
    auto wrong = clientOf(port, kToken + "x");
    EXPECT_EQ(statusOf(wrong->Get("/api/cameras")), 401);
    const auto right = client->Get("/api/cameras");
    ASSERT_TRUE(right);
    EXPECT_EQ(right->status, 200);
  }
  const std::size_t threadsBefore = entries(proc + "/task");

  // Requests that are broken, too big, or after a file outside the station:
  // each refused with a 4xx (or the connection closed), none answered with
  // a file of the disk.
  const std::string auth = "Authorization: Bearer " + kToken + "\r\n";
  const std::string get = "GET /api/cameras HTTP/1.1\r\nHost: x\r\n" + auth;
  const struct {
    const char* what;
    std::string request;
    bool mayClose;  // the server may hang up without an answer
  } hostile[] = {
      {"garbage request line", "\x01\x02\x03 garbage\r\n\r\n", true},
      {"no version", "GET /api/cameras\r\n\r\n", true},
      {"a header of a megabyte", get + "X-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", true},
      {"a body of 100 MB announced", "POST /api/cameras/junction/lines HTTP/1.1\r\nHost: x\r\n" +
                                         auth + "Content-Length: 104857600\r\n\r\n" +
                                         std::string(1 << 20, '{'), false},
      {"a body sent in endless chunks",
       "POST /api/cameras/junction/lines HTTP/1.1\r\nHost: x\r\n" + auth +
           "Transfer-Encoding: chunked\r\n\r\n" + [] {
             std::string chunks;
             for (int i = 0; i < 200; ++i)
               chunks += "1000\r\n" + std::string(4096, 'x') + "\r\n";
             return chunks;
           }(), true},
      {"bad chunk size", "POST /api/cameras/junction/lines HTTP/1.1\r\nHost: x\r\n" + auth +
                             "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", true},
      {"negative length", "POST /api/cameras/junction/lines HTTP/1.1\r\nHost: x\r\n" + auth +
                              "Content-Length: -5\r\n\r\n", true},
      {"dot dot", "GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", false},
      {"encoded dot dot", "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n",
       false},
      {"through chart.js", "GET /chart.js/../../../../etc/passwd HTTP/1.1\r\nHost: x\r\n" + auth +
                               "\r\n", false},
      {"absolute URL", "GET http://127.0.0.1/../../etc/passwd HTTP/1.1\r\nHost: x\r\n" + auth +
                           "\r\n", false},
      {"encoded NUL", "GET /chart.js%00/../../etc/passwd HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n",
       false},
      {"raw NUL", std::string("GET /chart.js\0/../../etc/passwd HTTP/1.1\r\nHost: x\r\n", 52) +
                      auth + "\r\n", true},
      {"camera name climbing out", "GET /api/cameras/..%2f..%2fetc/live.mjpg HTTP/1.1\r\nHost: x\r\n" +
                                       auth + "\r\n", false},
  };
  // All at once, as a scan would come.
  std::vector<std::future<std::string>> answers;
  for (const auto& h : hostile)
    answers.push_back(std::async(std::launch::async, [&] { return exchange(port, h.request); }));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& h = hostile[i];
    const std::string answer = answers[i].get();
    if (answer.empty() && h.mayClose)
      continue;
    ASSERT_GE(answer.size(), 12u) << h.what << ": " << answer;
    EXPECT_EQ(answer.substr(0, 10), "HTTP/1.1 4") << h.what << ": " << answer.substr(0, 200);
    EXPECT_EQ(answer.find("root:"), std::string::npos) << h.what;
  }

  // A viewer of the live picture that never reads: its socket fills, and
  // nothing else waits for it.
  const int stuck = connectTo(port, 4096);
  ASSERT_GE(stuck, 0);
  const std::string live = "GET /api/cameras/junction/live.mjpg HTTP/1.1\r\nHost: x\r\n" + auth +
                           "\r\n";
  ASSERT_EQ(::send(stuck, live.data(), live.size(), MSG_NOSIGNAL), static_cast<ssize_t>(live.size()));

  // 500 connections opened and left idle: others may be told the station
  // is busy while they last, but are never left hanging.
  std::vector<int> idle;
  for (int i = 0; i < 500; ++i) {
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  for (int i = 0; i < 5; ++i) {
    const auto during = client->Get("/api/cameras");
    ASSERT_TRUE(during) << httplib::to_string(during.error());
    EXPECT_TRUE(during->status == 200 || during->status == 503) << during->status;
  }
  for (const int fd : idle)
    ::close(fd);
  EXPECT_TRUE(support::waitUntil([&] {
    const auto r = client->Get("/api/latest?from=0");
    return r && r->status == 200;
  })) << "no answer after the flood";
  const auto states = camerasSeen(*client);
  // Worth something only if it all came while counting.
  bool counting = false;
  for (const auto& [name, seen] : states)
    counting = counting || seen.state == "counting" || seen.state == "starting";
  EXPECT_TRUE(counting) << "the cameras ended before the clients were done: more loops";

  // The flood's threads and sockets go with it: what is left is the
  // workers' own (a database reader each) and the one stuck viewer.
  EXPECT_TRUE(support::waitUntil([&] { return entries(proc + "/task") <= threadsBefore + 2; },
                                 support::Seconds(30)))
      << entries(proc + "/task") << " threads, " << threadsBefore << " before";
  EXPECT_LT(entries(proc + "/fd"), 200u);
  ::close(stuck);

  // Every frame counted, every crossing as the truth has it, in the API and
  // in the database.
  ASSERT_TRUE(support::waitUntil([&] {
    const auto seen = camerasSeen(*client);
    return seen.size() == 2 && seen.at("junction").state == "ended" && seen.at("twoway").state == "ended";
  }, support::Seconds(100))) << station->err();
  const auto seen = camerasSeen(*client);
  EXPECT_EQ(seen.at("junction").frames, junction["frames"].get<long long>() * loops);
  EXPECT_EQ(seen.at("twoway").frames, twoway["frames"].get<long long>() * loops);
  EXPECT_EQ(seen.at("junction").totals, truthTotals(junction, loops));
  EXPECT_EQ(seen.at("twoway").totals, truthTotals(twoway, loops));
  station->signal(SIGTERM);
  const auto outcome = station->wait();
  EXPECT_TRUE(outcome.exited && outcome.status == 0) << outcome.err;
  EXPECT_EQ(storedTotals(dir + "/data/station.db", "junction"), truthTotals(junction, loops));
  EXPECT_EQ(storedTotals(dir + "/data/station.db", "twoway"), truthTotals(twoway, loops));
}

// The largest the process `pid` has been in memory so far (VmHWM), in KiB.
long long peakKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stoll(line.substr(6));
  return -1;
}

// A station on one camera that counts the two-way scene once, as the user
// nobody when `unprivileged` (limits on tasks bind only such a user); ready
// once the camera has ended, so that only the web side is left to run.
std::unique_ptr<support::Process> endedStation(int port, bool unprivileged) {
  const std::string dir = support::scratchDir();
  std::filesystem::create_directories(dir + "/data");
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir + "/data").c_str(), 0777);
  support::writeFile(dir + "/station.toml",
                     stationTable(port, "") + cameraTable("twoway", support::samplePath("traffic_twoway.avi"),
                                                          truthOf("traffic_twoway")));
  std::vector<std::string> argv{TRAFFIC_STATION_PATH, dir + "/station.toml"};
  if (unprivileged)
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  support::ProcessOptions options;
  options.endsWithThread = true;
#ifdef __SANITIZE_ADDRESS__
  // The leak check at the end needs a thread of its own, which a station
  // under a task limit of 0 cannot start.
  if (unprivileged)
    options.env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
#endif
  auto station = std::make_unique<support::Process>(argv, options);
  EXPECT_TRUE(station->waitForErr([](const std::string& err) {
    return err.find("traffic_station: serving http://") != std::string::npos;
  })) << station->err();
  auto client = clientOf(port, "");
  EXPECT_TRUE(support::waitUntil([&] {
    const auto seen = camerasSeen(*client);
    return seen.count("twoway") && seen.at("twoway").state == "ended";
  }, support::Seconds(100))) << station->err();
  return station;
}

// Connections beyond the workers while no thread can start (a container's
// task limit, ulimit -u) are told the station is busy, take no thread, and
// the station goes on and ends cleanly.
TEST(TrafficStation, ConnectionsPastATaskLimitAreToldBusyAndTheStationGoesOn) {
  const int port = testing_live::freePort();
  auto station = endedStation(port, true);
  // Set as the same user: this test, root, lacks the privilege to set
  // another user's limits.
  const pid_t pid = station->pid();
  EXPECT_EQ(support::asUser(65534, [pid] {
    const rlimit none{0, 0};
    return ::prlimit(pid, RLIMIT_NPROC, &none, nullptr) == 0 ? std::string() : std::string(std::strerror(errno));
  }), "");
  ASSERT_NE(support::readFile("/proc/" + std::to_string(pid) + "/limits")
                .find("Max processes             0                    0"), std::string::npos);

  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  const std::string request = "GET /api/cameras HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 5; ++i) {
    const std::string answer = exchange(port, request);
    EXPECT_TRUE(answer.substr(0, 12) == "HTTP/1.1 503" || answer.substr(0, 12) == "HTTP/1.1 200")
        << answer.substr(0, 200);
  }
  for (const int fd : idle)
    ::close(fd);
  auto client = clientOf(port, "");
  EXPECT_TRUE(support::waitUntil([&] {
    const auto r = client->Get("/api/cameras");
    return r && r->status == 200;
  })) << station->err();
  station->signal(SIGTERM);
  const auto outcome = station->wait();
  EXPECT_TRUE(outcome.exited && outcome.status == 0) << outcome.err;
}

// A client that sends header after header (Debian's cpp-httplib bounds one
// header's length, not their number) grows the station by no more than a
// request head per connection, not by what it sends.
TEST(TrafficStation, AHeaderFloodDoesNotGrowTheStation) {
  const int port = testing_live::freePort();
  auto station = endedStation(port, false);
  const long long before = peakKb(station->pid());
  std::string flood = "GET /api/cameras HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  while (flood.size() < (1u << 20) * 4)
    flood += "X-A: b\r\n";
  flood += "\r\n";
  const int clients = 8;
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < clients; ++i)
    answers.push_back(std::async(std::launch::async, [&] { return exchange(port, flood, 20); }));
  for (auto& answer : answers) {
    const std::string got = answer.get();
    EXPECT_TRUE(got.empty() || got.substr(0, 10) == "HTTP/1.1 4") << got.substr(0, 100);
  }
  const long long after = peakKb(station->pid());
  std::printf("%d clients sent %zu MB of headers; the station's peak grew from %lld to %lld KiB (%+lld)\n",
              clients, clients * flood.size() >> 20, before, after, after - before);
#ifndef __SANITIZE_ADDRESS__
  // (AddressSanitizer holds freed memory back for a while: there the peak
  // tells nothing of what the station keeps.)
  EXPECT_LT(after - before, 8 * 1024);
#endif
  auto client = clientOf(port, "");
  const auto r = client->Get("/api/cameras");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Without a token the station listens only where every address of the name
// is the loopback: a name that merely looks like it may be anyone's.
TEST(TrafficStation, ListensWithoutATokenOnlyOnTheLoopback) {
  const std::string dir = support::scratchDir();
  const struct {
    std::string host;
    bool sound;
  } cases[] = {
      {"127.0.0.1", true},
      {"localhost", true},
      {"[::1]", true},
      {"127.attacker.example", false},
      {"127.0.0.1.nip.example", false},
      {"0.0.0.0", false},
  };
  for (const auto& c : cases) {
    support::writeFile(dir + "/station.toml",
                       "[station]\nlisten = \"" + c.host + ":8080\"\ndata = \"" + dir + "/data\"\n\n" +
                           cameraTable("twoway", support::samplePath("traffic_twoway.avi"),
                                       truthOf("traffic_twoway")));
    const auto checked = support::run({TRAFFIC_STATION_PATH, "--check", dir + "/station.toml"});
    EXPECT_EQ(checked.status, c.sound ? 0 : 1) << c.host << ": " << checked.out << checked.err;
    if (!c.sound) {
      EXPECT_NE(checked.err.find("is not the loopback; give a \"token\""), std::string::npos)
          << c.host << ": " << checked.err;
    }
  }
}

// The crossings CSV of the API, its rows without the header.
std::set<std::string> crossingRows(httplib::Client& client) {
  std::set<std::string> rows;
  const auto r = client.Get("/api/crossings.csv?from=0");
  if (!r || r->status != 200)
    return rows;
  for (const std::string& line : support::lines(r->body))
    if (line.rfind("utc,", 0) != 0)
      rows.insert(line);
  return rows;
}

TEST(TrafficStation, KeepsEveryReportedCrossingThroughAKill) {
  const std::string dir = support::scratchDir();
  const Json junction = truthOf("junction_turns");
  const int port = testing_live::freePort(), streamPort = testing_live::freePort();
  testing_live::StreamServer stream;
  ASSERT_TRUE(stream.start(support::samplePath("junction_turns.avi"), streamPort));
  support::writeFile(dir + "/station.toml",
                     stationTable(port, "") + cameraTable("junction", stream.url(), junction));
  auto station = startStation(dir + "/station.toml");
  auto client = clientOf(port, "");
  std::set<std::string> before;
  ASSERT_TRUE(support::waitUntil([&] { return (before = crossingRows(*client)).size() >= 4; },
                                 support::Seconds(40)))
      << station->err();
  station->kill();

  // On again, on the same configuration, the camera back on the air.
  ASSERT_TRUE(stream.start(support::samplePath("junction_turns.avi"), streamPort));
  station = startStation(dir + "/station.toml");
  std::string error;
  auto reader = station::CrossingReader::open(dir + "/data/station.db", error);
  ASSERT_TRUE(reader) << error;
  EXPECT_EQ(reader->integrity(), "ok");
  const std::set<std::string> after = crossingRows(*client);
  for (const std::string& row : before)
    EXPECT_EQ(after.count(row), 1u) << "lost: " << row;
  // And counting goes on.
  EXPECT_TRUE(support::waitUntil([&] { return crossingRows(*client).size() >= after.size() + 2; },
                                 support::Seconds(40)))
      << station->err();
  station->signal(SIGTERM);
  const auto outcome = station->wait();
  EXPECT_TRUE(outcome.exited && outcome.status == 0) << outcome.err;
}

TEST(TrafficStation, ADiskThatFillsIsOneLineAndCountingGoesOn) {
  const std::string dir = support::scratchDir();
  const int loops = 4;
  const Json twoway = truthOf("traffic_twoway");
  const int port = testing_live::freePort();
  support::writeFile(dir + "/station.toml",
                     stationTable(port, "") +
                         cameraTable("twoway", loopedVideo("traffic_twoway", loops), twoway));
  // No file of the station may grow past 64 KiB: the database's log is the
  // first to reach it, a few commits in.
  support::ProcessOptions options;
  options.fileSizeLimit = 64 * 1024;
  auto station = startStation(dir + "/station.toml", options);
  auto client = clientOf(port, "");
  ASSERT_TRUE(station->waitForErr([](const std::string& err) {
    return err.find("database") != std::string::npos;
  })) << station->err();
  // The camera counts on to the end of its video regardless.
  ASSERT_TRUE(support::waitUntil([&] {
    const auto seen = camerasSeen(*client);
    return seen.count("twoway") && seen.at("twoway").state == "ended";
  }, support::Seconds(100))) << station->err();
  const auto seen = camerasSeen(*client);
  EXPECT_EQ(seen.at("twoway").frames, twoway["frames"].get<long long>() * loops);
  EXPECT_EQ(seen.at("twoway").totals, truthTotals(twoway, loops));

  // Room again: what waited is written.
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(station->pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
  EXPECT_TRUE(support::waitUntil([&] {
    return storedTotals(dir + "/data/station.db", "twoway") == truthTotals(twoway, loops);
  })) << station->err();
  station->signal(SIGTERM);
  const auto outcome = station->wait();
  EXPECT_TRUE(outcome.exited && outcome.status == 0) << outcome.err;
  // One line when it filled, one when it took crossings again: not one a
  // second while it was full.
  std::size_t full = 0, again = 0, other = 0;
  for (const std::string& line : support::lines(outcome.err)) {
    if (line.find("crossings wait in memory") != std::string::npos)
      ++full;
    else if (line.find("takes crossings again") != std::string::npos)
      ++again;
    else if (line.find("traffic_station: serving") != 0)
      ++other;
  }
  EXPECT_EQ(full, 1u) << outcome.err;
  EXPECT_EQ(again, 1u) << outcome.err;
  EXPECT_EQ(other, 0u) << outcome.err;
}

TEST(TrafficStation, CheckSaysEveryProblemAtOnceWithItsKeyAndStartsNothing) {
  const std::string dir = support::scratchDir();
  // No configuration at all: one line, never an abort or a wait.
  for (const std::string& path : {std::string("/dev/zero"), dir, dir + "/none.toml"}) {
    const auto outcome = support::run({TRAFFIC_STATION_PATH, "--check", path});
    EXPECT_TRUE(outcome.exited && outcome.status == 1) << path << ": " << outcome.err;
    EXPECT_EQ(support::lines(outcome.err).size(), 1u) << outcome.err;
    EXPECT_EQ(outcome.err.rfind("traffic_station: " + path + ": the configuration: cannot read \"" +
                                    path + "\": ", 0),
              0u) << outcome.err;
  }

  // What used to pass --check and fail only once the station served, all
  // said in one go, each under its key. A relative source lies beside the
  // configuration, as a mask does.
  support::writeFile(dir + "/three.txt", "0 0 0 0\n640 0 20 0\n640 360 20 40\n");
  ASSERT_EQ(::symlink(support::samplePath("traffic_stop.avi").c_str(), (dir + "/stop.avi").c_str()), 0);
  const std::string head = "[station]\ndata = \"data\"\n\n";
  const std::string video = "source = \"stop.avi\"\n";
  support::writeFile(
      dir + "/station.toml",
      head + "[[camera]]\nname = \"missing\"\nsource = \"none.avi\"\ncolour = [\"red\"]\n" +
          "[[camera]]\nname = \"null\"\nsource = \"/dev/null\"\n" +
          "[[camera]]\nname = \"speed\"\n" + video + "max_speed = 0\nconfirm = 0\n" +
          "[[camera]]\nname = \"bins\"\n" + video +
          "calibration = \"three.txt\"\nlength_bins = \"12.5,5.5\"\n" +
          "[[camera]]\nname = \"files\"\n" + video + "mask = \"nope.png\"\n" +
          "detector = \"cascade:nope.xml\"\nrotate = \"hourly\"\n" +
          "[[camera]]\nname = \"lines\"\n" + video +
          "lines = [\"0,0,9,9,gate\", \"9,0,0,9,gate\", \"1e300,0,-1e300,180\"]\ninterval = \"nan\"\n" +
          "[[camera]]\nname = \"station.db\"\n" + video);
  const auto outcome = support::run({TRAFFIC_STATION_PATH, "--check", dir + "/station.toml"});
  EXPECT_TRUE(outcome.exited && outcome.status == 1) << outcome.err;
  const std::string at = "traffic_station: " + dir + "/station.toml: ";
  const std::vector<std::string> expected = {
      at + "camera 1 (\"missing\"): key \"colour\": unknown",
      at + "camera 7 (\"station.db\"): key \"name\": must be 1 to 64 letters, digits, '-', '_' or "
           "'.', not beginning \"station.\" (it names the camera's folder, beside the station's "
           "own files)",
      at + "camera 1 (\"missing\"): key \"source\": the video \"" + dir +
          "/none.avi\" could not be opened",
      at + "camera 2 (\"null\"): key \"source\": /dev/null is not a video device",
      at + "camera 3 (\"speed\"): key \"confirm\": Value 0 not in range 1 to 1000",
      at + "camera 3 (\"speed\"): key \"max_speed\": must be a number above 0 km/h",
      at + "camera 4 (\"bins\"): key \"calibration\": ",
      at + "camera 4 (\"bins\"): key \"length_bins\": \"12.5,5.5\": lengths must go up",
      at + "camera 5 (\"files\"): key \"mask\": cannot read the mask \"" + dir + "/nope.png\"",
      at + "camera 5 (\"files\"): key \"detector\": the cascade \"" + dir + "/nope.xml\" could not be loaded",
      at + "camera 5 (\"files\"): key \"rotate\": is for live sources",
      at + "camera 6 (\"lines\"): key \"lines\": \"9,0,0,9,gate\": another line is named \"gate\"",
      at + "camera 6 (\"lines\"): key \"lines\": \"1e300,0,-1e300,180\": \"1e300\" is more than 100000 pixels",
      at + "camera 6 (\"lines\"): key \"interval\": nan is not a finite number",
  };
  const std::vector<std::string> said = support::lines(outcome.err);
  for (const std::string& line : expected)
    EXPECT_TRUE(std::any_of(said.begin(), said.end(),
                            [&](const std::string& s) { return s.rfind(line, 0) == 0; }))
        << line << "\nnot among:\n" << outcome.err;
  EXPECT_EQ(said.size(), expected.size()) << outcome.err;
  EXPECT_FALSE(std::filesystem::exists(dir + "/data"));

  // Sound once the problems are gone, and the relative source is found.
  support::writeFile(dir + "/station.toml", head + "[[camera]]\nname = \"stop\"\n" + video +
                                                "lines = [\"320,0,320,360,middle\"]\n");
  const auto sound = support::run({TRAFFIC_STATION_PATH, "--check", dir + "/station.toml"});
  EXPECT_TRUE(sound.exited && sound.status == 0) << sound.err;
  EXPECT_EQ(sound.out, dir + "/station.toml: sound, 1 camera\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/data"));
}

TEST(TrafficStation, ASecondStationOnTheSameDataFolderIsRefusedBeforeItStartsAnything) {
  const std::string dir = support::scratchDir();
  const Json twoway = truthOf("traffic_twoway");
  const int port = testing_live::freePort();
  const std::string camera = cameraTable("twoway", loopedVideo("traffic_twoway", 4), twoway);
  support::writeFile(dir + "/first.toml", stationTable(port, "") + camera);
  auto first = startStation(dir + "/first.toml");
  const int otherPort = testing_live::freePort();
  support::writeFile(dir + "/second.toml", stationTable(otherPort, "") + camera);
  const auto second = support::run({TRAFFIC_STATION_PATH, dir + "/second.toml"});
  EXPECT_TRUE(second.exited && second.status == 1) << second.err;
  ASSERT_EQ(support::lines(second.err).size(), 1u) << second.err;
  EXPECT_NE(second.err.find("is being written by another run"), std::string::npos) << second.err;
  // Nothing of it started: its port was never opened.
  EXPECT_EQ(connectTo(otherPort), -1);
  // The first goes on, and ends as it would have.
  auto client = clientOf(port, "");
  EXPECT_EQ(statusOf(client->Get("/api/cameras")), 200);
  first->signal(SIGTERM);
  const auto outcome = first->wait();
  EXPECT_TRUE(outcome.exited && outcome.status == 0) << outcome.err;
}


// The station on a real mosquitto: the [network] keys for `broker` and the
// station's name.
std::string mqttTable(const support::MosquittoServer& broker, const std::string& more = "") {
  return "[network]\nstation = \"site-a\"\nmqtt = \"" + broker.url() + "\"\n" + more + "\n";
}

bool hasPayload(const std::vector<support::MqttMessage>& all, std::size_t after,
                const std::string& topic, const std::string& payload) {
  for (std::size_t i = after; i < all.size(); ++i)
    if (all[i].topic == topic && all[i].payload == payload)
      return true;
  return false;
}

TEST(TrafficStation, PublishesItsCrossingsStatusAndSensorsOverMqttAndItsWillWhenKilled) {
  const std::string dir = support::scratchDir();
  const int loops = 2;
  const Json twoway = truthOf("traffic_twoway");
  support::MosquittoServer broker;
  ASSERT_TRUE(broker.start()) << broker.log();
  support::MqttSubscriber sub(broker.port(), "#");
  ASSERT_TRUE(sub.waitSubscribed());
  const int port = testing_live::freePort();
  support::writeFile(dir + "/station.toml",
                     stationTable(port, "") + mqttTable(broker) +
                         cameraTable("twoway", loopedVideo("traffic_twoway", loops), twoway));
  auto station = startStation(dir + "/station.toml");

  // Every crossing once per seq, each with its fields, adding up to the
  // truth.
  const std::string crossingTopic = "quillmor/site-a/twoway/crossing";
  const std::size_t expected = twoway["crossings"].size() * loops;
  const auto crossings = [&](const std::vector<support::MqttMessage>& all) {
    std::map<long long, Json> bySeq;
    for (const auto& m : all)
      if (m.topic == crossingTopic) {
        const Json c = Json::parse(m.payload);
        bySeq[c.at("seq").get<long long>()] = c;
      }
    return bySeq;
  };
  ASSERT_TRUE(sub.waitFor([&](const auto& all) { return crossings(all).size() >= expected; },
                          support::Seconds(100)))
      << station->err();
  const std::map<long long, Json> bySeq = crossings(sub.messages());
  ASSERT_EQ(bySeq.size(), expected);
  EXPECT_EQ(bySeq.begin()->first, 1);
  EXPECT_EQ(bySeq.rbegin()->first, static_cast<long long>(expected));
  Totals published;
  for (const auto& [seq, c] : bySeq) {
    EXPECT_EQ(c.at("camera"), "twoway");
    EXPECT_EQ(c.at("utc").get<std::string>().size(), 24u) << c;
    (c.at("direction") == "in" ? published[c.at("line")].first : published[c.at("line")].second)++;
  }
  EXPECT_EQ(published, truthTotals(twoway, loops));

  // The camera's status, retained, comes to say today's totals.
  const std::string statusTopic = "quillmor/site-a/twoway/status";
  const auto todayOf = [&](const Json& status) {
    Totals totals;
    for (const auto& [line, t] : status.at("today").items())
      totals[line] = {t.at("in").get<long long>(), t.at("out").get<long long>()};
    return totals;
  };
  EXPECT_TRUE(sub.waitFor([&](const auto& all) {
    for (const auto& m : all)
      if (m.topic == statusTopic && todayOf(Json::parse(m.payload)) == truthTotals(twoway, loops))
        return true;
    return false;
  }, support::Seconds(30)));
  // Home Assistant's configs: one per line and direction, each naming it.
  std::set<std::string> sensors;
  for (const auto& m : sub.messages())
    if (m.topic.rfind("homeassistant/sensor/", 0) == 0 && !m.payload.empty())
      sensors.insert(Json::parse(m.payload).at("unique_id").get<std::string>());
  EXPECT_EQ(sensors, (std::set<std::string>{
                         "quillmor_site-a_twoway_middle_in", "quillmor_site-a_twoway_middle_out",
                         "quillmor_site-a_twoway_south_in", "quillmor_site-a_twoway_south_out"}));
  auto client = clientOf(port, "");
  const auto metrics = client->Get("/metrics");
  ASSERT_EQ(statusOf(metrics), 200);
  EXPECT_NE(metrics->body.find("\nquillmor_mqtt_connected 1\n"), std::string::npos) << metrics->body;
  EXPECT_NE(metrics->body.find("\nquillmor_mqtt_dropped_total 0\n"), std::string::npos);

  // Killed: the broker says the station's last will; back: "online".
  const std::string stationTopic = "quillmor/site-a/status";
  std::size_t mark = sub.messages().size();
  station->kill();
  EXPECT_TRUE(sub.waitFor([&](const auto& all) {
    return hasPayload(all, mark, stationTopic, "offline");
  })) << broker.log();
  mark = sub.messages().size();
  station = startStation(dir + "/station.toml");
  EXPECT_TRUE(sub.waitFor([&](const auto& all) {
    return hasPayload(all, mark, stationTopic, "online");
  })) << station->err();
  // Stopped on purpose, it says "offline" itself.
  mark = sub.messages().size();
  station->signal(SIGTERM);
  const auto outcome = station->wait();
  EXPECT_TRUE(outcome.exited && outcome.status == 0) << outcome.err;
  EXPECT_TRUE(hasPayload(sub.messages(), mark, stationTopic, "offline"));
}

TEST(TrafficStation, AWrongMqttPasswordIsOneLineAndCountingGoesOn) {
  const std::string dir = support::scratchDir();
  const Json twoway = truthOf("traffic_twoway");
  support::MosquittoServer broker("counter", "right-secret");
  ASSERT_TRUE(broker.start()) << broker.log();
  support::writeFile(dir + "/mqtt.pass", "wrong-secret\n");
  const int port = testing_live::freePort();
  support::writeFile(dir + "/station.toml",
                     stationTable(port, "") +
                         mqttTable(broker, "mqtt_user = \"counter\"\nmqtt_passfile = \"mqtt.pass\"\n") +
                         cameraTable("twoway", loopedVideo("traffic_twoway", 2), twoway));
  auto station = startStation(dir + "/station.toml");
  EXPECT_TRUE(support::waitUntil([&] {
    return storedTotals(dir + "/data/station.db", "twoway") == truthTotals(twoway, 2);
  }, support::Seconds(100))) << station->err();
  // Long enough for the feed to have tried a few times.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  station->signal(SIGTERM);
  const auto outcome = station->wait();
  EXPECT_TRUE(outcome.exited && outcome.status == 0) << outcome.err;
  std::size_t refused = 0, other = 0;
  for (const std::string& line : support::lines(outcome.err)) {
    if (line.find("traffic_station: the MQTT broker at 127.0.0.1:" + std::to_string(broker.port()) +
                  " refused the connection") == 0)
      ++refused;
    else if (line.find("traffic_station: serving") != 0)
      ++other;
  }
  EXPECT_EQ(refused, 1u) << outcome.err;
  EXPECT_EQ(other, 0u) << outcome.err;
  EXPECT_EQ(outcome.err.find("secret"), std::string::npos);
}

} // namespace
