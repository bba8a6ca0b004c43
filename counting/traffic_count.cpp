// traffic_count: counts the vehicles that pass counting lines in a road
// video, by direction, with one CSV row per crossing and a JSON summary.
//
//   traffic_count CASCADE VIDEO [--line X1,Y1,X2,Y2[,NAME]]... [options]
//   traffic_count --detector DETECTOR [--detector DETECTOR]... VIDEO [options]
//
// The window (unless --no-window, or when there is no display) shows the
// tracked vehicles and the lines with their totals; Space pauses until the
// next key, Esc ends the run with every output completed.
#include "count_detectors.h"
#include "traffic_count_run.h"

#include "quiet.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace {

const char* const kProgram = "traffic_count";

std::atomic<bool> stopRequested{false};

extern "C" void onSignal(int) { stopRequested.store(true); }

} // namespace

int main(int argc, char** argv) {
  runtime::silenceLibraryLogs();

  counting::TrafficCountOptions o;
  o.run.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  CLI::App app{"Counts the vehicles that cross counting lines in a road video, by direction.",
               kProgram};
  app.footer("Forms: traffic_count [OPTIONS] CASCADE SOURCE\n"
             "       traffic_count --detector DETECTOR [--detector DETECTOR]... [OPTIONS] SOURCE");
  counting::addDetectorOptions(app, o);
  app.add_option("--line", o.lines,
                 "counting line X1,Y1,X2,Y2[,NAME] in video pixels; repeatable "
                 "(default: across the middle, named line1)");
  app.add_option("--scale", o.run.scalePercent, "search a picture resized to PCT percent")
      ->check(CLI::Range(1, 1000));
  app.add_option("--scale-factor", o.run.scaleFactor, "step between search scales")
      ->check(CLI::Range(1.0001, 10.0));
  app.add_option("--min-neighbors", o.run.minNeighbors, "neighbouring hits a detection needs")
      ->check(CLI::Range(1, 1000));
  app.add_option("--min-size", o.run.minSize,
                 "smallest vehicle searched, pixels on each side of the searched picture "
                 "(default: the cascade's window)")
      ->check(CLI::Range(1, 100000));
  app.add_option("--confirm", o.run.confirm, "detections in a row before a track counts")
      ->check(CLI::Range(1, 1000));
  app.add_option("--max-missed", o.run.maxMissed,
                 "frames a track may go undetected and still continue")
      ->check(CLI::Range(0, 100000));
  app.add_option("--calibration", o.calibration,
                 "picture-to-ground points, lines \"u v X Y\" (video pixels, metres), 4 or more: "
                 "gives each crossing its speed and length");
  app.add_option("--max-speed", o.maxSpeed,
                 "fastest plausible speed, km/h; faster crossings get no speed (default 250)");
  app.add_option("--length-bins", o.lengthBins,
                 "length class edges in metres, ascending (such as 5.5,12.5): classes L1, L2, ... "
                 "(needs --calibration)");
  app.add_option("--csv", o.csv, "write one row per crossing to FILE");
  app.add_option("--json", o.json, "write a summary to FILE at the end");
  app.add_option("--movements", o.movements,
                 "write each track's movement (first and last line crossed) to FILE at the end");
  app.add_option("--zone", o.zones,
                 "zone X1,Y1,X2,Y2,X3,Y3[,...][,NAME] in video pixels: entries, exits and time "
                 "inside; repeatable (default names zone1, zone2, ...)");
  app.add_option("--interval", o.interval, "length of the study's intervals, seconds (default 900)")
      ->check(CLI::Range(1.0, 31557600.0));
  app.add_option("--intervals", o.intervals,
                 "write vehicles and speeds per interval, line, direction and class to FILE at the end");
  app.add_option("--snapshot", o.snapshot,
                 "write at the end a PNG of the last frame with the lines, zones and every "
                 "track's path, coloured by movement");
  app.add_flag("--no-window", o.noWindow, "show no window");
  app.add_option("--threads", o.run.threads, "detection workers (default: all cores)")
      ->check(CLI::Range(1, 1024));
  live::addLiveOptions(app, o.live);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << kProgram << ": " << e.what() << " (see --help)" << std::endl;
    return 1;
  }
  if (const std::string wrong = counting::settleDetectorArguments(app, o); !wrong.empty()) {
    std::cerr << kProgram << ": " << wrong << " (see --help)" << std::endl;
    return 1;
  }

  // A stop signal, or a hung-up terminal or closed pipe, ends the run with
  // its outputs completed, as Esc does.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
    std::signal(signal, onSignal);
  counting::TrafficCountIo io{std::cout, std::cerr, stopRequested, {}, nullptr};
  io.viewer = [](counting::PictureRelay& relay, std::atomic<bool>& stop) {
    counting::showCountingWindow(relay, stop, std::cerr);
  };
  if (::isatty(STDERR_FILENO))
    io.progress = stderr;
  return counting::runTrafficCount(o, io);
}
