// The traffic study of a count: turning movements, zones, volumes and spot
// speeds per interval, and the study's sections of the summary.
//
// A track's movement is (the line it crossed first, the line it crossed
// last), taken when its track ends; a U-turn has the same line twice, and a
// track that crossed one line once has origin = destination with one
// crossing. Movements are put in the interval of their first crossing.
//
// A vehicle is inside a zone while its ground point (the middle of its
// box's lower edge) is inside the polygon or on its edge; only confirmed
// tracks, and only frames in which they were detected, count. It enters in
// the first such frame inside and leaves in the first frame outside; its
// dwell is the time between those frames. A vehicle whose track ends inside
// (lost, or still there when the run ends) never left: it is counted in
// still_inside, so entries = exits + still_inside for every zone.
//
// What is kept is bounded by time, not by traffic: per interval, line and
// direction the number of vehicles per class and a histogram of their
// speeds (0.1 km/h bins, see study_stats.h); per line and direction the
// same over the whole count, with the first and last crossing time for the
// mean headway. Only the movement table keeps a row per track.
#ifndef QUILLMOR_STUDY_STUDY_H
#define QUILLMOR_STUDY_STUDY_H

#include "count_outputs.h"
#include "study_stats.h"
#include "study_types.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace counting {

// Reads --zone "X1,Y1,X2,Y2,X3,Y3[,...][,NAME]" (at least three corners);
// `number` (from 1) gives the default name zone<number>. A message naming
// the text when it is not one.
std::variant<Zone, std::string> parseZone(const std::string& text, int number);

// The CSV headers of the tables, without a line end.
extern const char* const kIntervalsHeader;
extern const char* const kMovementsHeader;

class StudyCollector : public CountSink {
public:
  // Intervals a table holds at most (a period's, in a live count with
  // --rotate); vehicles of later ones are counted but not tabled.
  static constexpr long long kMaxIntervals = 1000000;

  StudyCollector(std::vector<std::string> lineNames, std::vector<Zone> zones, double interval_s);

  void crossing(const Crossing& crossing, const TrafficCounter& counter) override;
  void trackEnded(const TrackRecord& record, const TrafficCounter& counter) override;
  // After every frame, in frame order: where the confirmed tracks are, for
  // the zones. `frameSeconds` is the time one frame stands for (1 / fps).
  void frameDone(long long frame, double time_s, double frameSeconds, const TrafficCounter& counter);
  // The counter's lines after a change on a running camera: names beyond
  // those known are lines added at the end (see TrafficCounter::setLines).
  void addLines(const std::vector<std::string>& lineNames);
  // The zones moved with a camera that was followed: `zones` are the same
  // zones, in the same order, where they now lie in the picture. Who is
  // inside each is kept; the summary still gives them as drawn.
  void moveZones(const std::vector<Zone>& zones);

  // How well the camera saw each interval: the share of [start_s, end_s)
  // its view was ok (0..1) and the worst state it was in ("" when ok), the
  // table's last two columns. Without it every interval is 1 and "".
  using QualityOf = std::function<std::pair<double, std::string>(double start_s, double end_s)>;
  void setQuality(QualityOf quality) { quality_ = std::move(quality); }

  // True once a vehicle or frame fell beyond kMaxIntervals intervals.
  bool overflowed() const { return overflowed_; }

  // Video time observed so far: up to the end of the last frame seen.
  double observed_s() const { return observed_s_; }

  // The interval table (kIntervalsHeader and its rows) and the movement
  // table (kMovementsHeader, one row per track that crossed a line, in track
  // order), each as a whole file's text.
  std::string intervalsCsv() const;
  std::string movementsCsv() const;

  // Adds the study's keys to a summary: "interval" and "zones" to its
  // parameters, "directions" to each line, "movements", "zones",
  // "intervals", "speeds" and "plausibility".
  void addToSummary(nlohmann::json& summary) const;

  // Forgets the tables' rows so far (the intervals and the movement rows),
  // once they have been written for a period of a live count; the totals
  // of the summary go on. Intervals keep their places in video time; the
  // one under way starts again from 0 in the next period's rows.
  void startPeriod();

private:
  struct Cell {                           // one line and direction in one interval
    long long count = 0;
    std::map<std::string, long long> classes;
    std::map<std::string, SpeedHistogram> classSpeeds;
    SpeedHistogram speeds;
  };
  struct IntervalData {
    std::vector<Cell> cells;              // line x 2 + (out ? 1 : 0)
    std::map<std::pair<int, int>, long long> movements;
    std::vector<long long> zoneEntries;
  };
  struct Direction {                      // one line and direction over the whole count
    long long volume = 0;
    double first_s = 0, last_s = 0;
    SpeedHistogram speeds;
    std::vector<long long> perInterval;
  };
  struct ZoneState {
    long long entries = 0, exits = 0, maxInside = 0, stillInside = 0;
    double dwellSum_s = 0, longest_s = 0;
    std::map<int, double> inside;         // track -> entry time
  };
  struct MovementRow {
    int track, origin, destination, crossings;
    long long firstFrame, lastFrame;
    std::string label;
  };

  IntervalData& interval(long long index);
  std::string rowsCsv(bool json, nlohmann::json* rows) const;
  nlohmann::json directionJson(const Direction& d) const;
  static Direction both(const Direction& in, const Direction& out);

  std::vector<std::string> lineNames_;
  std::vector<Zone> zones_;
  std::vector<Zone> placed_;              // zones_ where a followed view put them; empty: as drawn
  double interval_s_;
  long long firstInterval_ = 0;           // index of intervals_[0]
  std::vector<IntervalData> intervals_;
  std::vector<Direction> directions_;     // line x 2 + (out ? 1 : 0)
  std::map<std::pair<int, int>, long long> movements_;
  std::set<std::pair<int, int>> movementsSeen_;
  std::vector<ZoneState> zoneStates_;
  std::map<int, double> firstCrossing_s_; // track -> time of its first crossing
  std::vector<MovementRow> movementRows_;
  std::vector<long long> speedBins_;      // 1 km/h bins over all crossings
  long long neverLeft_ = 0, withoutLine_ = 0, oneLine_ = 0;
  double observed_s_ = 0;
  bool overflowed_ = false;
  IntervalData spare_;                    // what falls beyond the table
  QualityOf quality_;
};

} // namespace counting

#endif // QUILLMOR_STUDY_STUDY_H
