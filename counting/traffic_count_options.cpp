/*
 * Registers traffic_count's options on a CLI11 app, each writing into a TrafficCountOptions, with
 * range checks on the numbers. It then runs one sweep over every option that takes a value, adding
 * a not-empty check and, for floating-point options, a finite-number check. That sweep has to come
 * after every other option is added, including those from addDetectorOptions and
 * live::addLiveOptions, or the options added later would escape it. The same registration serves
 * three callers: the command line, a list of option names built on a throwaway app, and parsing an
 * argument list for a camera.
 */
#include "traffic_count_options.h"

#include "count_detectors.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace counting {
namespace {

// A number given is a finite one: each option's range check lets NaN
// through (every comparison with it is false), and infinity is no setting.
const CLI::Validator kFinite(
    [](std::string& text) -> std::string {
      // Only the leading number that strtod reads is judged here.
      char* end = nullptr;
      errno = 0;
      const double v = std::strtod(text.c_str(), &end);
      // strtod accepts "nan" and "inf", which isfinite rejects. ERANGE also rejects a value too
      // large or too small for a double, such as 1e999 or 1e-400.
      return std::isfinite(v) && errno != ERANGE ? "" : text + " is not a finite number";
    },
    "", "finite");

// A value given is not empty: an empty one would read as "not given".
const CLI::Validator kNotEmpty(
    [](std::string& text) -> std::string { return text.empty() ? "the value is empty" : ""; }, "",
    "not empty");

} // namespace

// addDetectorOptions comes first, so its options are already on the app when the closing sweep
// runs.
void addTrafficCountOptions(CLI::App& app, TrafficCountOptions& o) {
  app.footer("Forms: traffic_count [OPTIONS] CASCADE SOURCE\n"
             "       traffic_count --detector DETECTOR [--detector DETECTOR]... [OPTIONS] SOURCE");
  addDetectorOptions(app, o);
  app.add_option("--line", o.lines,
                 "counting line X1,Y1,X2,Y2[,NAME] in video pixels; repeatable "
                 "(default: across the middle, named line1)");
  // Each Range check bounds the given value inclusively, and a value outside it fails the parse
  // with CLI11's message. For example, --scale 0 is rejected because the lowest accepted
  // percentage is 1.
  app.add_option("--scale", o.run.scalePercent, "search a picture resized to PCT percent")
      ->check(CLI::Range(1, 1000));
  // The lower bound sits just above 1, since a step of exactly 1 between search scales would never
  // change the scale.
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
  app.add_option("--classifier", o.classifier,
                 "track classifier model (track_classifier_train): each track's class from its "
                 "look and size, whatever the detector");
  app.add_option("--csv", o.csv, "write one row per crossing to FILE");
  app.add_option("--json", o.json, "write a summary to FILE at the end");
  app.add_option("--movements", o.movements,
                 "write each track's movement (first and last line crossed) to FILE at the end");
  app.add_option("--zone", o.zones,
                 "zone X1,Y1,X2,Y2,X3,Y3[,...][,NAME] in video pixels: entries, exits and time "
                 "inside; repeatable (default names zone1, zone2, ...)");
  // The upper bound is 365.25 days in seconds.
  app.add_option("--interval", o.interval, "length of the study's intervals, seconds (default 900)")
      ->check(CLI::Range(1.0, 31557600.0));
  app.add_option("--intervals", o.intervals,
                 "write vehicles and speeds per interval, line, direction and class to FILE at the end");
  app.add_option("--snapshot", o.snapshot,
                 "write at the end a PNG of the last frame with the lines, zones and every "
                 "track's path, coloured by movement");
  app.add_option("--health-every", o.health.every_s,
                 "check the camera's view every S seconds of video (default 10)")
      ->check(CLI::Range(0.5, 86400.0));
  app.add_option("--dark-below", o.health.darkBelow,
                 "the view is dark below this median brightness, 0-255 (default 20)")
      ->check(CLI::Range(0.0, 255.0));
  app.add_option("--moved-px", o.health.moved_px,
                 "the view has moved when a line's end shifts by more than PX pixels (default 8)")
      ->check(CLI::Range(0.5, 100000.0));
  app.add_option("--frozen-s", o.health.frozen_s,
                 "a camera or stream repeating one picture for S seconds is frozen (default 30)")
      ->check(CLI::Range(1.0, 86400.0));
  app.add_flag("--follow-view", o.followView,
               "when the view moves a little (see --follow-max-px) and the fit is good, the lines, "
               "zones, calibration and mask follow it and counting goes on");
  app.add_option("--follow-max-px", o.followMax_px,
                 "--follow-view follows a move that takes no line's end further than PX pixels "
                 "from where it was drawn (default 40); beyond, the view is moved")
      ->check(CLI::Range(0.5, 100000.0));
  app.add_option("--reference", o.reference,
                 "the view the lines were drawn on, a picture the size of the video "
                 "(default: the view at the first check, saved beside the outputs as NAME.reference.png, NAME the first output's)");
  app.add_flag("--no-window", o.noWindow, "show no window");
  app.add_option("--threads", o.run.threads, "detection workers (default: all cores)")
      ->check(CLI::Range(1, 1024));
  live::addLiveOptions(app, o.live);
  // Every option taking a value, whoever added it, under the two rules
  // above; kept here so that no option can miss them.
  for (CLI::Option* option : app.get_options()) {
    // Flags take no value, so their maximum expected count is 0; they get neither check.
    if (option->get_expected_max() == 0)
      continue;  // a flag
    option->check(kNotEmpty);
    // The type name is matched by its prefix, so any option whose type name begins with FLOAT is
    // checked for finiteness.
    if (option->get_type_name().rfind("FLOAT", 0) == 0)
      option->check(kFinite);
  }
}

// A throwaway app and options are used, so listing the names reads and changes nothing of the
// caller's.
std::map<std::string, bool> trafficCountOptionNames() {
  CLI::App app;
  TrafficCountOptions ignored;
  addTrafficCountOptions(app, ignored);
  std::map<std::string, bool> names;
  for (const CLI::Option* option : app.get_options())
    for (const std::string& name : option->get_lnames())
      names["--" + name] = option->get_expected_max() != 0;
  return names;
}

std::string parseTrafficCountArguments(const std::vector<std::string>& arguments,
                                       TrafficCountOptions& options) {
  // A new app for each call, so no state from an earlier parse carries over.
  CLI::App app{"traffic_count", "traffic_count"};
  addTrafficCountOptions(app, options);
  // CLI11 takes a list of arguments last first.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // Range, finiteness and emptiness failures all arrive here as the ParseError's text.
    return e.what();
  }
  // Runs only after a successful parse; its result is empty when the detector arguments are sound.
  return settleDetectorArguments(app, options);
}

} // namespace counting
