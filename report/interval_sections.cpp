// The report's sections over time: the volumes per interval (charts and
// table) and the peak hours. Both read the summary's interval table, and the
// peak hour's notes say why a run has none from the interval it counted in
// and the video it saw.
#include "report_sections.h"

#include "report_figures.h"
#include "report_html.h"
#include "summary_fields.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace report {
namespace {

using nlohmann::json;

// The interval the run counted in (seconds), from the interval table or
// the parameters; empty when the summary does not say.
std::optional<double> intervalSeconds(const json& s) {
  std::optional<double> seconds;
  if (const json* block = member(s, "intervals"))
    seconds = number(*block, "seconds");
  if (!seconds)
    if (const json* p = member(s, "parameters"))
      seconds = number(*p, "interval");
  if (seconds && !(*seconds > 0))
    seconds.reset();
  return seconds;
}

// The rows of the summary's interval table, sorted into what the report
// draws: the volumes of each line by direction and class, the movements,
// the zones' entries. Each series maps an interval's start to its count.
struct IntervalTable {
  using Series = std::map<double, double>;
  struct Approach {
    std::string line;
    std::map<std::string, Series> all;                           // by direction
    std::map<std::pair<std::string, std::string>, Series> byClass;  // (direction, class)
  };
  std::vector<Approach> approaches;                  // in the lines' order
  std::vector<std::pair<std::string, Series>> movements, zones;  // in order of appearance
  std::map<double, double> ends;                     // every interval: start -> end
  // Intervals the camera flagged: start -> (share of it ok, worst state).
  std::map<double, std::pair<double, std::string>> flags;
};

IntervalTable::Series* seriesOf(std::vector<std::pair<std::string, IntervalTable::Series>>& list,
                                const std::string& name) {
  for (auto& [n, series] : list)
    if (n == name)
      return &series;
  list.emplace_back(name, IntervalTable::Series());
  return &list.back().second;
}

IntervalTable intervalTable(const json& s) {
  IntervalTable t;
  for (const std::string& name : lineNames(s))
    t.approaches.push_back({name, {}, {}});
  std::set<std::string> zoneNames;
  for (const json& z : array(s, "zones"))
    zoneNames.insert(text(z, "name"));
  const json* block = member(s, "intervals");
  for (const json& r : block ? array(*block, "rows") : array(json::object(), "rows")) {
    const auto start = number(r, "start_s"), end = number(r, "end_s"), count = number(r, "count");
    if (!start || !count)
      continue;
    const std::string line = text(r, "line"), direction = text(r, "direction"), label = text(r, "class");
    if (direction.empty()) {
      // Movements and zones have no direction; only their "all" rows exist.
      if (label != "all")
        continue;
      (*seriesOf(zoneNames.count(line) ? t.zones : t.movements, line))[*start] += *count;
    } else {
      auto at = std::find_if(t.approaches.begin(), t.approaches.end(),
                             [&](const IntervalTable::Approach& a) { return a.line == line; });
      if (at == t.approaches.end()) {
        t.approaches.push_back({line, {}, {}});
        at = t.approaches.end() - 1;
      }
      if (label == "all")
        at->all[direction][*start] += *count;
      else
        at->byClass[{direction, label}][*start] += *count;
    }
    if (end)
      t.ends[*start] = *end;
    else
      t.ends.emplace(*start, *start);
    if (const std::string state = text(r, "state"); !state.empty())
      t.flags[*start] = {number(r, "quality").value_or(0), state};
  }
  t.approaches.erase(std::remove_if(t.approaches.begin(), t.approaches.end(),
                                    [](const IntervalTable::Approach& a) { return a.all.empty(); }),
                     t.approaches.end());
  return t;
}

// Directions in the order a reader expects them.
std::vector<std::string> directionsOf(const IntervalTable::Approach& a) {
  std::vector<std::string> d;
  for (const char* known : {"in", "out"})
    if (a.all.count(known))
      d.push_back(known);
  for (const auto& [direction, series] : a.all)
    if (direction != "in" && direction != "out")
      d.push_back(direction);
  return d;
}

json seriesData(const IntervalTable& t, const IntervalTable::Series& series) {
  json data = json::array();
  for (const auto& [start, end] : t.ends) {
    const auto it = series.find(start);
    data.push_back(it == series.end() ? json(nullptr) : json(it->second));
  }
  return data;
}

// Colours of the stacked bars: blues for "in", reds for "out", one shade a
// class; other directions and the movements take the general palette.
const char* const kInColours[] = {"#1f77b4", "#6baed6", "#08519c", "#9ecae1", "#3182bd"};
const char* const kOutColours[] = {"#d62728", "#fb6a4a", "#a50f15", "#fcae91", "#de2d26"};
const char* const kColours[] = {"#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f",
                                "#bcbd22", "#17becf", "#1f77b4", "#d62728", "#98df8a", "#ffbb78",
                                "#c5b0d5", "#c49c94", "#f7b6d2", "#dbdb8d"};

// "blocked, 25% ok": how the camera fared in a flagged interval.
std::string flagText(const std::pair<double, std::string>& flag) {
  return flag.second + ", " + fmt(std::round(flag.first * 100)) + "% ok";
}

// The peak hour over the intervals the camera did not flag: whole hours of
// consecutive whole intervals, none flagged; empty when there is none.
struct CleanPeak {
  double start_s = 0, end_s = 0;
  double volume = 0, busiest = 0;
};
std::optional<CleanPeak> cleanPeakHour(const IntervalTable& t, const IntervalTable::Series& volumes,
                                       double seconds) {
  const double perHour = 3600 / seconds;
  const long long k = std::llround(perHour);
  if (seconds > 3600 || std::fabs(perHour - static_cast<double>(k)) > 1e-9)
    return std::nullopt;
  std::vector<std::pair<double, double>> run;  // consecutive clean intervals: (start, volume)
  std::optional<CleanPeak> best;
  for (const auto& [start, end] : t.ends) {
    const bool whole = end - start > seconds - 1e-3;
    if (!whole || t.flags.count(start) || (!run.empty() && std::fabs(run.back().first + seconds - start) > 1e-3))
      run.clear();
    if (!whole || t.flags.count(start))
      continue;
    const auto v = volumes.find(start);
    run.emplace_back(start, v == volumes.end() ? 0.0 : v->second);
    if (static_cast<long long>(run.size()) < k)
      continue;
    CleanPeak hour{run[run.size() - static_cast<std::size_t>(k)].first, start + seconds, 0, 0};
    for (std::size_t i = run.size() - static_cast<std::size_t>(k); i < run.size(); ++i) {
      hour.volume += run[i].second;
      hour.busiest = std::max(hour.busiest, run[i].second);
    }
    if (!best || hour.volume > best->volume)
      best = hour;
  }
  return best;
}

std::string colourOf(const std::string& direction, std::size_t shade) {
  if (direction == "in")
    return kInColours[shade % std::size(kInColours)];
  if (direction == "out")
    return kOutColours[shade % std::size(kOutColours)];
  return kColours[shade % std::size(kColours)];
}

// How much video the run counted, in seconds: its frames over its frame
// rate, else the end of its interval table; empty when neither is known.
std::optional<double> observedSeconds(const json& s) {
  const auto frames = number(s, "frames_processed"), fps = number(s, "fps");
  if (frames && fps && *fps > 0)
    return *frames / *fps;
  std::optional<double> observed;
  if (const json* block = member(s, "intervals"))
    for (const json& r : array(*block, "rows"))
      if (const auto end = number(r, "end_s"))
        observed = std::max(observed.value_or(*end), *end);
  return observed;
}

// Why the run has no peak hour for a direction, as far as the summary
// tells: the peak hour is made of whole intervals over a whole hour.
std::string noPeakHour(const json& s) {
  const std::optional<double> seconds = intervalSeconds(s);
  if (seconds) {
    const double perHour = 3600 / *seconds;
    if (*seconds > 3600)
      return "not computed: the interval (" + duration(*seconds) + ") is longer than an hour";
    if (std::fabs(perHour - std::round(perHour)) > 1e-9)
      return "not computed: the interval (" + duration(*seconds) + ") does not divide an hour";
  }
  const std::optional<double> observed = observedSeconds(s);
  if (observed && *observed < 3600)
    return "not computed: less than an hour observed (" + clock(*observed) + ")";
  return "not computed";
}

} // namespace

std::string intervals(const json& s, const std::string& id, json& charts) {
  std::string h = heading(3, "Volumes per interval");
  const IntervalTable t = intervalTable(s);
  if (t.approaches.empty() && t.movements.empty() && t.zones.empty())
    return h + note("The summary has no volumes per interval.");
  const std::optional<double> seconds = intervalSeconds(s);
  const std::string per = seconds ? duration(*seconds) : std::string("interval");
  const std::string yTitle = "vehicles per " + per;

  // An interval cut short by the end of the video is labelled with its
  // length, so that its short bar does not read as a fall in traffic.
  // A flagged interval's label says so, as its shaded row does.
  json labels = json::array();
  for (const auto& [start, end] : t.ends) {
    const auto flag = t.flags.find(start);
    labels.push_back(clock(start) +
                     (seconds && end > start && end - start < *seconds - 1e-6 ? " (" + duration(end - start) + ")"
                                                                             : std::string()) +
                     (flag == t.flags.end() ? std::string() : " [" + flag->second.second + "]"));
  }

  std::vector<std::string> head = {"interval"};
  std::vector<const IntervalTable::Series*> columns;
  for (std::size_t a = 0; a < t.approaches.size(); ++a) {
    const IntervalTable::Approach& approach = t.approaches[a];
    json datasets = json::array();
    for (const std::string& direction : directionsOf(approach)) {
      head.push_back(approach.line + " " + direction);
      columns.push_back(&approach.all.at(direction));
      std::vector<std::string> classes;
      for (const auto& [key, series] : approach.byClass)
        if (key.first == direction)
          classes.push_back(key.second);
      // One class (or none told apart) is the direction itself.
      if (classes.size() < 2) {
        datasets.push_back({{"label", direction}, {"data", seriesData(t, approach.all.at(direction))},
                            {"colour", colourOf(direction, 0)}});
        continue;
      }
      for (std::size_t c = 0; c < classes.size(); ++c)
        datasets.push_back({{"label", direction + " " + (classes[c].empty() ? "(no class)" : classes[c])},
                            {"data", seriesData(t, approach.byClass.at({direction, classes[c]}))},
                            {"colour", colourOf(direction, c)}});
    }
    const std::string chartId = id + "-" + std::to_string(a);
    charts.push_back({{"id", chartId}, {"kind", "stacked"}, {"labels", labels}, {"datasets", datasets},
                      {"xTitle", "interval start (video time)"}, {"yTitle", yTitle}});
    h += heading(4, approach.line) + canvas(chartId, 240);
  }
  // With one line every movement is that line's own: its bars above say it.
  if (!t.movements.empty() && lineNames(s).size() > 1) {
    json datasets = json::array();
    for (std::size_t m = 0; m < t.movements.size(); ++m)
      datasets.push_back({{"label", t.movements[m].first}, {"data", seriesData(t, t.movements[m].second)},
                          {"colour", colourOf("", m)}});
    const std::string chartId = id + "-movements";
    charts.push_back({{"id", chartId}, {"kind", "stacked"}, {"labels", labels}, {"datasets", datasets},
                      {"xTitle", "interval start (video time)"}, {"yTitle", yTitle}});
    h += heading(4, "Movements (from > to), by the interval of their first crossing") + canvas(chartId, 280);
  }
  for (const auto& list : {&t.movements, &t.zones})
    for (const auto& [name, series] : *list) {
      head.push_back(list == &t.zones ? name + " (entries)" : name);
      columns.push_back(&series);
    }

  if (!t.flags.empty())
    head.push_back("camera");
  std::vector<std::vector<std::string>> rows;
  std::set<std::size_t> flagged;
  for (const auto& [start, end] : t.ends) {
    std::vector<std::string> r = {clock(start) + "–" + clock(end)};
    for (const IntervalTable::Series* series : columns) {
      const auto it = series->find(start);
      r.push_back(it == series->end() ? "—" : fmt(it->second));
    }
    if (!t.flags.empty()) {
      const auto flag = t.flags.find(start);
      r.push_back(flag == t.flags.end() ? "ok" : flagText(flag->second));
      if (flag != t.flags.end())
        flagged.insert(rows.size());
    }
    rows.push_back(r);
  }
  h += table("intervals", head, rows, flagged);
  if (!t.flags.empty())
    h += note("Shaded: " + std::to_string(t.flags.size()) + " of " + std::to_string(t.ends.size()) +
              " intervals in which the camera's view was not ok for a while (its worst state and the "
              "share of the interval it was ok in the last column); their counts may be wrong.");
  return h;
}

std::string peakHours(const json& s, bool keepFlagged) {
  std::string h = heading(3, "Peak hour");
  std::vector<std::vector<std::string>> rows;
  bool any = false;
  const IntervalTable t = intervalTable(s);
  const std::optional<double> interval = intervalSeconds(s);
  const bool leaveOut = !t.flags.empty() && !keepFlagged && interval;
  forEachDirection(s, [&](const json& line, const char* d, const json& dir) {
    any = true;
    if (leaveOut) {
      // The run's peak hour may hold intervals the camera flagged: it is
      // found again over the others.
      IntervalTable::Series volumes;
      for (const IntervalTable::Approach& a : t.approaches)
        if (a.line == text(line, "name"))
          for (const auto& [direction, series] : a.all)
            if (direction == d || std::string(d) == "both")
              for (const auto& [start, count] : series)
                volumes[start] += count;
      const std::optional<CleanPeak> clean = cleanPeakHour(t, volumes, *interval);
      if (!clean) {
        rows.push_back({text(line, "name"), d, "not computed: no whole hour without flagged intervals", "", "",
                        "", ""});
        return;
      }
      const double perHour = std::round(3600 / *interval);
      rows.push_back({text(line, "name"), d, clock(clean->start_s), clock(clean->end_s), fmt(clean->volume),
                      fmt(clean->busiest),
                      clean->busiest > 0 ? fmt(std::round(clean->volume / (perHour * clean->busiest) * 100) / 100)
                                         : std::string("—")});
      return;
    }
    const json* peak = member(dir, "peak_hour");
    if (!peak) {
      rows.push_back({text(line, "name"), d, noPeakHour(s), "", "", "", ""});
      return;
    }
    const auto start = number(*peak, "start_s"), end = number(*peak, "end_s");
    rows.push_back({text(line, "name"), d, start ? clock(*start) : "—", end ? clock(*end) : "—",
                    fmt(number(*peak, "volume")), fmt(number(*peak, "busiest_interval_volume")),
                    fmt(number(*peak, "phf"))});
  });
  if (!any)
    return h + note("The summary has no peak hours.");
  h += table("peak", {"line", "direction", "from", "to", "volume", "busiest interval", "peak hour factor"}, rows);
  if (leaveOut)
    h += note("The " + std::to_string(t.flags.size()) +
              " intervals the camera flagged are left out: the peak hour is the busiest whole hour without "
              "them (traffic_report --keep-flagged keeps them).");
  else if (!t.flags.empty())
    h += note("The " + std::to_string(t.flags.size()) +
              " intervals the camera flagged are kept in the peak hour and its factor (--keep-flagged).");
  // The factor as the run computed it: over its own intervals.
  const std::optional<double> seconds = intervalSeconds(s);
  const double perHour = seconds ? 3600 / *seconds : 0;
  if (seconds && *seconds <= 3600 && std::fabs(perHour - std::round(perHour)) <= 1e-9)
    return h + note("The peak hour is the 60 minutes with the most vehicles, stepped by the run's " +
                    duration(*seconds) + " interval. Peak hour factor = peak-hour volume ÷ (" +
                    fmt(std::round(perHour)) + " × the busiest " + duration(*seconds) +
                    " volume in it); 1 is perfectly even flow.");
  return h + note("The peak hour is the 60 minutes with the most vehicles, stepped by the run's "
                  "interval. Peak hour factor = peak-hour volume ÷ (intervals in an hour × the "
                  "busiest interval's volume in it); 1 is perfectly even flow.");
}

} // namespace report
