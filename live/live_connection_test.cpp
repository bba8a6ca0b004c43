// A live source against a real stream: Debian's ffmpeg serving the sample
// road video over HTTP on 127.0.0.1, killed, frozen and restarted under it.
#include "live_connection.h"
#include "stream_server.h"

#include "quiet.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace {

using testing_live::StreamServer;

// Clock seconds per real second while the source reconnects: the waits
// between attempts (1 s, then doubling) pass quickly, and every gap, being
// measured on this clock, is at least the first wait whatever the load.
constexpr double kFast = 10;

struct Fixture {
  live::Clock clock{kFast, std::nullopt};
  std::atomic<bool> stop{false};
  std::vector<std::string> lines;
  // Called with each line as it is reported, on the reading thread, so the
  // test acts on what the source has seen rather than after a guessed time.
  std::function<void(const std::string&)> onLine;
  live::LiveSettings settings;

  Fixture() {
    runtime::silenceLibraryLogs();
    settings.timeoutSeconds = 2;
    settings.reconnectMaxSeconds = 2;
  }
  live::LiveConnection source(const std::string& url) {
    return live::LiveConnection(live::classifySource(url), settings, clock, stop,
                                [this](const std::string& line) {
                                  lines.push_back(line);
                                  if (onLine)
                                    onLine(line);
                                });
  }
};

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

  // Cut: the server dies; once the source has noticed, a new one answers on
  // the same port.
  bool restarted = false;
  f.onLine = [&](const std::string& line) {
    if (line.find("lost ") != std::string::npos)
      restarted = server.start(video, port);
  };
  server.kill();
  readThroughGap(source, frame, arrival);
  EXPECT_TRUE(restarted);
  EXPECT_GE(arrival.gapSeconds, 1.0);  // the first wait before reconnecting
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_NE(f.lines[0].find("lost " + server.url() + ": the source stopped sending"),
            std::string::npos)
      << f.lines[0];
  EXPECT_NE(f.lines[1].find(server.url() + " is back after a gap of"), std::string::npos)
      << f.lines[1];
  EXPECT_EQ(f.lines[0].find('Z'), 23u) << "starts with the UTC time: " << f.lines[0];

  // Silence: the server freezes with the connection open; the read time
  // limit ends the wait, and then a new server answers.
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(source.next(frame, arrival));
  restarted = false;
  f.onLine = [&](const std::string& line) {
    if (line.find("lost ") != std::string::npos) {
      server.kill();
      restarted = server.start(video, port);
    }
  };
  server.pause();
  readThroughGap(source, frame, arrival);
  EXPECT_TRUE(restarted);
  EXPECT_GE(arrival.gapSeconds, 1.0);
  ASSERT_EQ(f.lines.size(), 4u);
  EXPECT_NE(f.lines[2].find("no frame for"), std::string::npos) << f.lines[2];
  EXPECT_EQ(source.gaps().count(), 2);
  EXPECT_EQ(source.framesDropped(), 0);

  // Stop raised while waiting to reconnect: next() gives up at once. The
  // clock now runs a thousand times slower than real time, so the first
  // wait (1 s of it, in steps of a quarter of a real second with the idle
  // work between them) would last a quarter of an hour: only the stop can
  // end it. The stop is raised by the idle work after the wait's first step.
  f.onLine = nullptr;
  f.clock = live::Clock(0.001, std::nullopt);
  int idles = 0;
  source.setIdle([&] {
    if (countWith(f.lines, "lost ") == 3 && ++idles == 2)
      f.stop = true;
  });
  server.kill();
  while (source.next(frame, arrival)) {
  }
  EXPECT_EQ(idles, 2);  // once on the loss, once after the first step; none after the stop
  EXPECT_EQ(countWith(f.lines, "lost "), 3);
}

TEST(LiveStream, UnreachableAtStart) {
  // Without retry: one line naming the stream.
  Fixture f;
  f.settings.retry = false;
  const int port = testing_live::freePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live.ts";
  {
    live::LiveConnection source = f.source(url);
    EXPECT_FALSE(source.start());
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0], "cannot open " + url + " (unreachable, refused or not a video)");
  }

  // With retry: one line saying so, then counting once it answers (the
  // server starts once the source has said it cannot reach it).
  f.lines.clear();
  f.settings.retry = true;
  StreamServer server;
  f.onLine = [&](const std::string& line) {
    if (line.find("cannot reach") != std::string::npos)
      server.start(support::samplePath("road.avi"), port);
  };
  live::LiveConnection source = f.source(url);
  EXPECT_TRUE(source.start());
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(countWith(f.lines, "cannot reach " + url + "; retrying"), 1) << f.lines[0];
  EXPECT_EQ(countWith(f.lines, url + " answered after"), 1) << f.lines[1];
  cv::Mat frame;
  live::Arrival arrival;
  EXPECT_TRUE(source.next(frame, arrival));
  EXPECT_EQ(source.gaps().count(), 0);
}

} // namespace
