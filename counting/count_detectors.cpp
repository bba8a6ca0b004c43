/*
 * Turns the counter's command-line options into one factory of detectors. addDetectorOptions
 * registers the positional CASCADE and SOURCE and each kind's options with CLI11. After parsing,
 * settleDetectorArguments sorts out the positionals and records which kind-specific options were
 * given. chooseDetectors then checks the choices against those records, opens each detector's
 * files once through its kind's function, and joins the per-choice factories into one set factory.
 * chooseDetectors needs settleDetectorArguments to have run first, since it reads optionsGiven and
 * expects the cascade moved to SOURCE. Motion detectors share one NightSwitch held in
 * ChosenDetectors: each joins it when built and leaves when destroyed, so set() reaches every
 * living one.
 */
#include "count_detectors.h"

#include "cascade_detector.h"
#include "detector_set.h"
#include "detector_choice.h"
#include "dnn_detector.h"
#include "mask.h"
#include "motion_detector.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace counting {
namespace {

using detection::DetectorFactory;
using detection::DetectorChoice;

// The options of each kind of detector, for refusing those of a kind the
// run does not use.
struct KindOptions {
  // The kind whose options these are; a choice of this kind makes the options allowed.
  DetectorChoice::Kind kind;
  // Text that finishes the refusal message, naming what the options belong to and how to choose
  // it.
  const char* forWhat;
  // Option names exactly as app.count is asked for them, dashes included.
  std::vector<std::string> names;
};

// Built once, on first use. Its order (cascade, motion, dnn) sets the order of optionsGiven and
// which refusal is reported first.
const std::vector<KindOptions>& kindOptions() {
  static const std::vector<KindOptions> kinds{
      {DetectorChoice::Cascade, "cascades (CASCADE or --detector cascade:FILE)",
       {"--scale", "--scale-factor", "--min-neighbors", "--min-size"}},
      {DetectorChoice::Motion, "the motion detector (--detector motion)",
       {"--history", "--var-threshold", "--warmup", "--min-area", "--max-area", "--no-shadows", "--night"}},
      {DetectorChoice::Dnn, "a neural network (--detector dnn:MODEL[=CONFIG])",
       {"--dnn-size", "--confidence", "--nms", "--classes", "--keep"}},
  };
  return kinds;
}

// One function per kind: the factory of the detector `choice` names, its
// files opened once here so that a bad one is refused before any work.

// Detections on the mask's black are dropped by each kind of detector
// itself: the motion detector leaves the black out of its background model,
// the others drop what they find there.
DetectorFactory masked(DetectorFactory make, const cv::Mat& mask) {
  // With no mask, the factory is returned unchanged and adds no masking step.
  return mask.empty() ? make : detection::maskedFactory(std::move(make), mask);
}

// Copies the run's search settings, opens the cascade once to check it and learn its window size,
// and records that size in chosen.cascadeWindows. The returned factory is built from the path and
// settings, not from the opened cascade. On failure it returns an empty factory, with error as
// open left it.
DetectorFactory cascadeKind(const DetectorChoice& choice, const TrafficCountOptions& o,
                            const cv::Mat& mask, ChosenDetectors& chosen, std::string& error) {
  detection::CascadeSettings search;
  search.percent = o.run.scalePercent;
  search.search.scaleFactor = o.run.scaleFactor;
  search.search.minNeighbors = o.run.minNeighbors;
  search.search.minSize = cv::Size(o.run.minSize, o.run.minSize);
  const auto cascade = detection::CascadeDetector::open(choice.path, search, choice.extra, error);
  if (!cascade)
    return {};
  chosen.cascadeWindows.emplace_back(choice.path, cascade->windowSize());
  return masked(detection::cascadeFactory(choice.path, search, choice.extra), mask);
}

// A motion detector on the run's night switch for as long as it lives.
class SwitchedMotion : public detection::MotionDetector {
public:
  // Joining in the constructor gives the detector the switch's current state under the switch's
  // lock. A detector built after a set() therefore starts in the right mode.
  SwitchedMotion(const detection::MotionSettings& settings, const cv::Mat& mask,
                 std::shared_ptr<NightSwitch> night)
      : MotionDetector(settings, mask), night_(std::move(night)) {
    night_->join(this);
  }
  // Leaving on destruction keeps set() from calling a detector that no longer exists.
  ~SwitchedMotion() override { night_->leave(this); }
  // Copies are refused because the switch holds each detector's address, so each object must join
  // and leave exactly once.
  SwitchedMotion(const SwitchedMotion&) = delete;
  SwitchedMotion& operator=(const SwitchedMotion&) = delete;

private:
  std::shared_ptr<NightSwitch> night_;
};

// The throwaway detector exists only to turn bad settings into an error message before any work
// starts.
DetectorFactory motionKind(const DetectorChoice&, const TrafficCountOptions& o,
                           const cv::Mat& mask, ChosenDetectors& chosen, std::string& error) {
  try {
    detection::MotionDetector check(o.motion);  // settings out of range throw
  } catch (const std::invalid_argument& e) {
    error = e.what();
    return {};
  }
  // The first motion choice makes the switch, starting from --night. Later motion choices in the
  // same call share it, and chooseDetectors resets chosen before the loop.
  if (!chosen.night)
    chosen.night = std::make_shared<NightSwitch>(o.motion.night);
  // The lambda holds settings, mask and the shared switch by value, so each detector it makes
  // joins the same switch. The mask goes to the detector itself rather than through masked().
  return [settings = o.motion, mask, night = chosen.night]() -> std::unique_ptr<detection::Detector> {
    return std::make_unique<SwitchedMotion>(settings, mask, night);
  };
}

// Class names from --classes go into a copy of the settings, leaving o unchanged. Without
// --classes, the names in o.dnn stay as they are.
DetectorFactory dnnKind(const DetectorChoice& choice, const TrafficCountOptions& o,
                        const cv::Mat& mask, ChosenDetectors&, std::string& error) {
  detection::DnnSettings settings = o.dnn;
  if (!o.classes.empty() && !detection::readClassNames(o.classes, settings.classes, error))
    return {};
  // Opened once here, so that a model that cannot work is refused before
  // any picture is read; each worker then loads its own network.
  if (!detection::DnnDetector::open(choice.path, choice.extra, settings, error))
    return {};
  return masked(detection::dnnFactory(choice.path, choice.extra, settings), mask);
}

} // namespace

// Holding the lock that join and leave also take means no detector misses a change, and none is
// called after it has left.
void NightSwitch::set(bool on) {
  const std::lock_guard<std::mutex> hold(mutex_);
  on_ = on;
  for (detection::MotionDetector* detector : detectors_)
    detector->setNight(on);
}

bool NightSwitch::on() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return on_;
}

void NightSwitch::join(detection::MotionDetector* detector) {
  const std::lock_guard<std::mutex> hold(mutex_);
  detector->setNight(on_);
  detectors_.push_back(detector);
}

// Erase-remove drops every copy of the pointer; a pointer that never joined changes nothing.
void NightSwitch::leave(detection::MotionDetector* detector) {
  const std::lock_guard<std::mutex> hold(mutex_);
  detectors_.erase(std::remove(detectors_.begin(), detectors_.end(), detector), detectors_.end());
}

// CASCADE is declared before SOURCE, so with --detector the single positional lands in o.cascade;
// settleDetectorArguments moves it.
void addDetectorOptions(CLI::App& app, TrafficCountOptions& o) {
  app.add_option("CASCADE", o.cascade,
                 "cascade classifier file (OpenCV XML); left out with --detector");
  app.add_option("SOURCE", o.source,
                 "video file, camera (/dev/videoN or its number N) or stream URL "
                 "(rtsp://, http://, https://, udp://, tcp://, srt://, ...)");
  const std::string detectorGroup = "Detectors (instead of CASCADE)";
  app.add_option("--detector", o.detectors,
                 "cascade:FILE[=CLASS] (class default: the file's name), motion, or "
                 "dnn:MODEL[=CONFIG]; repeatable: all run on every frame, and where boxes of "
                 "different classes overlap by half the surer one wins")
      ->allow_extra_args(false)  // one text each time: what follows is the SOURCE
      ->group(detectorGroup);
  app.add_option("--mask", o.mask,
                 "picture the size of the video: nothing is detected where it is black")
      ->group(detectorGroup);

  const std::string motion = "Motion detector (--detector motion)";
  app.add_option("--history", o.motion.history, "frames the background remembers (default 500)")
      ->check(CLI::Range(1, 1000000))
      ->group(motion);
  app.add_option("--var-threshold", o.motion.varThreshold,
                 "squared distance from the background model that is foreground (default 16)")
      ->check(CLI::Range(0.01, 1e6))
      ->group(motion);
  app.add_option("--warmup", o.motion.warmup,
                 "frames learned before anything is detected (default 50)")
      ->check(CLI::Range(0, 1000000))
      ->group(motion);
  // Each bound is range-checked alone here; chooseDetectors checks that --min-area is not above
  // --max-area.
  app.add_option("--min-area", o.motion.minArea,
                 "smallest blob in video pixels (default 0.05% of the frame)")
      ->check(CLI::Range(1.0, 1e9))
      ->group(motion);
  app.add_option("--max-area", o.motion.maxArea,
                 "largest blob in video pixels (default 25% of the frame)")
      ->check(CLI::Range(1.0, 1e9))
      ->group(motion);
  // The flag can only turn shadows off; without it, o.motion.shadows keeps its starting value.
  app.add_flag_callback("--no-shadows", [&o] { o.motion.shadows = false; },
                        "count shadow pixels as foreground instead of leaving them out")
      ->group(motion);
  app.add_flag("--night", o.motion.night,
               "find vehicles by their lamps (head lamp pairs, tail lights) from the first frame; "
               "beams, reflections, street lamps and lit signs are not vehicles")
      ->group(motion);

  const std::string dnn = "Neural network detector (--detector dnn:MODEL[=CONFIG])";
  app.add_option("--dnn-size", o.dnn.size, "side of the letterboxed network input (default 640)")
      ->check(CLI::Range(32, 4096))
      ->group(dnn);
  app.add_option("--confidence", o.dnn.confidence, "least confidence of a box (default 0.4)")
      ->check(CLI::Range(0.0, 1.0))
      ->group(dnn);
  app.add_option("--nms", o.dnn.nms,
                 "overlap at which the less sure of two boxes of a class is dropped "
                 "(default 0.45)")
      ->check(CLI::Range(0.0, 1.0))
      ->group(dnn);
  app.add_option("--classes", o.classes,
                 "class names of the network, one a line (default: the 80 COCO names)")
      ->group(dnn);
  // The ',' delimiter splits "car,truck,bus" into three entries of o.dnn.keep.
  app.add_option("--keep", o.dnn.keep, "classes kept, e.g. car,truck,bus (default: all)")
      ->delimiter(',')
      ->allow_extra_args(false)
      ->group(dnn);
}

// Returns an empty string on success, otherwise the message to show. With --detector, one
// positional is the SOURCE: "--detector motion video.mp4" gives cascade "video.mp4" and source "",
// which ends as source "video.mp4" and cascade "". Two positionals are refused, and so are none.
std::string settleDetectorArguments(const CLI::App& app, TrafficCountOptions& o) {
  if (!o.detectors.empty()) {
    if (!o.source.empty())
      return "with --detector give only the SOURCE, not a CASCADE too (got \"" + o.cascade +
             "\" and \"" + o.source + "\")";
    if (o.cascade.empty())
      return "SOURCE is required";
    o.source = std::move(o.cascade);
    o.cascade.clear();
  } else if (o.cascade.empty()) {
    return "CASCADE is required (or give --detector DETECTOR)";
  } else if (o.source.empty()) {
    return "SOURCE is required";
  }
  // Rebuilt on each call, so only the options of this parse count.
  o.optionsGiven.clear();
  for (const KindOptions& kind : kindOptions())
    for (const std::string& name : kind.names)
      if (app.count(name) > 0)
        o.optionsGiven.push_back(name);
  return {};
}

bool chooseDetectors(const TrafficCountOptions& o, const cv::Mat& mask, ChosenDetectors& chosen,
                     std::string& error) {
  // Resetting chosen keeps a second call from inheriting the night switch, windows or choices of
  // the first.
  chosen = ChosenDetectors();
  // settleDetectorArguments clears the cascade whenever --detector is given, so this fires only if
  // it was skipped.
  if (!o.cascade.empty() && !o.detectors.empty()) {
    error = "give either a CASCADE or --detector, not both";
    return false;
  }
  std::vector<DetectorChoice> choices;
  // Without --detector, the CASCADE is the only choice, labelled from its file path.
  if (o.detectors.empty())
    choices.push_back({DetectorChoice::Cascade, o.cascade, detection::labelFromPath(o.cascade)});
  for (const std::string& text : o.detectors) {
    const auto choice = detection::parseDetectorChoice(text, error);
    // A parse failure returns at once, with error as parseDetectorChoice left it.
    if (!choice)
      return false;
    choices.push_back(*choice);
  }
  // Example: "--history 300" with only a cascade gives "--history is for the motion detector
  // (--detector motion), and none is chosen".
  for (const KindOptions& kind : kindOptions()) {
    const bool used = std::any_of(choices.begin(), choices.end(),
                                  [&](const DetectorChoice& s) { return s.kind == kind.kind; });
    for (const std::string& name : kind.names)
      if (!used &&
          std::find(o.optionsGiven.begin(), o.optionsGiven.end(), name) != o.optionsGiven.end()) {
        error = name + " is for " + kind.forWhat + ", and none is chosen";
        return false;
      }
  }
  // A 0 on either side skips this check. "--min-area 5000 --max-area 1000" gives "--min-area 5000
  // is larger than --max-area 1000".
  if (o.motion.minArea > 0 && o.motion.maxArea > 0 && o.motion.minArea > o.motion.maxArea) {
    std::ostringstream text;
    text << "--min-area " << o.motion.minArea << " is larger than --max-area " << o.motion.maxArea;
    error = text.str();
    return false;
  }

  std::vector<DetectorFactory> factories;
  // Each kind's function returns an empty factory on failure, and the first failure ends the call.
  // Factories and chosen.choices keep the order the choices were given in.
  for (const DetectorChoice& choice : choices) {
    DetectorFactory make;
    switch (choice.kind) {
    case DetectorChoice::Cascade:
      make = cascadeKind(choice, o, mask, chosen, error);
      break;
    case DetectorChoice::Motion:
      make = motionKind(choice, o, mask, chosen, error);
      break;
    case DetectorChoice::Dnn:
      make = dnnKind(choice, o, mask, chosen, error);
      break;
    }
    if (!make)
      return false;
    factories.push_back(std::move(make));
    chosen.choices.push_back(detection::formatDetectorChoice(choice));
  }
  // On success every chosen detector is represented in chosen.make.
  chosen.make = detection::detectorSetFactory(std::move(factories));
  return true;
}

} // namespace counting
