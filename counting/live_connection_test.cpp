// A live source against a real stream: Debian's ffmpeg serving the sample
// road video over HTTP on 127.0.0.1, killed, frozen and restarted under it.
#include "live_connection.h"
#include "stream_server.h"

#include "quiet.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using testing_live::StreamServer;

struct Fixture {
  live::Clock clock;
  std::atomic<bool> stop{false};
  std::vector<std::string> lines;
  live::LiveSettings settings;

  Fixture() {
    runtime::silenceLibraryLogs();
    settings.timeoutSeconds = 2;
    settings.reconnectMaxSeconds = 2;
  }
  live::LiveConnection source(const std::string& url) {
    return live::LiveConnection(live::classifySource(url), settings, clock, stop,
                            [this](const std::string& line) { lines.push_back(line); });
  }
};

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Reads frames until the first one after an interruption (frames received
// before the cut are still delivered); how many came before it, at most 400.
int readThroughGap(live::LiveConnection& source, cv::Mat& frame, live::Arrival& arrival) {
  int before = 0;
  while (source.next(frame, arrival) && arrival.gapSeconds == 0 && before < 400)
    ++before;
  return before;
}

int countWith(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const auto& line : lines)
    n += line.find(part) != std::string::npos;
  return n;
}

TEST(LiveStream, ThroughACutAndASilenceAndBack) {
  Fixture f;
  const int port = testing_live::freePort();
  const std::string video = support::samplePath("road.avi");
  StreamServer server;
  ASSERT_TRUE(server.start(video, port));
  live::LiveConnection source = f.source(server.url());
  ASSERT_TRUE(source.start());
  EXPECT_DOUBLE_EQ(source.fps(), 25);

  cv::Mat frame;
  live::Arrival arrival;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(source.next(frame, arrival));
    EXPECT_EQ(frame.size(), cv::Size(640, 360));
    EXPECT_EQ(arrival.gapSeconds, 0);
  }
  EXPECT_TRUE(f.lines.empty());

  // Cut: the server dies; a new one answers on the same port later.
  server.kill();
  std::thread restart([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    server.start(video, port);
  });
  readThroughGap(source, frame, arrival);
  restart.join();
  EXPECT_GT(arrival.gapSeconds, 1.0);
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_NE(f.lines[0].find("lost " + server.url() + ": the source stopped sending"),
            std::string::npos)
      << f.lines[0];
  EXPECT_NE(f.lines[1].find(server.url() + " is back after a gap of"), std::string::npos)
      << f.lines[1];
  EXPECT_EQ(f.lines[0].find('Z'), 23u) << "starts with the UTC time: " << f.lines[0];

  // Silence: the server freezes with the connection open; the read time
  // limit ends the wait.
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(source.next(frame, arrival));
  server.pause();
  std::thread thaw([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));
    server.kill();
    server.start(video, port);
  });
  readThroughGap(source, frame, arrival);
  thaw.join();
  EXPECT_GT(arrival.gapSeconds, 2.0);
  ASSERT_EQ(f.lines.size(), 4u);
  EXPECT_NE(f.lines[2].find("no frame for"), std::string::npos) << f.lines[2];
  EXPECT_EQ(source.gaps().count(), 2);
  EXPECT_EQ(source.framesDropped(), 0);

  // Stop raised while waiting to reconnect: next() gives up at once.
  server.kill();
  std::atomic<double> raisedAt{0};
  const auto origin = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    raisedAt = secondsSince(origin);
    f.stop = true;
  });
  while (source.next(frame, arrival)) {
  }
  const double endedAt = secondsSince(origin);
  stopper.join();
  EXPECT_LT(endedAt - raisedAt, 0.5);
  EXPECT_EQ(countWith(f.lines, "lost "), 3);
}

TEST(LiveStream, UnreachableAtStart) {
  // Without retry: one line naming the stream, at once.
  Fixture f;
  f.settings.retry = false;
  const int port = testing_live::freePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live.ts";
  {
    live::LiveConnection source = f.source(url);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(source.start());
    EXPECT_LT(secondsSince(before), 1.0);
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0], "cannot open " + url + " (unreachable, refused or not a video)");
  }

  // With retry: one line saying so, then counting once it answers.
  f.lines.clear();
  f.settings.retry = true;
  StreamServer server;
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    server.start(support::samplePath("road.avi"), port);
  });
  live::LiveConnection source = f.source(url);
  EXPECT_TRUE(source.start());
  late.join();
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(countWith(f.lines, "cannot reach " + url + "; retrying"), 1) << f.lines[0];
  EXPECT_EQ(countWith(f.lines, url + " answered after"), 1) << f.lines[1];
  cv::Mat frame;
  live::Arrival arrival;
  EXPECT_TRUE(source.next(frame, arrival));
  EXPECT_EQ(source.gaps().count(), 0);
}

} // namespace
