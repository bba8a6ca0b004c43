// Counting vehicles on lines: tracks from the tracker, and the rule that
// turns a track's path across a counting line into one counted crossing.
//
// The reference point of a vehicle is the centre of its detected box. A
// crossing counts when that point has gone from beyond a narrow band on one
// side of the line to beyond the band on the other side, and the point where
// its path met the line lies on the segment. The band (a quarter of the
// box's smaller side, at least 2 pixels) absorbs the wobble of a detector's
// boxes, so a vehicle that stops on the line counts once; one that truly
// turns back and leaves the band on the first side again counts again, the
// other way. The crossing is reported for the first frame in which the
// point was on the new side.
//
// Boxes of different classes that overlap by half or more (intersection
// over union) are one vehicle: the surer box is followed and the other
// dropped before tracking, whichever detector gave them (see
// detector_set.h). A network that calls a pickup "car" and "truck" in one
// frame so makes one track, not two.
//
// A vehicle's class is the label seen most often among its track's
// detections so far (ties: the one seen first); a crossing carries the class
// its track has when the crossing is counted, and each line keeps totals per
// class beside its totals in all. With a box classifier (classifyWith) the
// class comes from it instead, whatever the detector calls the box: a
// confirmed track's box is classified when it is confirmed and then at most
// a few times a second of video (and at once when it is first seen whole
// after views cut by the picture's edge), each vote weighted by how sure the
// classifier is (a tenth of that for a box cut by the picture's edge, whose
// look and size are not the vehicle's), and the track takes the class with
// the most weight; the share of the weight that went to it says how sure
// the split is.
#ifndef QUILLMOR_COUNTING_TRAFFIC_COUNTER_H
#define QUILLMOR_COUNTING_TRAFFIC_COUNTER_H

#include "box_classifier.h"
#include "counting_line.h"
#include "detector.h"
#include "track_record.h"
#include "tracker.h"

#include <opencv2/core.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace counting {

// One counted crossing of a line by a vehicle.
struct Crossing {
  long long frame = 0; // frame index (from 0) in which the vehicle crossed
  double time_s = 0;  // that frame's time in the video, seconds
  int track = 0;      // the vehicle's track number
  int line = 0;       // index of the line in the counter's list
  bool in = false;    // "in" (from the positive to the negative side) or "out"
  cv::Rect box;       // the vehicle's box in that frame, video pixels
  std::string label;  // the vehicle's class ("" when its detections had none)
  // With a box classifier: the share of the track's vote weight so far that
  // went to `label` (0..1).
  std::optional<double> classShare;
  // From a calibrated camera: the vehicle's speed and its length along its
  // direction of travel; empty without a calibration or when not plausible.
  std::optional<double> speedKmh;
  std::optional<double> lengthM;
};

struct LineTotals {
  int in = 0;
  int out = 0;
  // With a box classifier, over the crossings: the sum of their class
  // shares, and how many were made by a track whose votes disagreed.
  double shareSum = 0;
  int disputed = 0;
};

class TrafficCounter {
public:
  TrafficCounter(std::vector<CountingLine> lines, TrackerParams params);

  // Takes frame `frame` (counted from 0, frames in order) at video time
  // `time_s` with its detections in video pixels. Crossings counted on this
  // frame are appended to `counted`, in a fixed order; a crossing made while
  // a track was still tentative is counted when it is confirmed (never, if
  // it is not).
  void addFrame(long long frame, double time_s, const std::vector<cv::Rect>& detections,
                std::vector<Crossing>& counted);
  // The same, with each detection's class and score; boxes of different
  // classes on one vehicle are merged first (see above). `picture` is the
  // frame the boxes were found in, for the box classifier (may be null:
  // no votes are taken in this frame).
  void addFrame(long long frame, double time_s, const std::vector<detection::Detection>& detections,
                std::vector<Crossing>& counted, const cv::Mat* picture = nullptr);

  // Classes tracks with `classifier` (null: by their detections' labels),
  // at most `votesPerSecond` votes a second of video per track. The
  // classifier must outlive its use; call before the first frame.
  void classifyWith(BoxClassifier* classifier, double votesPerSecond);
  bool classifies() const { return classifier_ != nullptr; }
  // The detections of the last addFrame as they were followed, after the
  // merge: what a track's Track::detection indexes.
  const std::vector<detection::Detection>& followed() const { return followed_; }

  // Ends every track before the next frame: what comes after a break in
  // the picture is followed afresh, and a crossing begun before it is not
  // completed after it. Crossings held by unconfirmed tracks are dropped.
  // The records of the confirmed tracks that ended are in endedTracks().
  void breakTracks();

  // The records of the confirmed tracks that ended in the last addFrame or
  // breakTracks (or, after finishTracks, of those still alive then). Valid
  // until the next of those calls.
  const std::vector<TrackRecord>& endedTracks() const { return ended_; }
  // At the end of a run: a record for each confirmed track still alive, in
  // endedTracks(); the tracks themselves go on (a later frame would continue
  // them, without a second record of their past).
  void finishTracks();

  // Counts on `lines` from the next frame on, as a person moving, adding
  // and removing lines on a running camera means it. A line is known by its
  // name: one whose name is already counted keeps its place and its totals
  // (moved, it counts from where it now lies, each track's side of it
  // learnt afresh); a new name is added at the end; a line no longer given
  // is retired, keeping its place and totals but counting nothing more.
  // Line numbers in crossings therefore never change meaning. Names must
  // be distinct.
  void setLines(const std::vector<CountingLine>& lines);
  // Counts on `lines` from the next frame on, as the same lines (the names
  // of lines(), those not retired) moved with a camera that moved a little
  // under them: each now lies where its road is in the picture. Unlike a
  // line moved by a person, each track keeps its side of each line. A
  // vehicle the move passes a line over was crossing it: when it travels
  // the way the line passed it (it had not reached the line's old place),
  // its crossing is counted on the next frame; when it travels the other
  // way (its crossing was counted on the line's old place), its coming
  // crossing of the line's new place is not counted again. Lines not
  // named keep their place.
  void followLines(const std::vector<CountingLine>& lines);
  // Every line ever counted on, retired ones too (see retired()).
  const std::vector<CountingLine>& lines() const { return lines_; }
  bool retired(std::size_t line) const { return retired_[line]; }
  const std::vector<LineTotals>& totals() const { return totals_; }
  // Per line, the totals of each class that has crossed it.
  const std::vector<std::map<std::string, LineTotals>>& classTotals() const { return classTotals_; }
  int confirmedTracks() const { return tracker_.confirmedCount(); }
  // The class of the track in tracker slot `slot` so far ("" when none).
  const std::string& trackClassOf(std::size_t slot) const;
  const Tracker& tracker() const { return tracker_; }

private:
  struct Sample {
    long long frame = 0;
    double time_s = 0;
    cv::Rect2d box;
    double s = 0;  // side() of the box centre
  };
  struct LineState {
    int side = 0;            // +1 / -1: last side left beyond the band; 0 unknown
    bool haveLast = false;   // `last` holds the latest sample off the line itself
    Sample last;
    bool pending = false;    // the path has met the line since leaving `side`
    bool pendingOnSegment = false;
    Crossing candidate;
    int skip = 0;            // +1 / -1: the next crossing to this side was counted already
  };
  struct TrackState {
    std::vector<LineState> lines;
    std::vector<Crossing> held;  // crossings made while tentative
    // Weight per label, first seen first: detections, or the classifier's votes.
    std::vector<std::pair<std::string, double>> labels;
    double lastVote_s = 0;       // video time of the classifier's last vote
    bool voted = false;
    bool lastVoteCut = false;    // that vote's box was cut by the picture's edge
    bool alive = false;          // a track is in the slot (its record not yet handed out)
    TrackRecord record;          // its path so far; filled in once it is confirmed
  };

  void update(long long frame, double time_s, std::vector<Crossing>& counted);
  void endRecord(TrackState& state);
  static const std::string& trackClass(const TrackState& state);
  std::optional<double> classShare(const TrackState& state) const;
  void weigh(TrackState& state, const std::string& label, double weight);
  void vote(TrackState& state, const Track& track, double time_s);
  void add(Crossing& crossing, const Track& track, TrackState& state,
           std::vector<Crossing>& counted);

  void follow(TrackState& state, const Track& track, long long frame, double time_s,
              std::vector<Crossing>& counted);
  void record(const Crossing& crossing, const Track& track, TrackState& state,
              std::vector<Crossing>& counted);

  std::vector<CountingLine> lines_;
  std::vector<double> lengths_;
  std::vector<bool> retired_;
  std::vector<LineTotals> totals_;
  std::vector<std::map<std::string, LineTotals>> classTotals_;
  Tracker tracker_;
  std::vector<TrackState> states_;  // one per tracker slot
  std::vector<cv::Rect2d> boxes_;   // reused every frame
  std::vector<const std::string*> labels_;  // the frame's detections' classes
  std::vector<detection::Detection> followed_;  // the frame's detections, merged
  std::vector<std::size_t> mergeOrder_;         // mergeClasses' working buffers
  std::vector<char> mergeKept_;
  std::vector<TrackRecord> ended_;
  long long lastFrame_ = 0;  // of the last addFrame
  double lastTime_s_ = 0;
  BoxClassifier* classifier_ = nullptr;
  double votePeriod_s_ = 0;
  const cv::Mat* picture_ = nullptr;  // the frame of the current addFrame, or null
  std::string voteLabel_;             // reused by every vote
};

} // namespace counting

#endif // QUILLMOR_COUNTING_TRAFFIC_COUNTER_H
