// traffic_count's run as a library: everything the program does once its
// command line is read, so that tests count a video without starting a
// process. The input is checked whole before any output is made; the
// outputs are made when counting starts, kept complete however the run ends
// (the end, Esc, a stop signal), and held against a second run meanwhile.
#ifndef QUILLMOR_COUNTING_TRAFFIC_COUNT_RUN_H
#define QUILLMOR_COUNTING_TRAFFIC_COUNT_RUN_H

#include "count_outputs.h"
#include "count_run.h"
#include "detector_settings.h"
#include "live_clock.h"
#include "live_frames.h"
#include "live_options.h"
#include "picture_relay.h"
#include "study_types.h"
#include "view_health.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace counting {

struct TrafficCountOptions {
  std::string cascade;             // cascade classifier file; empty with `detectors`
  std::vector<std::string> detectors;  // --detector texts, in order (see detector_choice.h)
  std::string source;              // video file, camera or stream URL
  std::vector<std::string> lines;  // "X1,Y1,X2,Y2[,NAME]"; none: the default line
  std::string csv, json;           // empty: not written
  std::string snapshot;            // PNG of the view, lines, zones and paths at the end; empty: none
  // The study: the movement and interval tables (empty: not written), the
  // zones ("X1,Y1,X2,Y2,X3,Y3[,...][,NAME]") and the interval, seconds.
  std::string movements, intervals;
  std::vector<std::string> zones;
  double interval = 900;
  RunParameters run;               // the search and tracking, as the summary states them
  bool noWindow = false;
  live::LiveOptions live;
  std::string mask;                // picture the size of the video, black: nothing detected
  detection::MotionSettings motion;
  detection::DnnSettings dnn;
  std::string classes;             // class names of the network, one a line; empty: COCO's
  std::string calibration;         // picture-to-ground points (calibration.h); empty: none
  double maxSpeed = 250;           // km/h; faster crossings get no speed or length
  std::string lengthBins;          // "A,B,..." metres; empty: no length classes
  std::string classifier;          // track classifier model (track_classifier_train); empty: none
  // The camera's view health: the checks' settings (`live` is set by the
  // run), and the view the lines were drawn on; empty: the view at the
  // run's first check, saved beside the outputs (NAME.reference.png).
  health::HealthSettings health;
  std::string reference;
  // The lines, zones, calibration and mask follow a view that moved by at most
  // followMax_px (a line's end from where it was drawn) with a good fit.
  bool followView = false;
  double followMax_px = 40;
  // The detector options given on the command line, by name ("--history"),
  // so that those of a kind of detector the run does not use are refused.
  std::vector<std::string> optionsGiven;
};

// Lines handed to a running count from another thread (the station's line
// editor, a re-read configuration); the run takes them between two frames
// and counts on them from the next (TrafficCounter::setLines).
class LineMailbox {
public:
  void post(std::vector<CountingLine> lines);
  // The lines posted since the last take, if any.
  bool take(std::vector<CountingLine>& lines);

private:
  std::mutex mutex_;
  std::optional<std::vector<CountingLine>> posted_;
};

// Shows the run's pictures, on the calling thread, while the count runs on
// another; returns when the relay has no more pictures or the viewer ends
// the run by raising `stop`.
using CountViewer = std::function<void(PictureRelay& relay, std::atomic<bool>& stop)>;

struct TrafficCountIo {
  TrafficCountIo(std::ostream& o, std::ostream& e, std::atomic<bool>& s) : out(o), err(e), stop(s) {}
  std::ostream& out;          // the totals at the end
  std::ostream& err;          // one line per problem or notice, "traffic_count: ..."
  std::atomic<bool>& stop;    // raised (by a signal, say) to end the run with its outputs
  CountViewer viewer;         // the window; empty: never one
  std::FILE* progress = nullptr;  // a terminal for the progress line; null: none
  // For a program that runs counts of its own (the counting station): a
  // sink that also gets every crossing, with its speed, and every track's
  // end; and a look at each frame once it is counted (on the run's ordered
  // stage, so it must be quick).
  CountSink* also = nullptr;
  FrameObserver watch;
  // Set by the run for a camera or a stream once it delivers, before the
  // first frame is counted, for `also` and `watch` to time frames by: the
  // wall-clock arrival of frame `index`, the time the live CSV gives it.
  // Empty for a video file, whose frames have their time_s alone. Valid
  // while the run lasts.
  std::function<live::WallTime(long long index)> arrivalOf;
  // For a camera or a stream: its drops and gaps (whether it is lost now),
  // given once before the first frame is counted and then whenever they
  // change (checked after each frame is counted and while the source is
  // away, at least every quarter second of real time), on the run's
  // threads. Empty: not asked for.
  std::function<void(const live::LiveFrameSource::Snapshot&)> liveState;
  // The camera's view health as the summary's "health" gives it, without
  // its history: given at the first frame counted and then whenever its
  // state changes, on the run's threads. Empty: not asked for.
  std::function<void(const nlohmann::json&)> health;
  // Set by the run before the first frame is counted, valid while the run
  // lasts: the share of run time [start_s, end_s) the view was ok and the
  // worst state in it ("" when ok), as the interval table gives them.
  std::function<std::pair<double, std::string>(double start_s, double end_s)> quality;
  // Called once after the last frame is counted and the view's health
  // closed, `quality` still valid, with the run time the run ended at.
  // Empty: not asked for.
  std::function<void(double end_s)> ended;
  LineMailbox* lineChanges = nullptr;  // new lines for the running count; null: none
  // The wall clock a camera or a stream is timed by (it must outlast the
  // run); null: the one QUILLMOR_TEST_CLOCK asks for, or the real one.
  const live::Clock* clock = nullptr;
};

// Runs traffic_count with `options`: checks every input, opens the outputs,
// counts (in the viewer's window when there is one and a display), writes
// the summary and prints the totals. Returns the exit status: 0 for a run
// that ended or was stopped, 1 for a refusal or a failure.
int runTrafficCount(const TrafficCountOptions& options, TrafficCountIo& io);

// traffic_count's window: each picture as it comes; Space pauses (saying
// "paused at frame N; any key goes on" on `err`) until the next key, Esc or
// closing the window raises `stop`. A stop raised elsewhere ends a pause
// at once.
void showCountingWindow(PictureRelay& relay, std::atomic<bool>& stop, std::ostream& err);

} // namespace counting

#endif // QUILLMOR_COUNTING_TRAFFIC_COUNT_RUN_H
