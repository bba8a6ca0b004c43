// The detectors of a traffic_count run: the positional CASCADE of old, or
// one or more --detector texts; their command-line options; and the factory
// that makes them, several merged by class into one detector.
#ifndef QUILLMOR_COUNTING_COUNT_DETECTORS_H
#define QUILLMOR_COUNTING_COUNT_DETECTORS_H

#include "traffic_count_run.h"

#include "detector.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace detection {
class MotionDetector;
}

namespace counting {

// The night mode of a run's motion detectors, for the view's health to
// switch (on while the camera is dark): the run makes its detectors inside
// the counting loop, so each motion detector joins the switch when it is
// made and leaves it when it is destroyed, and one made later starts in the
// mode switched last. Any thread may switch it.
class NightSwitch {
public:
  explicit NightSwitch(bool on) : on_(on) {}
  // Night mode on or off for every motion detector from its next frame.
  void set(bool on);
  bool on() const;
  void join(detection::MotionDetector* detector);
  void leave(detection::MotionDetector* detector);

private:
  mutable std::mutex mutex_;
  bool on_;
  std::vector<detection::MotionDetector*> detectors_;
};

// Adds the positionals CASCADE and SOURCE, --detector, --mask and the
// options of each kind of detector, each kind in a group of its own.
void addDetectorOptions(CLI::App& app, TrafficCountOptions& options);

// After parsing: with --detector the one positional is the SOURCE, without
// it there are two, CASCADE and SOURCE; notes which detector options were
// given. A line saying what is wrong with the positionals, or empty.
std::string settleDetectorArguments(const CLI::App& app, TrafficCountOptions& options);

struct ChosenDetectors {
  std::vector<std::string> choices;  // each written out whole, for the summary
  detection::DetectorFactory make; // all of them on each picture, merged by class
  // Each cascade's file and search window, to check the search scale.
  std::vector<std::pair<std::string, cv::Size>> cascadeWindows;
  // The motion detector's night mode, starting as --night says; null
  // without a motion detector.
  std::shared_ptr<NightSwitch> night;
};

// Reads and checks every detector `options` chooses, and the options that
// go with each kind, opening each file once. `mask` (empty: none) is the
// --mask picture, of the video's size: no detector finds anything on its
// black. False with one line in `error`
// naming the text, option or file at fault.
bool chooseDetectors(const TrafficCountOptions& options, const cv::Mat& mask,
                     ChosenDetectors& chosen, std::string& error);

} // namespace counting

#endif // QUILLMOR_COUNTING_COUNT_DETECTORS_H
