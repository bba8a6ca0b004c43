// The first step of a traffic_count run: every option read and checked
// against its inputs, giving the plan the run carries out, with nothing
// opened for writing. traffic_count --check, the run itself, the counting
// station (its --check, its start and a reload) and the batch submit all
// stop here on the same problems, so a configuration that would fail once
// counting starts is refused before anything starts.
#ifndef QUILLMOR_COUNTING_TRAFFIC_COUNT_PLAN_H
#define QUILLMOR_COUNTING_TRAFFIC_COUNT_PLAN_H

#include "calibration.h"
#include "class_model.h"
#include "count_detectors.h"
#include "counting_line.h"
#include "frame_source.h"
#include "live_clock.h"
#include "live_connection.h"
#include "study_types.h"
#include "traffic_count_run.h"

#include <opencv2/core.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace counting {

// One thing wrong with a run's options. `option` is what it is about, as
// traffic_count's command line names it ("--max-speed", "--line", "SOURCE",
// "CASCADE"), so that a program that takes the options under other names
// (the station's keys) can say its own; `text` is the whole line as
// traffic_count says it, and when it is about the option it begins with the
// option's name ("--max-speed must be above 0 km/h").
struct OptionProblem {
  std::string option;
  std::string text;
};

// What checked options give: the run's inputs read, its detectors made
// ready, and a video file opened for reading.
struct TrafficCountPlan {
  std::vector<CountingLine> lines;  // none given: the default line, once the frame size is known
  std::vector<Zone> zones;
  cv::Mat mask;                     // empty: none
  cv::Mat reference;                // the view of the lines (--reference); empty: taken by the run
  std::string referenceOut;         // where the run saves the view it takes; empty: nowhere
  std::optional<Calibration> calibration;
  std::vector<double> lengthBins;   // metres; empty: no length classes
  std::optional<classify::ClassModel> classifier;  // --classifier, loaded
  ChosenDetectors detectors;
  live::SourceAddress address;
  bool isLive = false;
  std::optional<live::Clock> clock;       // a live source's wall clock
  std::unique_ptr<FrameSource> source;    // a video file, opened; null for a live source
  std::vector<std::string> notices;       // warnings worth saying, in order
};

// How far a plan checks the outputs: whether each may be written now, or
// only that none is an input or another output, for a program that makes
// their folders itself when it starts (the station's data folder).
enum class OutputCheck { Writable, NamesOnly };

// Reads and checks every option of `options` and every input it names:
// lines and zones, the mask, the calibration and length classes, the
// detectors (their files loaded), numbers and their ranges, the source (a
// video file opened and its first frame read; a camera or stream only
// classified, not waited for), and the outputs (writable, not a folder,
// neither an input nor each other; see OutputCheck). With a video file the checks that need
// the frame size are made too (see checkFrameSize). Creates, changes and
// locks nothing. Every problem found, in the order of the options; empty
// when the plan is sound.
std::vector<OptionProblem> planTrafficCount(const TrafficCountOptions& options,
                                            TrafficCountPlan& plan,
                                            OutputCheck outputs = OutputCheck::Writable);

// The checks that need the frames' size: the search scale against each
// cascade's window, --min-size, the mask's and the reference view's size, and every line within
// reach of the picture (a line wholly outside it but near is a notice).
// Adds the default line to `plan` when none is given. For a live source the
// run makes them once its first frame has come.
std::vector<OptionProblem> checkFrameSize(const TrafficCountOptions& options, cv::Size frame,
                                          TrafficCountPlan& plan);

} // namespace counting

#endif // QUILLMOR_COUNTING_TRAFFIC_COUNT_PLAN_H
