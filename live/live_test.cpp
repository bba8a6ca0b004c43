// The pure pieces of live counting: time, source names, period files, the
// gap record and the even dropping of frames.
#include "live_clock.h"
#include "live_outputs.h"
#include "live_connection.h"
#include "live_study.h"
#include "traffic_counter.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace {

using live::WallTime;

WallTime at(const std::string& text) {
  const auto time = live::parseUtc(text);
  EXPECT_TRUE(time) << text;
  return time.value_or(WallTime{});
}

TEST(LiveClock, UtcTextRoundTrips) {
  EXPECT_EQ(live::formatUtc(at("2026-12-12T18:04:05.123Z")), "2026-12-12T18:04:05.123Z");
  EXPECT_EQ(live::formatUtc(at("2024-02-29T23:59:59Z")), "2024-02-29T23:59:59.000Z");
  EXPECT_EQ(live::formatUtc(at("1970-01-01T00:00:00.5Z")), "1970-01-01T00:00:00.500Z");
  for (const char* bad : {"", "2026-12-12", "2026-12-12T18:04:05", "2026-13-01T00:00:00Z",
                          "2026-12-12T18:04:05.Z", "2026-12-12T18:04:05Zx", "2026-12-12 18:04:05Z"})
    EXPECT_FALSE(live::parseUtc(bad)) << bad;
}

TEST(LiveClock, TestVariableScalesAndStartsTheClock) {
  std::string error;
  ::setenv(live::kTestClockVariable, "3600,2026-12-12T17:59:00Z", 1);
  const auto fast = live::Clock::fromEnvironment(error);
  ASSERT_TRUE(fast) << error;
  EXPECT_EQ(fast->scale(), 3600);
  const WallTime first = fast->now();
  EXPECT_GE(first, at("2026-12-12T17:59:00Z"));
  EXPECT_LT(first, at("2026-12-12T18:30:00Z"));
  std::atomic<bool> stop{false};
  EXPECT_TRUE(fast->sleepFor(3600, stop));  // one real second
  EXPECT_GE(live::Clock::secondsBetween(first, fast->now()), 3600);

  stop = true;
  EXPECT_FALSE(fast->sleepFor(1e9, stop));  // a raised flag ends the wait at once

  for (const char* bad : {"0", "-2", "fast", "10,yesterday", "1e9"}) {
    ::setenv(live::kTestClockVariable, bad, 1);
    error.clear();
    EXPECT_FALSE(live::Clock::fromEnvironment(error)) << bad;
    EXPECT_NE(error.find(bad), std::string::npos) << error;
  }
  ::unsetenv(live::kTestClockVariable);
  const auto real = live::Clock::fromEnvironment(error);
  ASSERT_TRUE(real);
  EXPECT_EQ(real->scale(), 1);
}

TEST(LiveConnection, ClassifiesTheSourceArgument) {
  using live::SourceKind;
  struct Case {
    const char* text;
    SourceKind kind;
    int index;
  } cases[] = {
      {"road.avi", SourceKind::File, -1},
      {"videos/2026/cam.mp4", SourceKind::File, -1},
      {"file:///srv/road.avi", SourceKind::File, -1},
      {"0", SourceKind::Camera, 0},
      {"12", SourceKind::Camera, 12},
      {"/dev/video2", SourceKind::Camera, 2},
      {"/dev/v4l/by-id/usb-cam-video-index0", SourceKind::Camera, -1},
      {"rtsp://10.0.0.5:554/stream1", SourceKind::Stream, -1},
      {"http://127.0.0.1:8080/live.ts", SourceKind::Stream, -1},
      {"HTTPS://cams.example/a.m3u8", SourceKind::Stream, -1},
      {"udp://@239.0.0.1:1234", SourceKind::Stream, -1},
      {"tcp://cam:9000", SourceKind::Stream, -1},
      {"srt://cam:9000?mode=caller", SourceKind::Stream, -1},
      {"12a", SourceKind::File, -1},
      {"-1", SourceKind::File, -1},
      {"c:/x.avi", SourceKind::File, -1},
  };
  for (const Case& c : cases) {
    const live::SourceAddress address = live::classifySource(c.text);
    EXPECT_EQ(address.kind, c.kind) << c.text;
    EXPECT_EQ(address.cameraIndex, c.index) << c.text;
    EXPECT_EQ(address.location, c.text);
  }
}

TEST(LiveConnection, LogNamesHideUrlPasswords) {
  EXPECT_EQ(live::displayName("rtsp://admin:s3cret@10.0.0.5/ch1"), "rtsp://admin:***@10.0.0.5/ch1");
  EXPECT_EQ(live::displayName("rtsp://admin@10.0.0.5/ch1"), "rtsp://admin@10.0.0.5/ch1");
  EXPECT_EQ(live::displayName("http://cam:8080/a@b"), "http://cam:8080/a@b");
  EXPECT_EQ(live::displayName("road@night.avi"), "road@night.avi");
}

TEST(RollingCsv, PeriodFileNames) {
  const WallTime t = at("2026-12-12T18:59:59.999Z");
  using live::Rotation;
  struct Case {
    const char* base;
    Rotation rotation;
    const char* expected;
  } cases[] = {
      {"counts.csv", Rotation::Hourly, "counts.2026-12-12T18.csv"},
      {"counts.csv", Rotation::Daily, "counts.2026-12-12.csv"},
      {"counts.csv", Rotation::None, "counts.csv"},
      {"out/counts", Rotation::Hourly, "out/counts.2026-12-12T18"},
      {"run.d/counts", Rotation::Daily, "run.d/counts.2026-12-12"},
      {".counts", Rotation::Daily, ".counts.2026-12-12"},
      {"a.b.csv", Rotation::Daily, "a.b.2026-12-12.csv"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(live::periodPath(c.base, c.rotation, t), c.expected) << c.base;
  EXPECT_EQ(live::periodPath("c.csv", Rotation::Hourly, at("2026-12-12T19:00:00Z")),
            "c.2026-12-12T19.csv");
  EXPECT_EQ(live::periodPath("c.csv", Rotation::Daily, at("2027-01-01T00:00:00Z")),
            "c.2027-01-01.csv");
  EXPECT_EQ(live::parseRotation("hourly"), Rotation::Hourly);
  EXPECT_EQ(live::parseRotation("daily"), Rotation::Daily);
  EXPECT_FALSE(live::parseRotation("weekly"));
}

TEST(RollingCsv, OneCompleteFilePerPeriod) {
  const std::string base = support::scratchDir() + "/counts.csv";
  std::string error;
  {
    live::RollingCsv csv;
    ASSERT_TRUE(csv.open(base, live::Rotation::Hourly, "frame,utc", at("2026-12-12T17:59:58Z"),
                         error))
        << error;
    ASSERT_TRUE(csv.write("1,a", at("2026-12-12T17:59:59Z"), error));
    // A period without rows still gets its file with the header.
    ASSERT_TRUE(csv.roll(at("2026-12-12T18:10:00Z"), error));
    ASSERT_TRUE(csv.write("2,b", at("2026-12-12T19:00:00Z"), error));
    ASSERT_TRUE(csv.write("3,c", at("2026-12-12T19:30:00Z"), error));
    // A row of an earlier hour, settled late, joins that hour's file.
    ASSERT_TRUE(csv.write("4,d", at("2026-12-12T17:59:59.900Z"), error));
    // Rows are on disk as soon as they are written.
    EXPECT_EQ(support::readFile(support::scratchDir() + "/counts.2026-12-12T19.csv"),
              "frame,utc\n2,b\n3,c\n");
  }
  const std::string dir = support::scratchDir();
  EXPECT_EQ(support::readFile(dir + "/counts.2026-12-12T17.csv"), "frame,utc\n1,a\n4,d\n");
  EXPECT_EQ(support::readFile(dir + "/counts.2026-12-12T18.csv"), "frame,utc\n");

  // A restart within the period keeps what the earlier run wrote.
  live::RollingCsv again;
  ASSERT_TRUE(again.open(base, live::Rotation::Hourly, "frame,utc", at("2026-12-12T19:40:00Z"),
                         error));
  ASSERT_TRUE(again.write("1,d", at("2026-12-12T19:41:00Z"), error));
  EXPECT_EQ(support::readFile(dir + "/counts.2026-12-12T19.csv"), "frame,utc\n2,b\n3,c\n1,d\n");
}

TEST(RollingCsv, UnwritableFolderIsNamed) {
  live::RollingCsv csv;
  std::string error;
  const std::string base = support::scratchDir() + "/missing/counts.csv";
  EXPECT_FALSE(csv.open(base, live::Rotation::Daily, "h", at("2026-12-12T18:00:00Z"), error));
  EXPECT_NE(error.find(support::scratchDir() + "/missing/counts.2026-12-12.csv"),
            std::string::npos)
      << error;
  EXPECT_FALSE(csv.write("row", at("2026-12-12T18:00:01Z"), error));
}

TEST(GapLog, KeepsTheRecentGapsAndAllTheTotals) {
  live::GapLog log;
  for (int i = 0; i < 250; ++i) {
    live::GapLog::Gap gap;
    gap.seconds = 2;
    gap.cause = std::to_string(i);
    log.add(gap);
  }
  EXPECT_EQ(log.count(), 250);
  EXPECT_DOUBLE_EQ(log.totalSeconds(), 500);
  ASSERT_EQ(log.recent().size(), live::GapLog::kKept);
  EXPECT_EQ(log.recent().front().cause, "150");
  EXPECT_EQ(log.recent().back().cause, "249");
}

// Feeds a source of `fps` frames per second to a counter needing
// `countCost` seconds per counted frame and `dropCost` per dropped one, for
// `frames` frames; returns the keep decisions.
std::vector<bool> simulate(double fps, double countCost, double dropCost, int frames) {
  live::CatchUp catchUp(fps);
  double now = 0;
  catchUp.restart(now);
  std::vector<bool> kept;
  for (int i = 0; i < frames; ++i) {
    const double due = i / fps;
    double wait = 0;
    if (due > now) {  // the counter is ahead: it waits for the frame
      wait = due - now;
      now = due;
    }
    kept.push_back(catchUp.keep(now, wait));
    now += kept.back() ? countCost : dropCost;
  }
  return kept;
}

TEST(CatchUp, KeepsEveryFrameWhenCountingKeepsUp) {
  const auto kept = simulate(25, 0.035, 0.004, 5000);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), false), 0);
}

TEST(CatchUp, DropsEvenlyAndStaysCloseWhenCountingIsSlow) {
  struct Case {
    double countCost;
    double lowShare, highShare;
  } cases[] = {{0.060, 0.55, 0.66}, {0.150, 0.2, 0.26}, {1.0, 0.1, 0.1001}};
  for (const Case& c : cases) {
    const double fps = 25, dropCost = 0.004;
    live::CatchUp catchUp(fps);
    double now = 0, worstLag = 0;
    catchUp.restart(now);
    std::vector<int> runs;  // dropped frames between counted ones, after the start
    int run = 0, counted = 0;
    const int frames = 20000;
    for (int i = 0; i < frames; ++i) {
      const double due = i / fps;
      double wait = 0;
      if (due > now) {
        wait = due - now;
        now = due;
      }
      const bool keep = catchUp.keep(now, wait);
      if (i > 1000)
        worstLag = std::max(worstLag, now - due);
      if (keep) {
        if (i > 1000)
          runs.push_back(run);
        run = 0;
        ++counted;
      } else {
        ++run;
      }
      now += keep ? c.countCost : dropCost;
    }
    const double share = static_cast<double>(counted) / frames;
    EXPECT_GE(share, c.lowShare) << c.countCost;
    EXPECT_LE(share, c.highShare) << c.countCost;
    // Even: the runs of dropped frames differ by at most one...
    ASSERT_FALSE(runs.empty());
    const auto [shortest, longest] = std::minmax_element(runs.begin(), runs.end());
    EXPECT_LE(*longest - *shortest, 1) << c.countCost;
    // ... and the count stays within seconds of the source instead of
    // falling further behind (except where even one in ten is too many).
    if (c.countCost < 0.5) {
      EXPECT_LT(worstLag, 2.0) << c.countCost;
    }
  }
}

TEST(TrafficCounter, ABreakEndsEveryTrack) {
  // A vehicle moving right, 4 px a frame, across a vertical line at x 300;
  // the picture breaks off between frames 18 and 19 (a reconnection), its
  // centre passing the line just after.
  const counting::CountingLine line{"gate", {300, 0}, {300, 400}};
  for (const bool broken : {false, true}) {
    counting::TrafficCounter counter({line}, {3, 10});
    std::vector<counting::Crossing> counted, all;
    for (int f = 0; f < 40; ++f) {
      if (broken && f == 19)
        counter.breakTracks();
      counted.clear();
      counter.addFrame(f, f / 25.0, {cv::Rect(190 + 4 * f, 200, 60, 30)}, counted);
      all.insert(all.end(), counted.begin(), counted.end());
    }
    // Half seen before the break and half after: not counted at all, and
    // followed afresh as a second vehicle.
    EXPECT_EQ(all.size(), broken ? 0u : 1u) << broken;
    EXPECT_EQ(counter.confirmedTracks(), broken ? 2 : 1) << broken;
  }
}

TEST(CatchUp, UnknownRateNeverDrops) {
  live::CatchUp catchUp(0);
  catchUp.restart(0);
  for (int i = 0; i < 100; ++i)
    EXPECT_TRUE(catchUp.keep(i * 10.0, 0));
}

} // namespace

namespace {

// The study's tables of a live count, one pair of files per period: the
// interval under way at the period's end has a row in both, each with the
// vehicles of its own part, and nothing is written twice.
TEST(StudyTables, OneWholeTablePerPeriodWithTheRowsOfThatPeriod) {
  const std::string dir = support::scratchDir();
  counting::StudyCollector study({"main"}, {}, 5.0);
  counting::TrafficCounter counter({}, {});
  // Frames at 1 s of video time per second of clock, from 17:59:54.
  const WallTime start = at("2026-12-12T17:59:54Z");
  live::StudyTables tables(study, dir + "/moves.csv", dir + "/intervals.csv", live::Rotation::Hourly,
                           [&](long long frame) { return start + std::chrono::seconds(frame); });
  std::vector<std::string> reported;
  tables.setReport([&](const std::string& line) { reported.push_back(line); });
  for (int s = 0; s < 12; ++s) {
    // As the run hands them out: the records of tracks that ended, the
    // crossings, then the frame.
    if (s == 1 || s == 6 || s == 7 || s == 11) {
      counting::Crossing c;
      c.frame = s;
      c.track = s;
      c.time_s = s + 0.5;
      c.in = true;
      tables.crossing(c, counter);
      counting::TrackRecord r;
      r.track = s;
      r.lines = {0};
      r.firstFrame = r.lastFrame = s;
      tables.trackEnded(r, counter);
    }
    study.frameDone(s, s, 1.0, counter);
    tables.frameDone(s);
  }
  std::string error;
  EXPECT_TRUE(tables.finish(start + std::chrono::seconds(12), error)) << error;
  EXPECT_EQ(reported, std::vector<std::string>{});
  // 17:59:54 to 17:59:59 is video time 0 to 5 s, and the first second of
  // the next interval; 18:00:00 on, the rest of it and the third.
  EXPECT_EQ(support::readFile(dir + "/intervals.2026-12-12T17.csv"),
            "start_s,end_s,line,direction,class,count,mean_kmh,p85_kmh,quality,state\n"
            "0,5,main,in,all,1,,,1,\n0,5,main,out,all,0,,,1,\n0,5,main>main,,all,1,,,1,\n"
            "5,6,main,in,all,0,,,1,\n5,6,main,out,all,0,,,1,\n5,6,main>main,,all,0,,,1,\n");
  EXPECT_EQ(support::readFile(dir + "/intervals.2026-12-12T18.csv"),
            "start_s,end_s,line,direction,class,count,mean_kmh,p85_kmh,quality,state\n"
            "5,10,main,in,all,2,,,1,\n5,10,main,out,all,0,,,1,\n5,10,main>main,,all,2,,,1,\n"
            "10,12,main,in,all,1,,,1,\n10,12,main,out,all,0,,,1,\n10,12,main>main,,all,1,,,1,\n");
  EXPECT_EQ(support::readFile(dir + "/moves.2026-12-12T17.csv"),
            "track,origin,destination,crossings,first_frame,last_frame,class\n1,main,main,1,1,1,\n");
  EXPECT_EQ(support::readFile(dir + "/moves.2026-12-12T18.csv"),
            "track,origin,destination,crossings,first_frame,last_frame,class\n"
            "6,main,main,1,6,6,\n7,main,main,1,7,7,\n11,main,main,1,11,11,\n");
}

} // namespace
