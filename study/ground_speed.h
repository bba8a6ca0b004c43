// Speed and length of each counted vehicle on a calibrated ground plane.
//
// A vehicle's ground point is the middle of its box's lower edge, mapped to
// the ground. Its speed at a crossing is the slope of a straight-line
// least-squares fit of its ground position against time over the frames
// from half a second before the crossing to half a second after it (the
// frames' video times), which evens out the wobble of the detector's boxes.
//
// Its length is taken along the fitted direction of travel: the ground
// extent of the box's lower edge, or, when the vehicle drives towards or
// away from the camera, of the ground line through its ground point up to
// where it leaves the box. The box's upper parts are not on the ground, so
// the length comes out long for tall vehicles: a few percent for cars seen
// from the side, more for lorries and buses, and much more for vehicles
// seen end-on from a low camera. Seen from the side but off to one side of
// the camera, the far side's corner also sticks out past the near one and
// adds a share of the width. The length at a crossing is the median over
// the same frames as the speed.
//
// Since the fit needs the frames after the crossing, crossings are held
// and handed on once half a second has passed or their track has ended,
// in the order they were counted; the run's end hands on the rest.
#ifndef QUILLMOR_STUDY_GROUND_SPEED_H
#define QUILLMOR_STUDY_GROUND_SPEED_H

#include "calibration.h"
#include "count_outputs.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace counting {

// Half the time span of the fit, seconds.
constexpr double kSpeedHalfWindow = 0.5;

struct GroundSample {
  double time_s = 0;
  cv::Point2d ground;  // the box's ground point, metres
  cv::Rect2d box;      // the box, video pixels
};

// A fitted straight motion: velocity in metres a second.
struct GroundMotion {
  cv::Point2d velocity;
  double speedKmh() const { return std::hypot(velocity.x, velocity.y) * 3.6; }
};

// Fits position against time over the samples with times in [time_s -
// half, time_s + half]. None when fewer than 5 samples fall there or they
// span less than 0.8 x half (a track too short to fit).
std::optional<GroundMotion> fitGroundMotion(const std::vector<GroundSample>& samples, double time_s,
                                            double half = kSpeedHalfWindow);

// The ground length of `box` along `direction` (a unit vector on the
// ground), as above; none when the box's ground points cannot be had.
std::optional<double> boxGroundLength(const Calibration& calibration, const cv::Rect2d& box,
                                      const cv::Point2d& direction);

// Parses "--length-bins": ascending positive metres, comma separated. None
// with a line in `error` when the text is not that.
std::optional<std::vector<double>> parseLengthBins(const std::string& text, std::string& error);

// The name of the length class of `length` under `bins`: "L1" below the
// first edge, "L2" from it to the next, and so on.
std::string lengthClass(double length, const std::vector<double>& bins);

struct GroundSettings {
  double maxSpeedKmh = 250;        // above: no speed, no length
  std::vector<double> lengthBins;  // empty: no length classes
  // Expected frame rate: each track's history starts this large and grows
  // to hold the frames' timestamps actually span, so a camera sending more
  // frames than it declares loses no speed.
  double fps = 25;
};

// Sits between the counter and the sinks: fills in each crossing's speed
// and length and hands it on to `next` (which may be null) when it is
// settled. frameDone must be called after each frame's crossings; finish
// at the end of the run.
class GroundSpeeds : public CountSink {
public:
  GroundSpeeds(Calibration calibration, GroundSettings settings, CountSink* next);

  void crossing(const Crossing& crossing, const TrafficCounter& counter) override;
  void frameDone(long long frame, double time_s, const TrafficCounter& counter) override;
  void trackEnded(const TrackRecord& record, const TrafficCounter& counter) override;
  // Settles and hands on every crossing still held.
  void finish(const TrafficCounter& counter);

  // Per line, the crossings handed on per length class.
  const std::vector<std::map<std::string, LineTotals>>& lengthTotals() const { return lengthTotals_; }
  // Adds "length_classes" to each line of `summary` when there are bins.
  void addToSummary(nlohmann::json& summary) const;

  const Calibration& calibration() const { return calibration_; }
  // The calibration of a camera that was followed (see movedCalibration in
  // count_health.h), for the frames from now on.
  void setCalibration(Calibration calibration) { calibration_ = std::move(calibration); }

private:
  // A ring of a track's latest samples, oldest overwritten first once it
  // is older than the fit can need.
  struct History {
    std::vector<GroundSample> ring;
    std::size_t next = 0, count = 0;
    void add(const GroundSample& sample, std::size_t initial);
  };
  // A crossing on hold, or the end of a track, handed on in turn.
  struct Held {
    bool isEnd = false;
    TrackRecord record;  // when isEnd
    Crossing crossing;
    int slot = -1;      // the tracker slot of its track; -1 when not found
    bool settled = false;
  };

  void settle(Held& held);
  void record(const TrafficCounter& counter, double time_s);
  void handOn(const TrafficCounter& counter);

  Calibration calibration_;
  GroundSettings settings_;
  CountSink* next_;
  std::size_t capacity_;  // a history's first size
  std::vector<History> histories_;  // one per tracker slot
  std::deque<Held> held_;
  std::vector<GroundSample> window_;  // reused for each fit
  std::vector<double> lengths_;       // reused for each median
  std::vector<std::map<std::string, LineTotals>> lengthTotals_;
};

} // namespace counting

#endif // QUILLMOR_STUDY_GROUND_SPEED_H
