/*
 * Checks a traffic count's options before anything runs and collects every problem as an
 * OptionProblem, tagged with the command-line option it concerns. planTrafficCount resets the
 * plan, then parses lines and zones and reads the mask, reference view, calibration, classifier
 * and length bins. It then checks the numeric ranges, chooses the detectors, classifies the
 * source, and checks the outputs against the inputs and against each other. For a video file, and
 * only when no problem was found, it opens the file and passes the frame size to checkFrameSize.
 * The run also calls checkFrameSize for a live source once its first frame arrives. checkFrameSize
 * reads the plan's detectors, mask, reference and lines, and may add the default line and notices
 * to it.
 */
#include "traffic_count_plan.h"

#include "ground_speed.h"
#include "study.h"

#include "cascade_search.h"
#include "detector_choice.h"
#include "input_file.h"
#include "mask.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <set>

namespace counting {
namespace {

// The smallest --scale at which a `frame` picture holds the cascade's
// `window`; 0 when none up to the option's limit does.
int smallestScale(cv::Size frame, cv::Size window) {
  // Linear search from 1 to 1000 percent: the first percent whose working size fits the window in
  // both width and height wins, and percents for which workingSize gives nothing are skipped.
  for (int percent = 1; percent <= 1000; ++percent)
    if (const auto size = detection::workingSize(frame, percent);
        size && size->width >= window.width && size->height >= window.height)
      return percent;
  // The caller turns this 0 into "above 1000".
  return 0;
}

bool endsWithPng(const std::string& path) {
  if (path.size() < 4)
    return false;
  std::string end = path.substr(path.size() - 4);
  // Lower-cased so ".PNG" passes too; the cast through unsigned char keeps negative chars away
  // from tolower.
  std::transform(end.begin(), end.end(), end.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return end == ".png";
}

std::string sizeText(cv::Size size) {
  return std::to_string(size.width) + " x " + std::to_string(size.height);
}

// The option a detector's refusal is about: the one it names first, else
// the files' own option.
std::string detectorOption(const TrafficCountOptions& o, const std::string& error) {
  // rfind at 0 tests a prefix: for an error such as "--scale: too small", the option is cut at the
  // first space or colon, giving "--scale".
  if (error.rfind("--", 0) == 0)
    return error.substr(0, error.find_first_of(" :"));
  // An error quoting the --classes value in double quotes is taken as being about --classes.
  if (!o.classes.empty() && error.find("\"" + o.classes + "\"") != std::string::npos)
    return "--classes";
  return o.detectors.empty() ? "CASCADE" : "--detector";
}

// Every file the run reads, named as a refusal to write over it says.
std::vector<runtime::NamedPath> inputsOf(const TrafficCountOptions& o, bool isLive) {
  std::vector<runtime::NamedPath> inputs;
  // A live source is an address, not a file, so it is left out.
  if (!isLive)
    inputs.push_back({"the video being counted", o.source});
  inputs.push_back({"the cascade", o.cascade});
  for (const std::string& text : o.detectors) {
    std::string ignored;
    // The parse error is discarded; this list only names the files that the choices it can parse
    // would read.
    const auto choice = detection::parseDetectorChoice(text, ignored);
    if (!choice)
      continue;
    if (choice->kind == detection::DetectorChoice::Cascade)
      inputs.push_back({"the cascade", choice->path});
    if (choice->kind == detection::DetectorChoice::Dnn) {
      // A DNN choice names two files: the network in path and its configuration in extra.
      inputs.push_back({"the network", choice->path});
      inputs.push_back({"the network's configuration", choice->extra});
    }
  }
  inputs.push_back({"the mask", o.mask});
  inputs.push_back({"the reference view", o.reference});
  inputs.push_back({"the calibration", o.calibration});
  inputs.push_back({"the classifier", o.classifier});
  inputs.push_back({"the class names", o.classes});
  return inputs;
}

// The outputs: each writable, none an input, none another output.
void checkOutputs(const TrafficCountOptions& o, bool isLive, OutputCheck check,
                  std::vector<OptionProblem>& problems) {
  // Each output is compared only with those before it, so a clash is reported once, on the later
  // option in this order.
  const std::vector<std::pair<std::string, std::string>> outputs = {
      {"--csv", o.csv}, {"--json", o.json}, {"--movements", o.movements},
      {"--intervals", o.intervals}, {"--snapshot", o.snapshot}};
  const std::vector<runtime::NamedPath> inputs = inputsOf(o, isLive);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const auto& [option, path] = outputs[i];
    if (path.empty())
      continue;
    // C++17 lambdas cannot capture structured bindings, hence the init-capture of option.
    const auto say = [&, option = option](const std::string& text) {
      problems.push_back({option, text});
    };
    std::string error;
    // A misnamed snapshot gets no further checks.
    if (option == "--snapshot" && !endsWithPng(path)) {
      say("--snapshot \"" + path + "\" must end in .png");
      continue;
    }
    // The noun put into checkOutput's message; for example "--movements" becomes "movements file".
    const std::string what = option == "--csv"        ? "CSV file"
                             : option == "--json"     ? "JSON file"
                             : option == "--snapshot" ? "snapshot"
                                                      : option.substr(2) + " file";
    // With NamesOnly, writability is skipped and only the name clashes are checked.
    if (check == OutputCheck::Writable && !checkOutput(path, what, error)) {
      say(error);
      continue;
    }
    // Each output is checked alone, so the message names this option.
    if (const std::string over = runtime::outputOverInput({{option, path}}, inputs); !over.empty()) {
      say(over);
      continue;
    }
    // For example, with --csv out.csv and --json out.csv, the --json pass matches j at --csv and
    // says '--csv and --json both name "out.csv"'.
    for (std::size_t j = 0; j < i; ++j)
      if (!outputs[j].second.empty() && sameFile(path, outputs[j].second)) {
        say(outputs[j].first + " and " + option + " both name \"" + outputs[j].second + "\"");
        break;
      }
  }
}

// Where a run without --reference saves the view it takes: beside the
// first output given (the summary's first), named after it
// ("road.json" -> "road.reference.png"), so that the cameras of a batch or
// a demo writing into one folder keep a view each; empty without outputs.
// Refused when an output of the run is that file.
std::string referenceBeside(const TrafficCountOptions& o, std::vector<OptionProblem>& problems) {
  // With --reference given, the run saves no view.
  if (!o.reference.empty())
    return {};
  // This order differs from checkOutputs: the summary comes first, so its folder and stem name the
  // view when it is given.
  const std::vector<std::pair<std::string, std::string>> outputs = {
      {"--json", o.json}, {"--csv", o.csv}, {"--intervals", o.intervals},
      {"--movements", o.movements}, {"--snapshot", o.snapshot}};
  std::string path;
  for (const auto& [option, given] : outputs)
    if (!given.empty()) {
      const std::filesystem::path first(given);
      // "out/road.json" becomes "out/road.reference.png".
      path = (first.parent_path() / (first.stem().string() + ".reference.png")).string();
      break;
    }
  // The comparison is purely lexical: "a/./x.png" matches "a/x.png", but the file system is not
  // consulted.
  for (const auto& [option, given] : outputs)
    if (!path.empty() && !given.empty() &&
        std::filesystem::path(given).lexically_normal() == std::filesystem::path(path).lexically_normal()) {
      problems.push_back({option, option + " \"" + given + "\" is where the reference view is saved; "
                                  "name another file, or give --reference"});
      // Empty means the run saves no view; the problem refuses the plan.
      return {};
    }
  return path;
}

} // namespace

std::vector<OptionProblem> planTrafficCount(const TrafficCountOptions& o, TrafficCountPlan& plan,
                                            OutputCheck outputs) {
  // Reset so that a plan reused across calls keeps nothing from an earlier one.
  plan = TrafficCountPlan();
  std::vector<OptionProblem> problems;
  const auto say = [&](const std::string& option, const std::string& text) {
    problems.push_back({option, text});
  };

  // parseLines fills plan.lines and returns one message per bad line.
  for (const std::string& problem : parseLines(o.lines, plan.lines))
    say("--line", problem);
  // The interval table names lines and zones in one column.
  std::set<std::string> names;
  // Seeded with the line names, so a zone may not share a name with a line.
  for (const CountingLine& line : plan.lines)
    names.insert(line.name);
  for (std::size_t i = 0; i < o.zones.size(); ++i) {
    // The zone's 1-based position among the --zone options is passed along.
    auto parsed = parseZone(o.zones[i], static_cast<int>(i) + 1);
    if (auto* message = std::get_if<std::string>(&parsed)) {
      say("--zone", *message);
      continue;
    }
    const Zone& zone = std::get<Zone>(parsed);
    // insert's second is false on a duplicate, and the zone is then dropped from the plan.
    if (!names.insert(zone.name).second) {
      say("--zone", "--zone \"" + o.zones[i] + "\": the name " + zone.name +
                        " is taken by another zone or line");
      continue;
    }
    plan.zones.push_back(zone);
  }

  // One error string serves every reader below; each reads it only right after its own call fails.
  std::string error;
  if (!o.mask.empty()) {
    // readMask signals failure with an empty picture.
    plan.mask = detection::readMask(o.mask, error);
    if (plan.mask.empty())
      say("--mask", error);
  }
  if (!o.reference.empty()) {
    plan.reference = cv::imread(o.reference, cv::IMREAD_COLOR);
    if (plan.reference.empty())
      say("--reference", "--reference \"" + o.reference + "\" cannot be read as a picture");
  }
  if (!o.calibration.empty()) {
    plan.calibration = readCalibration(o.calibration, error);
    if (!plan.calibration)
      say("--calibration", error);
    else if (const std::string warning = calibrationWarning(*plan.calibration); !warning.empty())
      plan.notices.push_back(warning);
  }
  if (!o.classifier.empty()) {
    plan.classifier = classify::ClassModel::load(o.classifier, error);
    if (!plan.classifier)
      say("--classifier", "--classifier: " + error);
    else if (plan.classifier->settings().metres && o.calibration.empty())
      say("--classifier", "--classifier \"" + o.classifier +
                              "\" measures sizes on the road: it needs --calibration, as it was trained with one");
  }
  if (!o.lengthBins.empty()) {
    // Bins are stored only when they parse and a calibration is given.
    if (const auto bins = parseLengthBins(o.lengthBins, error); !bins)
      say("--length-bins", error);
    else if (o.calibration.empty())
      say("--length-bins", "--length-bins needs --calibration: lengths are measured on the ground");
    else
      plan.lengthBins = *bins;
  }
  // The command line holds the numbers to their ranges; options made in
  // code are held to the same here.
  if (!(o.maxSpeed > 0) || !std::isfinite(o.maxSpeed))
    say("--max-speed", "--max-speed must be a number above 0 km/h");
  if (!(o.interval >= 1) || !std::isfinite(o.interval))
    say("--interval", "--interval must be a number of at least 1 second");
  if (!(o.health.every_s >= 0.5) || !std::isfinite(o.health.every_s))
    say("--health-every", "--health-every must be a number of at least 0.5 seconds");
  // Both bounds together reject NaN and infinities without isfinite.
  if (!(o.health.darkBelow >= 0 && o.health.darkBelow <= 255))
    say("--dark-below", "--dark-below must be a brightness from 0 to 255");
  if (!(o.health.moved_px >= 0.5) || !std::isfinite(o.health.moved_px))
    say("--moved-px", "--moved-px must be a number of at least 0.5 pixels");
  if (!(o.health.frozen_s >= 1) || !std::isfinite(o.health.frozen_s))
    say("--frozen-s", "--frozen-s must be a number of at least 1 second");

  // Without a mask that can be read the detectors are still checked.
  if (!chooseDetectors(o, plan.mask, plan.detectors, error))
    say(detectorOption(o, error), error);

  // The address is classified even for an empty source; emptiness is reported just below.
  plan.address = live::classifySource(o.source);
  plan.isLive = live::isLive(plan.address);
  // Only a sound file source is opened further down.
  bool sourceSound = true;
  if (o.source.empty()) {
    say("SOURCE", "SOURCE is required");
    sourceSound = false;
  } else if (const std::string problem = live::sourceProblem(plan.address); !problem.empty()) {
    say("SOURCE", problem);
    sourceSound = false;
  }
  // Whatever the live options get wrong is filed under --rotate.
  if (const std::string wrong = live::checkLiveOptions(o.live, plan.isLive, !o.csv.empty());
      !wrong.empty())
    say("--rotate", wrong);
  checkOutputs(o, plan.isLive, outputs, problems);
  // Runs after checkOutputs, and adds its own clash to the same list.
  plan.referenceOut = referenceBeside(o, problems);
  if (plan.isLive) {
    plan.clock = live::Clock::fromEnvironment(error);
    if (!plan.clock)
      say("", error);
  }

  // A video file is opened (for reading) now, so that one that cannot be
  // counted, and options that do not fit its frames, are refused too.
  if (!plan.isLive && sourceSound) {
    plan.source = VideoFileSource::open(o.source, error);
    if (!plan.source)
      say("SOURCE", error);
    else if (problems.empty())
      for (OptionProblem& problem : checkFrameSize(o, plan.source->info().size, plan))
        problems.push_back(std::move(problem));
  }
  return problems;
}

std::vector<OptionProblem> checkFrameSize(const TrafficCountOptions& o, cv::Size frame,
                                          TrafficCountPlan& plan) {
  std::vector<OptionProblem> problems;
  const ChosenDetectors& chosen = plan.detectors;
  // Scale and --min-size matter only when a cascade was chosen.
  if (!chosen.cascadeWindows.empty()) {
    const std::optional<cv::Size> working = detection::workingSize(frame, o.run.scalePercent);
    const std::string scale = "--scale " + std::to_string(o.run.scalePercent);
    // workingSize gives nothing when the scale yields no usable picture.
    if (!working) {
      problems.push_back({"--scale", scale + " gives no usable picture for " + sizeText(frame) +
                                         " frames"});
    } else {
      // Only the first cascade whose window does not fit is reported.
      for (const auto& [path, window] : chosen.cascadeWindows)
        if (working->width < window.width || working->height < window.height) {
          const int smallest = smallestScale(frame, window);
          problems.push_back(
              {"--scale",
               scale + " searches a " + sizeText(*working) + " picture, smaller than the " +
                   (chosen.cascadeWindows.size() > 1 ? "cascade " + path + "'s " : "cascade's ") +
                   sizeText(window) + " window; the smallest scale that finds anything in " +
                   sizeText(frame) + " frames is " +
                   (smallest > 0 ? std::to_string(smallest) : std::string("above 1000"))});
          break;
        }
      // Compared with the shorter side: a 640 x 360 working picture with --min-size 400 is
      // refused.
      if (o.run.minSize > std::min(working->width, working->height))
        problems.push_back({"--min-size", "--min-size " + std::to_string(o.run.minSize) +
                                              " is larger than the searched picture (" +
                                              sizeText(*working) + ")"});
    }
  }
  if (!plan.mask.empty())
    if (const std::string problem = detection::maskSizeProblem(plan.mask, o.mask, frame);
        !problem.empty())
      problems.push_back({"--mask", problem});

  // The reference view must match the frame exactly in both width and height.
  if (!plan.reference.empty() && plan.reference.size() != frame)
    problems.push_back({"--reference", "--reference \"" + o.reference + "\" is " + sizeText(plan.reference.size()) +
                                           ", the video " + sizeText(frame)});

  // The default line is added only when no --line was given at all; if every given --line failed
  // to parse, none is added.
  if (plan.lines.empty() && o.lines.empty())
    plan.lines.push_back(defaultLine(frame));
  for (const CountingLine& line : plan.lines) {
    // A line too far from the picture is a problem; one wholly outside but within reach only gets
    // a notice.
    if (const std::string far = placementProblem(line, frame); !far.empty())
      problems.push_back({"--line", far});
    else if (!touchesFrame(line, frame))
      plan.notices.push_back("warning: the line " + line.name + " lies wholly outside the " +
                             sizeText(frame) + " frame; nothing can cross it");
  }
  return problems;
}

} // namespace counting
