#include "study_report.h"

#include "count_outputs.h"
#include "input_file.h"
#include "whole_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#ifndef QUILLMOR_CHART_JS
#define QUILLMOR_CHART_JS "/usr/share/javascript/chart.js/chart.min.js"
#endif

namespace report {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* const kProgram = "traffic_report";

// --- Reading the summary's fields, whatever it holds -----------------------

// The member `key` of `j` when `j` is an object holding it and it is not
// null; else null. Summaries from older runs lack whole sections, and a
// hand-edited one may hold anything, so no field is taken on trust.
const json* member(const json& j, const char* key) {
  if (!j.is_object())
    return nullptr;
  const auto it = j.find(key);
  if (it == j.end() || it->is_null())
    return nullptr;
  return &*it;
}

std::optional<double> number(const json& j, const char* key) {
  const json* v = member(j, key);
  if (!v || !v->is_number())
    return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d))
    return std::nullopt;
  return d;
}

std::string text(const json& j, const char* key) {
  const json* v = member(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

const json& array(const json& j, const char* key) {
  static const json empty = json::array();
  const json* v = member(j, key);
  return v && v->is_array() ? *v : empty;
}

// Calls `each(line, direction, figures)` for every direction ("in", "out",
// "both") of every line that has the study's figures for it.
template <typename Each>
void forEachDirection(const json& s, Each each) {
  for (const json& line : array(s, "lines")) {
    const json* directions = member(line, "directions");
    if (!directions)
      continue;
    for (const char* d : {"in", "out", "both"})
      if (const json* dir = member(*directions, d))
        each(line, d, *dir);
  }
}

// --- Formatting -------------------------------------------------------------

// What the report shows for a number it cannot show as one: a hand-edited
// or damaged summary may hold 1e308 or a start of 1e300 s, and a figure of
// 309 digits or a negative time would be read as data.
const char* const kOutOfRange = "out of range";

// Whole numbers as they are; others rounded to two decimals, trailing zeros
// dropped, so that 0.82 reads 0.82 and 47.30 reads 47.3. Beyond 1e15 (where
// a double no longer holds every whole number) no figure is a count or a
// measure, so it is shown as out of range.
std::string fmt(double value) {
  if (!std::isfinite(value) || std::fabs(value) >= 1e15)
    return kOutOfRange;
  char buffer[64];
  if (value == std::floor(value)) {
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
    return std::string(buffer) == "-0" ? "0" : buffer;
  }
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  std::string s = buffer;
  while (!s.empty() && s.back() == '0')
    s.pop_back();
  if (!s.empty() && s.back() == '.')
    s.pop_back();
  return s == "-0" ? "0" : s;
}

std::string fmt(const std::optional<double>& value, const std::string& none = "—") {
  return value ? fmt(*value) : none;
}

// A value of any JSON type, for the parameters table.
std::string plain(const json& v) {
  if (v.is_string())
    return v.get<std::string>();
  if (v.is_number())
    return std::isfinite(v.get<double>()) ? fmt(v.get<double>()) : "—";
  if (v.is_null())
    return "none";
  if (v.is_array() && std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_primitive(); })) {
    std::string joined;
    for (const json& e : v)
      joined += (joined.empty() ? "" : ", ") + plain(e);
    return joined.empty() ? "none" : joined;
  }
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The longest video time shown as a time: about 31 years, far beyond any
// count, yet no overflow of the hours.
constexpr double kLongestVideo_s = 1e9;

// Video time as H:MM:SS; "out of range" before the start (beyond half a
// second, which is rounding) or past kLongestVideo_s.
std::string clock(double seconds) {
  if (!(seconds >= -0.5 && seconds <= kLongestVideo_s))
    return kOutOfRange;
  const long long s = std::llround(std::max(0.0, seconds));
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return buffer;
}

// A length of time in the unit a reader would say it in: "15 min", "1 h",
// "10 s", "90 s", "2.5 s".
std::string duration(double seconds) {
  if (!(seconds > 0 && seconds <= kLongestVideo_s))
    return kOutOfRange;
  if (std::fmod(seconds, 3600) == 0)
    return fmt(seconds / 3600) + " h";
  if (std::fmod(seconds, 60) == 0)
    return fmt(seconds / 60) + " min";
  return fmt(seconds) + " s";
}

// --- HTML pieces ------------------------------------------------------------

std::string cell(const std::string& content, const char* tag = "td") {
  return std::string("<") + tag + ">" + escapeHtml(content) + "</" + tag + ">";
}

std::string row(const std::vector<std::string>& cells, bool heading = false) {
  std::string r = "<tr>";
  for (const std::string& c : cells)
    r += cell(c, heading ? "th" : "td");
  return r + "</tr>\n";
}

std::string table(const std::string& cssClass, const std::vector<std::string>& head,
                  const std::vector<std::vector<std::string>>& rows) {
  // Tables of names and values have no heading row.
  const bool headed = std::any_of(head.begin(), head.end(), [](const std::string& h) { return !h.empty(); });
  std::string t = "<table class=\"" + cssClass + "\">\n" +
                  (headed ? "<thead>" + row(head, true) + "</thead>\n" : std::string()) + "<tbody>\n";
  for (const auto& r : rows)
    t += row(r);
  return t + "</tbody></table>\n";
}

std::string note(const std::string& words) { return "<p class=\"note\">" + escapeHtml(words) + "</p>\n"; }

std::string heading(int level, const std::string& words) {
  const std::string tag = "h" + std::to_string(level);
  return "<" + tag + ">" + escapeHtml(words) + "</" + tag + ">\n";
}

// --- Sections ---------------------------------------------------------------

std::vector<std::string> lineNames(const json& summary) {
  std::vector<std::string> names;
  for (const json& line : array(summary, "lines"))
    names.push_back(text(line, "name"));
  return names;
}

std::string overview(const CameraSummary& camera) {
  const json& s = camera.summary;
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"video", text(s, "video")});
  const auto w = number(s, "width"), h = number(s, "height");
  if (w && h)
    rows.push_back({"picture", fmt(*w) + " x " + fmt(*h) + " pixels"});
  const auto frames = number(s, "frames"), fps = number(s, "fps"),
             processed = number(s, "frames_processed");
  rows.push_back({"frames", fmt(frames)});
  rows.push_back({"frame rate", fps ? fmt(*fps) + " per second" : "—"});
  if (processed && fps && *fps > 0)
    rows.push_back({"video time counted", clock(*processed / *fps)});
  rows.push_back({"frames processed", fmt(processed)});
  rows.push_back({"run ended", text(s, "ended").empty() ? "—" : text(s, "ended")});
  rows.push_back({"vehicles followed (tracks)", fmt(number(s, "tracks"))});
  rows.push_back({"summary file", camera.path});
  return table("overview", {"", ""}, rows);
}

std::string picture(const CameraSummary& camera) {
  std::string h = heading(3, "Camera view");
  if (camera.snapshotPng.empty())
    return h + note(camera.snapshotNote);
  return h + "<figure><img class=\"snapshot\" alt=\"camera view with the counting lines, zones and "
             "the paths of the vehicles\" src=\"data:image/png;base64," +
         base64(camera.snapshotPng) +
         "\"><figcaption>The last frame, with the counting lines, the zones and every vehicle's "
         "path, coloured by movement.</figcaption></figure>\n";
}

std::string lineTotals(const json& s) {
  std::vector<std::vector<std::string>> rows;
  for (const json& line : array(s, "lines")) {
    const auto in = number(line, "in"), out = number(line, "out");
    rows.push_back({text(line, "name"), fmt(in), fmt(out),
                    in && out ? fmt(*in + *out) : "—"});
  }
  std::string h = heading(3, "Volumes per line");
  if (rows.empty())
    return h + note("The summary has no counting lines.");
  h += table("totals", {"line", "in", "out", "both"}, rows);

  // Headways and speeds, per direction, where the summary has them.
  std::vector<std::vector<std::string>> detail;
  forEachDirection(s, [&](const json& line, const char* d, const json& dir) {
    const json* speed = member(dir, "speed");
    const json empty = json::object();
    const json& sp = speed ? *speed : empty;
    std::string pace = "—";
    if (const json* p = member(sp, "pace")) {
      const auto from = number(*p, "from_kmh"), to = number(*p, "to_kmh"), share = number(*p, "share");
      if (from && to)
        pace = fmt(*from) + "–" + fmt(*to) + " km/h" +
               (share ? " (" + fmt(*share * 100) + " %)" : std::string());
    }
    detail.push_back({text(line, "name"), d, fmt(number(dir, "volume")),
                      fmt(number(dir, "mean_headway_s")), fmt(number(sp, "count")),
                      fmt(number(sp, "mean_kmh")), fmt(number(sp, "p50_kmh")),
                      fmt(number(sp, "p85_kmh")), pace});
  });
  if (!detail.empty())
    h += table("directions",
               {"line", "direction", "volume", "mean headway (s)", "speeds measured",
                "mean speed (km/h)", "median (km/h)", "85th percentile (km/h)", "pace"},
               detail);
  return h;
}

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

std::string colourOf(const std::string& direction, std::size_t shade) {
  if (direction == "in")
    return kInColours[shade % std::size(kInColours)];
  if (direction == "out")
    return kOutColours[shade % std::size(kOutColours)];
  return kColours[shade % std::size(kColours)];
}

std::string canvas(const std::string& id, int height) {
  return "<div class=\"chart\"><canvas id=\"" + escapeHtml(id) + "\" width=\"900\" height=\"" +
         std::to_string(height) + "\"></canvas></div>\n";
}

// The volumes per interval: stacked bars for each approach (its directions,
// split by class when the run told classes apart), the movements between
// lines in a chart of their own, and everything, the zones' entries too, in
// a table. `charts` gets the charts' data.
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
  json labels = json::array();
  for (const auto& [start, end] : t.ends)
    labels.push_back(clock(start) + (seconds && end > start && end - start < *seconds - 1e-6
                                         ? " (" + duration(end - start) + ")"
                                         : std::string()));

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

  std::vector<std::vector<std::string>> rows;
  for (const auto& [start, end] : t.ends) {
    std::vector<std::string> r = {clock(start) + "–" + clock(end)};
    for (const IntervalTable::Series* series : columns) {
      const auto it = series->find(start);
      r.push_back(it == series->end() ? "—" : fmt(it->second));
    }
    rows.push_back(r);
  }
  return h + table("intervals", head, rows);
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

std::string peakHours(const json& s) {
  std::string h = heading(3, "Peak hour");
  std::vector<std::vector<std::string>> rows;
  bool any = false;
  forEachDirection(s, [&](const json& line, const char* d, const json& dir) {
    any = true;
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

// Mean and 85th percentile of the speeds a histogram holds, to within its
// bins (each speed at the middle of its bin for the mean; linear within the
// bin for the percentile).
struct HistogramFigures {
  double count = 0;
  std::optional<double> mean, p85;
};

HistogramFigures histogramFigures(const std::vector<double>& counts, double bin) {
  HistogramFigures f;
  double sum = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    f.count += counts[i];
    sum += counts[i] * (static_cast<double>(i) + 0.5) * bin;
  }
  if (f.count <= 0)
    return f;
  f.mean = sum / f.count;
  const double target = 0.85 * f.count;
  double below = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] > 0 && below + counts[i] >= target) {
      f.p85 = (static_cast<double>(i) + (target - below) / counts[i]) * bin;
      break;
    }
    below += counts[i];
  }
  return f;
}

// The speed histogram of `speeds` (the summary's section) as a chart, with
// the mean and 85th percentile marked. `mean` and `p85` are the exact
// figures when the caller has them.
std::string speedChart(const json* speeds, const std::string& id, std::optional<double> mean,
                       std::optional<double> p85, json& charts) {
  std::string h = heading(3, "Speeds");
  if (!speeds)
    return h + note("The summary has no speeds (the run had no calibration).");
  const double bin = number(*speeds, "bin_kmh").value_or(1);
  std::vector<double> counts;
  for (const json& c : array(*speeds, "counts"))
    counts.push_back(c.is_number() ? std::max(0.0, c.get<double>()) : 0.0);
  while (!counts.empty() && counts.back() == 0)
    counts.pop_back();
  const HistogramFigures f = histogramFigures(counts, bin > 0 ? bin : 1);
  if (f.count <= 0)
    return h + note("No vehicle's speed was measured.");
  const bool meanExact = mean.has_value(), p85Exact = p85.has_value();
  if (!mean)
    mean = f.mean;
  if (!p85)
    p85 = f.p85;
  json labels = json::array(), data = json::array();
  for (std::size_t i = 0; i < counts.size(); ++i) {
    labels.push_back(fmt(static_cast<double>(i) * bin));
    data.push_back(counts[i]);
  }
  json marks = json::array();
  if (mean)
    marks.push_back({{"label", "mean " + fmt(*mean) + " km/h"}, {"value", *mean}});
  if (p85)
    marks.push_back({{"label", "85th percentile " + fmt(*p85) + " km/h"}, {"value", *p85}});
  charts.push_back({{"id", id}, {"kind", "speeds"}, {"labels", labels},
                    {"datasets", json::array({{{"label", "vehicles"}, {"data", data}}})},
                    {"bin", bin}, {"marks", marks}, {"xTitle", "speed (km/h, bin start)"},
                    {"yTitle", "vehicles"}});
  h += "<div class=\"chart\"><canvas id=\"" + escapeHtml(id) +
       "\" width=\"900\" height=\"320\"></canvas></div>\n";
  h += table("speed-figures", {"speeds measured", "mean (km/h)", "85th percentile (km/h)"},
             {{fmt(f.count), fmt(mean), fmt(p85)}});
  if (!meanExact || !p85Exact)
    h += note(std::string("Figures marked from the histogram are exact to within its ") + fmt(bin) +
              " km/h bins; each line's own figures are in the table of volumes per line.");
  return h;
}

// The speed section of one camera: exact figures when one line has them,
// the mean weighted over the lines when several do.
std::string speeds(const json& s, const std::string& id, json& charts) {
  std::optional<double> mean, p85;
  double n = 0, sum = 0;
  int lines = 0;
  bool allMeans = true;
  for (const json& line : array(s, "lines")) {
    ++lines;
    const json* directions = member(line, "directions");
    const json* both = directions ? member(*directions, "both") : nullptr;
    const json* speed = both ? member(*both, "speed") : nullptr;
    const auto count = speed ? number(*speed, "count") : std::nullopt;
    const auto m = speed ? number(*speed, "mean_kmh") : std::nullopt;
    if (count && *count > 0 && !m)
      allMeans = false;
    if (count && m) {
      n += *count;
      sum += *count * *m;
    }
    if (lines == 1 && speed)
      p85 = number(*speed, "p85_kmh");
  }
  if (n > 0 && allMeans)
    mean = sum / n;
  if (lines != 1)
    p85.reset();
  return speedChart(member(s, "speeds"), id, mean, p85, charts);
}

// Origins as rows, destinations as columns, totals on both margins.
std::string movementMatrix(const json& movements, const std::vector<std::string>& lineOrder) {
  std::vector<std::string> names = lineOrder;
  std::map<std::pair<std::string, std::string>, double> counts;
  std::set<std::string> used;
  for (const json& m : movements) {
    const std::string o = text(m, "origin"), d = text(m, "destination");
    counts[{o, d}] += number(m, "count").value_or(0);
    used.insert(o);
    used.insert(d);
    for (const std::string& name : {o, d})
      if (std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(name);
  }
  names.erase(std::remove_if(names.begin(), names.end(),
                             [&](const std::string& n) { return !used.count(n); }),
              names.end());
  std::vector<std::string> head = {"from \\ to"};
  head.insert(head.end(), names.begin(), names.end());
  head.push_back("total");
  std::vector<std::vector<std::string>> rows;
  std::vector<double> columnTotals(names.size(), 0);
  double all = 0;
  for (const std::string& o : names) {
    std::vector<std::string> r = {o};
    double total = 0;
    for (std::size_t j = 0; j < names.size(); ++j) {
      const auto it = counts.find({o, names[j]});
      const double c = it == counts.end() ? 0 : it->second;
      r.push_back(fmt(c));
      total += c;
      columnTotals[j] += c;
    }
    r.push_back(fmt(total));
    all += total;
    rows.push_back(r);
  }
  std::vector<std::string> last = {"total"};
  for (double c : columnTotals)
    last.push_back(fmt(c));
  last.push_back(fmt(all));
  rows.push_back(last);
  return table("movements", head, rows);
}

std::string movements(const json& s) {
  std::string h = heading(3, "Movements");
  const json* m = member(s, "movements");
  if (!m || !m->is_array())
    return h + note("The summary has no movements.");
  if (m->empty())
    return h + note("No vehicle crossed a counting line.");
  return h + movementMatrix(*m, lineNames(s)) +
         note("A vehicle's movement runs from the first line it crossed (rows) to the last "
              "(columns); one that crossed a single line counts on the diagonal.");
}

std::string classes(const json& s) {
  std::string h = heading(3, "Classes");
  std::vector<std::vector<std::string>> rows, lengths;
  for (const json& line : array(s, "lines")) {
    if (const json* c = member(line, "classes"); c && c->is_object())
      for (const auto& [label, totals] : c->items())
        rows.push_back({text(line, "name"), label.empty() ? "(no class)" : label,
                        fmt(number(totals, "in")), fmt(number(totals, "out"))});
    if (const json* c = member(line, "length_classes"); c && c->is_object())
      for (const auto& [label, totals] : c->items())
        lengths.push_back({text(line, "name"), label, fmt(number(totals, "in")),
                           fmt(number(totals, "out"))});
  }
  h += rows.empty() ? note("The summary has no classes.")
                    : table("classes", {"line", "class", "in", "out"}, rows);
  if (!lengths.empty()) {
    std::string bins;
    if (const json* p = member(s, "parameters"))
      if (const json* b = member(*p, "length_bins"))
        bins = " (bin edges " + plain(*b) + " m)";
    h += heading(4, "Length classes" + bins) +
         table("length-classes", {"line", "class", "in", "out"}, lengths);
  }
  return h + note("Lengths of tall vehicles (lorries, buses, vans) are biased long: the top "
                  "of a tall vehicle's box is not on the ground, so its length along the road "
                  "is measured too long.");
}

std::string zones(const json& s) {
  std::string h = heading(3, "Zones");
  const json* z = member(s, "zones");
  if (!z || !z->is_array() || z->empty())
    return h + note("The run had no zones.");
  std::vector<std::vector<std::string>> rows;
  for (const json& zone : *z) {
    const auto entries = number(zone, "entries"), exits = number(zone, "exits"),
               inside = number(zone, "still_inside");
    std::string balance = "—";
    if (entries && exits && inside)
      balance = *entries == *exits + *inside
                    ? "balanced"
                    : "off by " + fmt(*entries - *exits - *inside);
    rows.push_back({text(zone, "name"), fmt(entries), fmt(exits), fmt(number(zone, "max_inside")),
                    fmt(number(zone, "mean_dwell_s")), fmt(number(zone, "longest_dwell_s")),
                    fmt(inside), balance});
  }
  return h + table("zones",
                   {"zone", "entries", "exits", "most inside at once", "mean dwell (s)",
                    "longest dwell (s)", "still inside at the end", "entries = exits + inside"},
                   rows);
}

std::string plausibility(const json& s) {
  std::string h = heading(3, "Plausibility checks");
  const json* p = member(s, "plausibility");
  if (!p)
    return h + note("The summary has no plausibility checks.");
  std::vector<std::vector<std::string>> rows = {
      {"vehicles that never left a zone", fmt(number(*p, "never_left_zone"))},
      {"tracks that crossed no line (lost or parked)", fmt(number(*p, "tracks_without_line"))},
      {"tracks that crossed one line only", fmt(number(*p, "one_line_tracks"))},
  };
  std::string empty;
  for (const json& e : array(*p, "empty_directions"))
    empty += (empty.empty() ? "" : ", ") + plain(e);
  rows.push_back({"directions with no vehicle at all", empty.empty() ? "none" : empty});
  return h + table("plausibility", {"check", "found"}, rows);
}

std::string calibration(const json& s) {
  std::string h = heading(3, "Calibration");
  const json* c = member(s, "calibration");
  if (!c) {
    std::string file;
    if (const json* p = member(s, "parameters"))
      file = text(*p, "calibration");
    return h + note(file.empty() ? "The run had no calibration: speeds and lengths were not measured."
                                 : "The summary holds no calibration result for " + file + ".");
  }
  std::string errors;
  for (const json& e : array(*c, "point_errors_m"))
    errors += (errors.empty() ? "" : ", ") + plain(e);
  h += table("calibration", {"", ""},
             {{"point pairs", fmt(number(*c, "points"))},
              {"mean error (m)", fmt(number(*c, "error_mean_m"))},
              {"largest error (m)", fmt(number(*c, "error_max_m"))},
              {"error of each point (m)", errors.empty() ? "—" : errors}});
  const json* warning = member(*c, "warning");
  if (warning && warning->is_boolean() && warning->get<bool>())
    h += "<p class=\"warning\">" +
         escapeHtml("Warning: a point is off by more than 0.5 m; check the calibration points "
                    "before trusting speeds and lengths.") +
         "</p>\n";
  return h;
}

void flatten(const json& value, const std::string& prefix, std::vector<std::vector<std::string>>& rows) {
  if (value.is_object() && !value.empty()) {
    for (const auto& [key, v] : value.items())
      flatten(v, prefix.empty() ? key : prefix + "." + key, rows);
    return;
  }
  if (prefix == "zones" && value.is_array()) {
    std::string names;
    for (const json& z : value)
      names += (names.empty() ? "" : ", ") + text(z, "name");
    rows.push_back({prefix, names.empty() ? "none" : names});
    return;
  }
  rows.push_back({prefix, plain(value)});
}

std::string parameters(const json& s) {
  std::string h = heading(3, "Parameters of the run");
  const json* p = member(s, "parameters");
  if (!p || !p->is_object())
    return h + note("The summary has no parameters.");
  std::vector<std::vector<std::string>> rows;
  flatten(*p, "", rows);
  return h + table("parameters", {"parameter", "value"}, rows);
}

std::string cameraSection(const CameraSummary& camera, std::size_t index, bool batch, json& charts) {
  const json& s = camera.summary;
  const std::string n = std::to_string(index);
  std::string h = "<section class=\"camera\" id=\"camera-" + n + "\" data-camera=\"" +
                  escapeHtml(camera.name) + "\">\n";
  h += heading(2, batch ? "Camera " + camera.name : "The count");
  h += overview(camera);
  h += picture(camera);
  h += lineTotals(s);
  h += intervals(s, "volumes-" + n, charts);
  h += peakHours(s);
  h += speeds(s, "speeds-" + n, charts);
  h += movements(s);
  h += classes(s);
  h += zones(s);
  h += plausibility(s);
  h += calibration(s);
  h += parameters(s);
  return h + "</section>\n";
}

// The tables over all cameras of a batch.
std::string mergedSection(const StudyInput& input, json& charts) {
  std::string h = "<section class=\"merged\" id=\"all-cameras\">\n" + heading(2, "All cameras");
  std::vector<std::vector<std::string>> totals, classRows, movementRows;
  double in = 0, out = 0;
  std::vector<double> speedCounts;
  std::optional<double> bin;
  bool binsAgree = true;
  for (const CameraSummary& camera : input.cameras) {
    for (const json& line : array(camera.summary, "lines")) {
      const double i = number(line, "in").value_or(0), o = number(line, "out").value_or(0);
      in += i;
      out += o;
      totals.push_back({camera.name, text(line, "name"), fmt(i), fmt(o), fmt(i + o)});
      if (const json* c = member(line, "classes"); c && c->is_object())
        for (const auto& [label, t] : c->items())
          classRows.push_back({camera.name, text(line, "name"), label.empty() ? "(no class)" : label,
                               fmt(number(t, "in")), fmt(number(t, "out"))});
    }
    for (const json& m : array(camera.summary, "movements"))
      movementRows.push_back({camera.name, text(m, "origin"), text(m, "destination"),
                              fmt(number(m, "count"))});
    if (const json* sp = member(camera.summary, "speeds")) {
      const double b = number(*sp, "bin_kmh").value_or(1);
      if (bin && *bin != b)
        binsAgree = false;
      bin = b;
      const json& counts = array(*sp, "counts");
      if (speedCounts.size() < counts.size())
        speedCounts.resize(counts.size(), 0);
      for (std::size_t k = 0; k < counts.size(); ++k)
        if (counts[k].is_number())
          speedCounts[k] += std::max(0.0, counts[k].get<double>());
    }
  }
  totals.push_back({"all", "", fmt(in), fmt(out), fmt(in + out)});
  h += heading(3, "Volumes per camera and line") +
       table("merged-totals", {"camera", "line", "in", "out", "both"}, totals);
  h += heading(3, "Classes per camera and line") +
       (classRows.empty() ? note("No summary has classes.")
                          : table("merged-classes", {"camera", "line", "class", "in", "out"}, classRows));
  h += heading(3, "Movements per camera") +
       (movementRows.empty()
            ? note("No summary has movements.")
            : table("merged-movements", {"camera", "from", "to", "vehicles"}, movementRows));
  if (bin && binsAgree) {
    json merged = {{"bin_kmh", *bin}, {"counts", speedCounts}};
    h += speedChart(&merged, "speeds-all", std::nullopt, std::nullopt, charts);
  } else if (bin) {
    h += heading(3, "Speeds") + note("The cameras' speed histograms have bins of different widths; see each camera.");
  }
  return h + "</section>\n";
}

// Draws the charts once the page is read, then marks the page with the
// number drawn (data-charts-drawn) so that a browser test knows they are
// done; a chart that fails marks data-chart-error instead.
const char* const kChartScript = R"JS(
(function () {
  var body = document.body;
  var colours = ['#1f77b4', '#d62728', '#2ca02c', '#ff7f0e', '#9467bd', '#8c564b',
                 '#e377c2', '#7f7f7f', '#bcbd22', '#17becf'];
  var marks = {
    id: 'marks',
    afterDatasetsDraw: function (chart, args, options) {
      if (!options || !options.lines) return;
      var x = chart.scales.x, area = chart.chartArea, ctx = chart.ctx;
      var step = x.getPixelForValue(1) - x.getPixelForValue(0);
      options.lines.forEach(function (mark, i) {
        var px = x.getPixelForValue(0) + (mark.value / options.bin - 0.5) * step;
        var colour = i === 0 ? '#2060c0' : '#c02020';
        ctx.save();
        ctx.strokeStyle = colour;
        ctx.fillStyle = colour;
        ctx.lineWidth = 2;
        ctx.setLineDash([6, 4]);
        ctx.beginPath();
        ctx.moveTo(px, area.top);
        ctx.lineTo(px, area.bottom);
        ctx.stroke();
        ctx.font = '12px sans-serif';
        ctx.fillText(mark.label, px + 4, area.top + 14 + 16 * i);
        ctx.restore();
      });
    }
  };
  var drawn = 0;
  try {
    var charts = JSON.parse(document.getElementById('report-charts').textContent);
    charts.forEach(function (c) {
      var canvas = document.getElementById(c.id);
      // 'speeds': a histogram; 'stacked': volumes per interval, each
      // dataset one part of a bar.
      var speeds = c.kind === 'speeds', stacked = c.kind === 'stacked';
      var datasets = c.datasets.map(function (d, i) {
        var colour = d.colour || colours[i % colours.length];
        return { label: d.label, data: d.data, borderColor: colour,
                 backgroundColor: speeds ? colour + '99' : colour,
                 barPercentage: speeds ? 1.0 : 0.8, categoryPercentage: speeds ? 1.0 : 0.9 };
      });
      new Chart(canvas, {
        type: 'bar',
        data: { labels: c.labels, datasets: datasets },
        options: {
          animation: false, responsive: false, events: [],
          scales: {
            x: { stacked: stacked, title: { display: true, text: c.xTitle } },
            y: { stacked: stacked, beginAtZero: true, title: { display: true, text: c.yTitle } }
          },
          plugins: { legend: { display: !speeds },
                     marks: speeds ? { lines: c.marks, bin: c.bin } : false }
        },
        plugins: speeds ? [marks] : []
      });
      canvas.setAttribute('data-drawn', 'yes');
      drawn += 1;
    });
  } catch (e) {
    body.setAttribute('data-chart-error', String(e));
  }
  body.setAttribute('data-charts-drawn', String(drawn));
})();
)JS";

const char* const kStyle = R"CSS(
body { font-family: sans-serif; margin: 1.5em; color: #222; max-width: 1100px; }
h1 { font-size: 1.6em; } h2 { border-bottom: 2px solid #888; margin-top: 2em; }
table { border-collapse: collapse; margin: 0.5em 0 1em; }
th, td { border: 1px solid #bbb; padding: 0.2em 0.6em; text-align: right; }
th:first-child, td:first-child { text-align: left; }
thead th { background: #eee; }
table.movements tr:last-child td, table.movements td:last-child { font-weight: bold; }
img.snapshot { max-width: 100%; border: 1px solid #888; }
.note { color: #555; font-style: italic; }
.warning { color: #a00; font-weight: bold; }
.chart { margin: 0.5em 0; }
)CSS";

// Chart.js inline: a "</script" in it would end the element early.
std::string inlineScript(const std::string& code) {
  std::string safe;
  safe.reserve(code.size());
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (code[i] == '<' && i + 1 < code.size() && code[i + 1] == '/' && i + 8 <= code.size()) {
      std::string word = code.substr(i + 2, 6);
      std::transform(word.begin(), word.end(), word.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (word == "script") {
        safe += "<\\/";
        ++i;
        continue;
      }
    }
    safe += code[i];
  }
  return safe;
}

// The most the report reads of each file: far more than any summary, picture
// or Chart.js holds, so that a wrong path cannot exhaust the memory.
constexpr std::size_t kMaxSummaryBytes = 256u << 20;
constexpr std::size_t kMaxSnapshotBytes = 64u << 20;
constexpr std::size_t kMaxChartJsBytes = 16u << 20;

// A summary nests a few levels; one that nests deeper is no summary, and
// walking it (the parameters table, the JSON writer) would recurse as deep.
constexpr int kMaxJsonDepth = 64;

struct TooDeep {};

// The JSON of `bytes`, discarded when it is no JSON; TooDeep is thrown as
// soon as the parser reaches kMaxJsonDepth, before it holds more.
json parseSummary(const std::string& bytes) {
  const json::parser_callback_t depthLimit = [](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth)
      throw TooDeep{};
    return true;
  };
  return json::parse(bytes, depthLimit, false);
}

bool readCamera(const fs::path& path, CameraSummary& camera, std::string& error) {
  camera.path = path.string();
  camera.name = path.stem().string();
  std::string bytes;
  if (!runtime::readRegularFile(camera.path, kMaxSummaryBytes, bytes, error))
    return false;
  try {
    camera.summary = parseSummary(bytes);
  } catch (const TooDeep&) {
    error = "\"" + camera.path + "\" nests deeper than " + std::to_string(kMaxJsonDepth) +
            " levels; it is no traffic_count summary";
    return false;
  }
  if (camera.summary.is_discarded()) {
    error = "\"" + camera.path + "\" is not JSON";
    return false;
  }
  const json* lines = member(camera.summary, "lines");
  const json* video = member(camera.summary, "video");
  if (!lines || !lines->is_array() || !video || !video->is_string()) {
    error = "\"" + camera.path + "\" is not a traffic_count summary (it lacks \"video\" or \"lines\")";
    return false;
  }

  const std::string snapshot = text(camera.summary, "snapshot");
  if (snapshot.empty()) {
    camera.snapshotNote = "No camera picture: the run was made without --snapshot.";
    return true;
  }
  fs::path picture(snapshot);
  if (picture.is_relative())
    picture = path.parent_path() / picture;
  camera.snapshotPath = picture.string();
  std::string png, reason;
  if (!runtime::readRegularFile(camera.snapshotPath, kMaxSnapshotBytes, png, reason))
    camera.snapshotNote = "No camera picture: " + reason + ".";
  else if (png.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0)
    camera.snapshotNote = "No camera picture: the snapshot " + picture.string() + " is not a PNG picture.";
  else
    camera.snapshotPng = std::move(png);
  return true;
}

} // namespace

std::string escapeHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&#39;"; break;
    default: out += c;
    }
  }
  return out;
}

std::string scriptJson(const json& value) {
  const std::string dumped = value.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(dumped.size());
  for (char c : dumped) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}

std::string base64(const std::string& bytes) {
  static const char* const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += digits[v & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size())
      v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool readStudy(const std::string& path, StudyInput& input, std::string& error) {
  input = StudyInput{};
  input.source = path;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    error = "cannot read \"" + path + "\": " + (ec ? ec.message() : "no such file or folder");
    return false;
  }
  if (!fs::is_directory(status)) {
    input.cameras.emplace_back();
    return readCamera(path, input.cameras.back(), error);
  }
  // A batch's output folder: a summary per camera beside its CSV.
  input.batch = true;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    const std::string name = p.filename().string();
    if (p.extension() == ".json" && name[0] != '.' && it->is_regular_file())
      files.push_back(p);
  }
  if (ec) {
    error = "cannot read the folder \"" + path + "\": " + ec.message();
    return false;
  }
  if (files.empty()) {
    error = "the folder \"" + path + "\" holds no summary (*.json)";
    return false;
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    input.cameras.emplace_back();
    if (!readCamera(file, input.cameras.back(), error))
      return false;
  }
  return true;
}

std::string renderReport(const StudyInput& input, const std::string& chartJs) {
  json charts = json::array();
  std::string title;
  if (input.batch)
    title = "Traffic study: " + std::to_string(input.cameras.size()) + " cameras";
  else
    title = "Traffic study: " + text(input.cameras.front().summary, "video");
  std::string body = heading(1, title);
  body += note("Made by traffic_report from " + input.source +
               ". Times are video time from the start of each video.");
  if (input.batch) {
    body += mergedSection(input, charts);
  }
  for (std::size_t i = 0; i < input.cameras.size(); ++i)
    body += cameraSection(input.cameras[i], i, input.batch, charts);

  std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                     escapeHtml(title) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  html += body;
  html += "<script type=\"application/json\" id=\"report-charts\">" + scriptJson(charts) + "</script>\n";
  html += "<script>\n" + inlineScript(chartJs) + "\n</script>\n";
  html += "<script>" + std::string(kChartScript) + "</script>\n</body>\n</html>\n";
  return html;
}

std::string defaultReportPath(const std::string& source, bool batch) {
  if (batch)
    return (fs::path(source) / "report.html").string();
  fs::path p(source);
  if (p.extension() == ".json")
    p.replace_extension(".html");
  else
    p += ".html";
  return p.string();
}

std::string chartJsPath() {
  const char* set = std::getenv("QUILLMOR_CHART_JS");
  return set && *set ? set : QUILLMOR_CHART_JS;
}

int runReport(const ReportOptions& options, std::ostream& out, std::ostream& err) {
  const auto fail = [&](const std::string& line) {
    err << kProgram << ": " << line << std::endl;
    return 1;
  };
  StudyInput input;
  std::string error;
  if (!readStudy(options.source, input, error))
    return fail(error);
  const std::string target = options.out.empty() ? defaultReportPath(options.source, input.batch) : options.out;
  if (!counting::checkOutput(target, "report", error))
    return fail(error);
  const std::string chartPath = chartJsPath();
  // The report is written whole over whatever its path names, so it must
  // name none of the files it is made from.
  std::vector<runtime::NamedPath> inputs = {{"Chart.js", chartPath}};
  for (const CameraSummary& camera : input.cameras) {
    inputs.push_back({"the summary " + camera.path, camera.path});
    if (!camera.snapshotPath.empty())
      inputs.push_back({"the snapshot picture " + camera.snapshotPath, camera.snapshotPath});
  }
  const std::string over =
      runtime::outputOverInput({{options.out.empty() ? "the report" : "--out", target}}, inputs);
  if (!over.empty())
    return fail(over);
  std::string chartJs;
  if (!runtime::readRegularFile(chartPath, kMaxChartJsBytes, chartJs, error))
    return fail(error + " (Chart.js: install libjs-chart.js)");
  if (chartJs.empty())
    return fail("cannot read Chart.js at " + chartPath + ": the file is empty (install libjs-chart.js)");
  if (!runtime::writeWholeFile(target, renderReport(input, chartJs), error))
    return fail(error);
  out << "report: " << target << std::endl;
  return 0;
}

} // namespace report
