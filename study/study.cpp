/*
 * Collects the traffic study as a CountSink. crossing() files each line crossing into a cell of
 * its interval and into the whole-count totals of its line and direction. trackEnded() turns a
 * finished track into a movement and closes its zone stays. frameDone() advances the observed
 * time, makes sure the current interval has a row and tests confirmed tracks against the zones.
 * crossing(), trackEnded() and frameDone() all reach rows through interval(), which indexes
 * intervals_ from firstInterval_; startPeriod() drops those rows while the totals stay. rowsCsv()
 * renders the rows once for both the CSV table and the summary's JSON, and addToSummary() adds the
 * whole-count figures.
 */
#include "study.h"

#include "csv_field.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace counting {
namespace {

// Fastest speed the histogram of the summary has a bin for; faster ones go
// into the last bin.
constexpr std::size_t kMaxSpeedBin = 1000;

// Seconds without a needless fraction: 900, 1.5.
std::string secondsText(double s) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", s);
  std::string t = text;
  // Three decimals, then trailing zeros and a bare point are cut: 900 gives "900.000", then
  // "900.", then "900"; 1.5 gives "1.5"; 0 gives "0".
  t.erase(t.find_last_not_of('0') + 1);
  if (!t.empty() && t.back() == '.')
    t.pop_back();
  return t;
}

// A missing speed is an empty field; any other is printed with one decimal, as in the table's
// speed columns.
std::string kmhText(const std::optional<double>& v) {
  if (!v)
    return "";
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", *v);
  return text;
}

nlohmann::json orNull(const std::optional<double>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Whole seconds as whole numbers (900, not 900.0).
nlohmann::json secondsJson(double s) {
  // Below 9e15 the value fits a long long exactly, so 900.0 is written as 900; fractions and huge
  // values stay doubles.
  if (s == std::floor(s) && std::abs(s) < 9e15)
    return static_cast<long long>(s);
  return s;
}

// Rounds to one decimal: 57.84 gives 578.4, then 578, then 57.8.
double round1(double v) { return std::round(v * 10.0) / 10.0; }
std::optional<double> round1(const std::optional<double>& v) {
  return v ? std::optional<double>(round1(*v)) : std::nullopt;
}

// True only when the whole text is a finite number: "12abc", "" and "inf" are all refused.
bool number(const std::string& text, double& value) {
  if (text.empty())
    return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isfinite(value);
}

// The label of a movement row in the interval table: origin and destination names joined by ">",
// as "A>B".
std::string movementName(const std::vector<std::string>& lines, std::pair<int, int> m) {
  return lines[static_cast<std::size_t>(m.first)] + ">" + lines[static_cast<std::size_t>(m.second)];
}

} // namespace

const char* const kIntervalsHeader =
    "start_s,end_s,line,direction,class,count,mean_kmh,p85_kmh,quality,state";
const char* const kMovementsHeader = "track,origin,destination,crossings,first_frame,last_frame,class";

std::variant<Zone, std::string> parseZone(const std::string& text, int number_) {
  const auto refuse = [&](const std::string& why) {
    return "--zone \"" + text + "\": " + why + " (X1,Y1,X2,Y2,X3,Y3[,...][,NAME] in video pixels)";
  };
  // Splits at every comma and keeps empty fields: "1,2,,3" gives four fields, one of them empty,
  // and a trailing comma gives an empty last field.
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    fields.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  Zone zone;
  zone.name = "zone" + std::to_string(number_);
  double ignored = 0;
  // An odd field count means a trailing name, unless that field reads as a number; "1,2,3,4,5,6,"
  // ends in an empty name and is refused.
  if (fields.size() % 2 == 1) {
    if (number(fields.back(), ignored))
      return refuse("an odd number of coordinates");
    zone.name = fields.back();
    fields.pop_back();
    if (zone.name.empty())
      return refuse("the name is empty");
  }
  // Once the name is removed the field count is even, so each pair of fields becomes one corner
  // and none is left over.
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    double x = 0, y = 0;
    if (!number(fields[i], x) || !number(fields[i + 1], y))
      return refuse("\"" + (number(fields[i], x) ? fields[i + 1] : fields[i]) + "\" is not a number");
    zone.corners.emplace_back(x, y);
  }
  if (zone.corners.size() < 3)
    return refuse("a zone needs at least three corners");
  // Corners all on one line enclose nothing.
  std::vector<cv::Point2f> corners(zone.corners.begin(), zone.corners.end());
  // Taking the absolute value makes the winding order of the corners irrelevant.
  if (std::abs(cv::contourArea(corners)) <= 0)
    return refuse("its corners enclose no area");
  return zone;
}

// Two direction slots per line and one state per zone are sized from the arguments; interval rows
// are created as needed by interval().
StudyCollector::StudyCollector(std::vector<std::string> lineNames, std::vector<Zone> zones,
                               double interval_s)
    : lineNames_(std::move(lineNames)), zones_(std::move(zones)), interval_s_(interval_s),
      directions_(lineNames_.size() * 2), zoneStates_(zones_.size()) {}

// Only the corners used for the inside test change; the summary keeps the names and corners of
// zones_, and a list shorter than zones_ leaves the remaining zones where they were drawn.
void StudyCollector::moveZones(const std::vector<Zone>& zones) { placed_ = zones; }

// Lines only ever grow: a list no longer than the known one changes nothing, and the names of
// already known lines are not replaced.
void StudyCollector::addLines(const std::vector<std::string>& lineNames) {
  if (lineNames.size() <= lineNames_.size())
    return;
  lineNames_.insert(lineNames_.end(), lineNames.begin() + static_cast<std::ptrdiff_t>(lineNames_.size()),
                    lineNames.end());
  // Cells are line by line, so the added lines' cells go at the end.
  const std::size_t cells = lineNames_.size() * 2;
  // Directions, every held interval and the spare all grow, so that slot line*2+direction stays in
  // range for the new lines.
  directions_.resize(cells);
  for (IntervalData& data : intervals_)
    data.cells.resize(cells);
  spare_.cells.resize(cells);
}

// Returns the row of an absolute interval index and creates empty rows up to it; indexes before
// firstInterval_ (earlier periods or negative times) fold into the first row held.
StudyCollector::IntervalData& StudyCollector::interval(long long index) {
  index = std::max(index, firstInterval_);
  // A timestamp far off (a damaged video) must not make a table without
  // end: past the limit, vehicles are counted but not tabled.
  if (index - firstInterval_ >= kMaxIntervals) {
    // The spare is emptied on each call, so whatever lands beyond the limit is discarded rather
    // than tabled.
    overflowed_ = true;
    spare_ = IntervalData();
    spare_.cells.resize(lineNames_.size() * 2);
    spare_.zoneEntries.assign(zones_.size(), 0);
    return spare_;
  }
  // Any gap is filled with empty rows, so intervals without traffic still get their rows.
  while (firstInterval_ + static_cast<long long>(intervals_.size()) <= index) {
    IntervalData data;
    data.cells.resize(lineNames_.size() * 2);
    data.zoneEntries.assign(zones_.size(), 0);
    intervals_.push_back(std::move(data));
  }
  return intervals_[static_cast<std::size_t>(index - firstInterval_)];
}

void StudyCollector::crossing(const Crossing& c, const TrafficCounter& /*counter*/) {
  // Crossings of a line index this collector does not know are dropped.
  if (c.line < 0 || static_cast<std::size_t>(c.line) >= lineNames_.size())
    return;
  const std::size_t slot = static_cast<std::size_t>(c.line) * 2 + (c.in ? 0 : 1);
  // The absolute interval index: at 125 s with 60 s intervals, floor(2.08) = 2.
  const long long index = static_cast<long long>(std::floor(c.time_s / interval_s_));
  Cell& cell = interval(index).cells[slot];
  ++cell.count;
  if (!c.label.empty())
    ++cell.classes[c.label];
  Direction& d = directions_[slot];
  // first_s is set on the slot's first crossing and last_s on every crossing; the mean headway
  // uses both.
  if (d.volume == 0)
    d.first_s = c.time_s;
  d.last_s = c.time_s;
  ++d.volume;
  // The per-interval series for the peak hour uses the absolute index and is not cleared by
  // startPeriod; negative or far indexes are left out of it.
  if (index >= 0 && index < kMaxIntervals) {
    if (d.perInterval.size() <= static_cast<std::size_t>(index))
      d.perInterval.resize(static_cast<std::size_t>(index) + 1, 0);
    ++d.perInterval[static_cast<std::size_t>(index)];
  }
  if (c.speedKmh) {
    cell.speeds.add(*c.speedKmh);
    if (!c.label.empty())
      cell.classSpeeds[c.label].add(*c.speedKmh);
    d.speeds.add(*c.speedKmh);
    // The bin is the whole km/h, clamped: 57.8 goes to bin 57, a negative speed to bin 0, and 1500
    // to kMaxSpeedBin.
    const std::size_t bin = std::min(kMaxSpeedBin, static_cast<std::size_t>(std::max(0.0, std::floor(*c.speedKmh))));
    if (speedBins_.size() <= bin)
      speedBins_.resize(bin + 1, 0);
    ++speedBins_[bin];
  }
  // emplace keeps an existing entry, so the map holds each track's first crossing time until
  // trackEnded removes it.
  firstCrossing_s_.emplace(c.track, c.time_s);
}

void StudyCollector::trackEnded(const TrackRecord& r, const TrafficCounter& /*counter*/) {
  bool wasInside = false;
  // A track that is still inside a zone when it ends never left it. It is counted in each such
  // zone's stillInside, but only once in neverLeft_, however many zones held it.
  for (ZoneState& z : zoneStates_)
    if (z.inside.erase(r.track) > 0) {
      ++z.stillInside;
      wasInside = true;
    }
  neverLeft_ += wasInside ? 1 : 0;
  const auto first = firstCrossing_s_.find(r.track);
  // If no crossing of the track was recorded, the track's own first time is used.
  const double first_s = first == firstCrossing_s_.end() ? r.firstTime_s : first->second;
  if (first != firstCrossing_s_.end())
    firstCrossing_s_.erase(first);
  // A track that crossed no line gives no movement and no movement row.
  if (r.lines.empty()) {
    ++withoutLine_;
    return;
  }
  if (r.lines.size() == 1)
    ++oneLine_;
  // The movement runs from the first crossed line to the last: lines {0,2,1} give (0,1).
  const std::pair<int, int> m{r.lines.front(), r.lines.back()};
  ++movements_[m];
  movementsSeen_.insert(m);
  // The movement is filed in the interval of its first crossing, not of the track's end.
  ++interval(static_cast<long long>(std::floor(first_s / interval_s_))).movements[m];
  movementRows_.push_back({r.track, m.first, m.second, static_cast<int>(r.lines.size()), r.firstFrame,
                           r.lastFrame, r.label});
}

void StudyCollector::frameDone(long long /*frame*/, double time_s, double frameSeconds,
                               const TrafficCounter& counter) {
  // Observed time reaches the end of this frame: a frame at 10 s with 1/25 s frames gives 10.04 s.
  observed_s_ = std::max(observed_s_, time_s + frameSeconds);
  // Every interval of the video has its rows, those without a vehicle too.
  interval(static_cast<long long>(std::floor(time_s / interval_s_)));
  if (zones_.empty())
    return;
  // Only active, matched tracks with a nonzero id take part. A frame without a match neither
  // enters nor leaves, so a stay runs across missed detections.
  for (const Track& t : counter.tracker().slots()) {
    if (!t.active || t.id == 0 || !t.matched)
      continue;
    const cv::Point2f ground(static_cast<float>(t.box.x + t.box.width / 2.0),
                             static_cast<float>(t.box.y + t.box.height));
    for (std::size_t z = 0; z < zones_.size(); ++z) {
      ZoneState& state = zoneStates_[z];
      // The corners where the followed view now puts the zone, if given; otherwise the corners as
      // drawn.
      const std::vector<cv::Point2d>& at = z < placed_.size() ? placed_[z].corners : zones_[z].corners;
      std::vector<cv::Point2f> corners(at.begin(), at.end());
      // A result >= 0 counts a point on the edge as inside.
      const bool in = cv::pointPolygonTest(corners, ground, false) >= 0;
      const auto was = state.inside.find(t.id);
      // The entry time is kept per track; on leaving, the dwell is this frame's time minus that
      // entry time.
      if (in && was == state.inside.end()) {
        state.inside.emplace(t.id, time_s);
        ++state.entries;
        ++interval(static_cast<long long>(std::floor(time_s / interval_s_))).zoneEntries[z];
      } else if (!in && was != state.inside.end()) {
        const double dwell = time_s - was->second;
        state.dwellSum_s += dwell;
        state.longest_s = std::max(state.longest_s, dwell);
        ++state.exits;
        state.inside.erase(was);
      }
    }
  }
  // Peak occupancy is sampled once per frame, after every track has been tested.
  for (ZoneState& state : zoneStates_)
    state.maxInside = std::max(state.maxInside, static_cast<long long>(state.inside.size()));
}

// Builds the rows either as CSV text, which is returned, or as JSON objects pushed onto `rows`,
// leaving the text empty; `rows` must be non-null when `json` is true. Within each interval come
// each line's in rows and then its out rows, each an "all" row followed by one row per class. Then
// come every movement seen so far and each zone's entries.
std::string StudyCollector::rowsCsv(bool json, nlohmann::json* rows) const {
  std::string text;
  // The default quality when no setQuality callback was given: a full share and an empty state.
  std::pair<double, std::string> quality(1, "");
  const auto row = [&](double start, double end, const std::string& line, const std::string& direction,
                       const std::string& label, long long count, const SpeedHistogram* speeds) {
    // Rows without a histogram (movements and zones) leave both speeds empty or null.
    const std::optional<double> mean = speeds ? round1(speeds->mean()) : std::nullopt;
    const std::optional<double> p85 = speeds ? round1(percentile(*speeds, 0.85)) : std::nullopt;
    if (json) {
      rows->push_back({{"start_s", secondsJson(start)},  {"end_s", secondsJson(end)},      {"line", line},
                       {"direction", direction}, {"class", label}, {"count", count},
                       {"mean_kmh", orNull(mean)}, {"p85_kmh", orNull(p85)},
                       {"quality", quality.first}, {"state", quality.second}});
      return;
    }
    char share[32];
    // %g prints 1 as "1" and 0.5 as "0.5".
    std::snprintf(share, sizeof share, "%g", quality.first);
    text += secondsText(start) + "," + secondsText(end) + "," + runtime::csvField(line) + "," + direction + "," +
            runtime::csvField(label) + "," + std::to_string(count) + "," + kmhText(mean) + "," + kmhText(p85) +
            "," + share + "," + runtime::csvField(quality.second) + "\n";
  };
  for (std::size_t i = 0; i < intervals_.size(); ++i) {
    const IntervalData& data = intervals_[i];
    // The start in video time comes from the absolute index: index 59 with 60 s intervals starts
    // at 3540 s.
    const double start = static_cast<double>(firstInterval_ + static_cast<long long>(i)) * interval_s_;
    // With 900 s intervals and 1000.5 s observed, the second interval is cut to 900..1000.5.
    double end = start + interval_s_;
    // The last interval ends with the video.
    if (observed_s_ > start && observed_s_ < end)
      end = observed_s_;
    if (quality_)
      quality = quality_(start, end);
    for (std::size_t l = 0; l < lineNames_.size(); ++l)
      for (int d = 0; d < 2; ++d) {
        const Cell& cell = data.cells[l * 2 + static_cast<std::size_t>(d)];
        const char* direction = d == 0 ? "in" : "out";
        row(start, end, lineNames_[l], direction, "all", cell.count, &cell.speeds);
        // Class rows follow map order; a class with no speed has no histogram and gets empty speed
        // fields.
        for (const auto& [label, n] : cell.classes) {
          const auto speeds = cell.classSpeeds.find(label);
          row(start, end, lineNames_[l], direction, label, n,
              speeds == cell.classSpeeds.end() ? nullptr : &speeds->second);
        }
      }
    // Every movement seen over the whole count gets a row in each interval, with 0 where it did
    // not occur there.
    for (const auto& m : movementsSeen_) {
      const auto n = data.movements.find(m);
      row(start, end, movementName(lineNames_, m), "", "all", n == data.movements.end() ? 0 : n->second,
          nullptr);
    }
    for (std::size_t z = 0; z < zones_.size(); ++z)
      row(start, end, zones_[z].name, "", "all", data.zoneEntries[z], nullptr);
  }
  return text;
}

std::string StudyCollector::intervalsCsv() const {
  return std::string(kIntervalsHeader) + "\n" + rowsCsv(false, nullptr);
}

// A copy is sorted by track id, so the table is in track order whatever order the tracks ended in.
std::string StudyCollector::movementsCsv() const {
  std::vector<MovementRow> rows = movementRows_;
  std::sort(rows.begin(), rows.end(), [](const MovementRow& a, const MovementRow& b) { return a.track < b.track; });
  std::string text = std::string(kMovementsHeader) + "\n";
  for (const MovementRow& r : rows)
    text += std::to_string(r.track) + "," + runtime::csvField(lineNames_[static_cast<std::size_t>(r.origin)]) + "," +
            runtime::csvField(lineNames_[static_cast<std::size_t>(r.destination)]) + "," + std::to_string(r.crossings) +
            "," + std::to_string(r.firstFrame) + "," + std::to_string(r.lastFrame) + "," + runtime::csvField(r.label) +
            "\n";
  return text;
}

void StudyCollector::startPeriod() {
  // The interval under way goes on in the next period's table, with the
  // vehicles from here on.
  firstInterval_ += std::max(0LL, static_cast<long long>(intervals_.size()) - 1);
  intervals_.clear();
  movementRows_.clear();
}

// Combines in and out of one line: volumes, speeds and per-interval counts add up. First and last
// crossing span both directions when each has traffic; otherwise they come from the direction that
// has any, or from out when neither has.
StudyCollector::Direction StudyCollector::both(const Direction& in, const Direction& out) {
  Direction d;
  d.volume = in.volume + out.volume;
  if (in.volume > 0 && out.volume > 0) {
    d.first_s = std::min(in.first_s, out.first_s);
    d.last_s = std::max(in.last_s, out.last_s);
  } else {
    const Direction& one = in.volume > 0 ? in : out;
    d.first_s = one.first_s;
    d.last_s = one.last_s;
  }
  d.speeds = in.speeds;
  d.speeds.add(out.speeds);
  d.perInterval = in.perInterval;
  // The longer series sets the length, and the shorter one is padded with zeros before adding.
  d.perInterval.resize(std::max(in.perInterval.size(), out.perInterval.size()), 0);
  for (std::size_t i = 0; i < out.perInterval.size(); ++i)
    d.perInterval[i] += out.perInterval[i];
  return d;
}

// Speeds are rounded to 0.1 km/h, the pace share to three decimals, the peak hour factor to two
// and the headway to milliseconds; each figure is null when its helper gives none.
nlohmann::json StudyCollector::directionJson(const Direction& d) const {
  nlohmann::json speed = {{"count", d.speeds.count()},
                          {"mean_kmh", orNull(round1(d.speeds.mean()))},
                          {"p50_kmh", orNull(round1(percentile(d.speeds, 0.5)))},
                          {"p85_kmh", orNull(round1(percentile(d.speeds, 0.85)))},
                          {"pace", nullptr}};
  if (const auto p = pace(d.speeds))
    speed["pace"] = {{"from_kmh", p->fromKmh}, {"to_kmh", p->toKmh}, {"share", std::round(p->share * 1000) / 1000}};
  nlohmann::json peak = nullptr;
  if (const auto hour = peakHour(d.perInterval, interval_s_, observed_s_))
    peak = {{"start_s", secondsJson(hour->start_s)},
            {"end_s", secondsJson(hour->end_s)},
            {"volume", hour->volume},
            {"busiest_interval_volume", hour->busiestInterval},
            {"phf", hour->phf ? nlohmann::json(std::round(*hour->phf * 100) / 100) : nlohmann::json(nullptr)}};
  const std::optional<double> headway = meanHeadway(d.volume, d.first_s, d.last_s);
  return {{"volume", d.volume},
          {"mean_headway_s", headway ? nlohmann::json(std::round(*headway * 1000) / 1000) : nlohmann::json(nullptr)},
          {"speed", speed},
          {"peak_hour", peak}};
}

void StudyCollector::addToSummary(nlohmann::json& summary) const {
  nlohmann::json zones = nlohmann::json::array();
  // This array goes into the parameters as it stands; the same array then gains the counts below
  // and becomes the top-level "zones".
  for (const Zone& z : zones_) {
    nlohmann::json corners = nlohmann::json::array();
    for (const cv::Point2d& p : z.corners)
      corners.push_back({p.x, p.y});
    zones.push_back({{"name", z.name}, {"corners", corners}});
  }
  summary["parameters"]["interval"] = secondsJson(interval_s_);
  summary["parameters"]["zones"] = zones;

  nlohmann::json empty = nlohmann::json::array();
  nlohmann::json& lines = summary["lines"];
  // Only lines present both here and in the summary get directions; a direction of a line with no
  // crossings is listed under empty_directions.
  for (std::size_t l = 0; l < lineNames_.size() && l < lines.size(); ++l) {
    const Direction& in = directions_[l * 2];
    const Direction& out = directions_[l * 2 + 1];
    lines[l]["directions"] = {{"in", directionJson(in)}, {"out", directionJson(out)},
                              {"both", directionJson(both(in, out))}};
    if (in.volume == 0)
      empty.push_back(lineNames_[l] + " in");
    if (out.volume == 0)
      empty.push_back(lineNames_[l] + " out");
  }

  nlohmann::json movements = nlohmann::json::array();
  for (const auto& [m, n] : movements_)
    movements.push_back({{"origin", lineNames_[static_cast<std::size_t>(m.first)]},
                         {"destination", lineNames_[static_cast<std::size_t>(m.second)]},
                         {"count", n}});
  summary["movements"] = movements;

  for (std::size_t z = 0; z < zones_.size(); ++z) {
    const ZoneState& s = zoneStates_[z];
    // Tracks still inside: they have not ended yet when the summary is
    // made while the count goes on.
    const long long still = s.stillInside + static_cast<long long>(s.inside.size());
    zones[z]["entries"] = s.entries;
    zones[z]["exits"] = s.exits;
    zones[z]["max_inside"] = s.maxInside;
    // To the millisecond: frame times are no finer.
    const auto ms = [](double seconds) { return std::round(seconds * 1000) / 1000; };
    // Dwell figures are null while no vehicle has left the zone.
    zones[z]["mean_dwell_s"] =
        s.exits > 0 ? nlohmann::json(ms(s.dwellSum_s / static_cast<double>(s.exits))) : nlohmann::json(nullptr);
    zones[z]["longest_dwell_s"] = s.exits > 0 ? nlohmann::json(ms(s.longest_s)) : nlohmann::json(nullptr);
    zones[z]["still_inside"] = still;
  }
  summary["zones"] = zones;

  nlohmann::json rows = nlohmann::json::array();
  // These are the same rows as the CSV table, as JSON objects.
  rowsCsv(true, &rows);
  summary["intervals"] = {{"seconds", secondsJson(interval_s_)}, {"rows", rows}};
  summary["speeds"] = {{"bin_kmh", 1}, {"counts", speedBins_}};
  // Tracks currently inside are added to never_left_zone, counted once for each zone that holds
  // them.
  long long stillNow = 0;
  for (const ZoneState& s : zoneStates_)
    stillNow += static_cast<long long>(s.inside.size());
  summary["plausibility"] = {{"never_left_zone", neverLeft_ + stillNow},
                             {"tracks_without_line", withoutLine_},
                             {"one_line_tracks", oneLine_},
                             {"empty_directions", empty}};
}

} // namespace counting
