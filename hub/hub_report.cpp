// A camera's study from the network's database (see hub_report.h).
#include "hub_report.h"

#include "hub_queries.h"
#include "study.h"
#include "study_report.h"
#include "traffic_counter.h"
#include "utc.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>

namespace hub {
namespace {

using nlohmann::json;

// The line names of a version's lines (its JSON as the station sent it).
std::vector<std::string> namesOf(const json& lines) {
  std::vector<std::string> names;
  if (lines.is_array())
    for (const json& line : lines)
      if (line.is_object() && line.contains("name") && line["name"].is_string())
        names.push_back(line["name"].get<std::string>());
  return names;
}

std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names)
    text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "none" : text;
}

} // namespace

std::string studyReport(const Database& db, const ReportRange& range, const std::string& chartJs) {
  // The versions in force during the range: the last one from before it
  // (or at its start) and every one that took effect within it.
  const std::vector<LineVersion> versions = lineVersions(db, range.station, range.camera, range.toMs);
  std::vector<const LineVersion*> inForce;
  for (const LineVersion& v : versions) {
    if (v.effectiveMs <= range.fromMs)
      inForce.assign(1, &v);
    else if (v.effectiveMs < range.toMs)
      inForce.push_back(&v);
  }
  std::vector<std::string> lineNames;
  const auto know = [&lineNames](const std::string& name) {
    const auto at = std::find(lineNames.begin(), lineNames.end(), name);
    if (at != lineNames.end())
      return static_cast<int>(at - lineNames.begin());
    lineNames.push_back(name);
    return static_cast<int>(lineNames.size() - 1);
  };
  for (const LineVersion* v : inForce)
    for (const std::string& name : namesOf(v->lines))
      know(name);

  const double interval_s = 900;
  counting::StudyCollector study(lineNames, {}, interval_s);
  const counting::TrafficCounter counter({}, counting::TrackerParams{});
  struct Totals {
    long long in = 0, out = 0;
    std::map<std::string, std::pair<long long, long long>> classes;
  };
  std::map<std::string, Totals> totals;
  // Each interval flagged as the station told its 15-minute bins (a time
  // no bin was told of is taken as ok), so the report shades them and
  // leaves them out of the peak hour as traffic_report does.
  CountQuery told;
  told.station = range.station;
  told.camera = range.camera;
  told.fromMs = range.fromMs - 900000;
  told.toMs = range.toMs;
  const std::vector<QualityRow> bins = quality(db, told);
  study.setQuality([&bins, &range](double start_s, double end_s) {
    const double from = static_cast<double>(range.fromMs) + start_s * 1000;
    const double to = static_cast<double>(range.fromMs) + end_s * 1000;
    double notOk = 0;
    const QualityRow* worst = nullptr;
    for (const QualityRow& b : bins) {
      const double overlap = std::min(to, static_cast<double>(b.startMs + 900000)) -
                             std::max(from, static_cast<double>(b.startMs));
      if (overlap <= 0)
        continue;
      notOk += (1 - b.quality) * overlap;
      if (b.severity > 0 && (!worst || b.severity > worst->severity))
        worst = &b;
    }
    const double share = to > from ? 1 - notOk / (to - from) : 1.0;
    return std::make_pair(std::round(std::clamp(share, 0.0, 1.0) * 1000) / 1000,
                          worst ? worst->state : std::string());
  });
  forEachCrossing(db, range.station, range.camera, range.fromMs, range.toMs, [&](const CrossingRow& r) {
    const std::size_t known = lineNames.size();
    const int line = know(r.line);
    if (lineNames.size() > known)  // a line no version names (sent before its lines were)
      study.addLines(lineNames);
    counting::Crossing c;
    c.frame = r.frame;
    c.time_s = static_cast<double>(r.utcMs - range.fromMs) / 1000.0;
    c.track = r.track;
    c.line = line;
    c.in = r.in;
    c.label = r.label;
    c.speedKmh = r.speedKmh;
    c.lengthM = r.lengthM;
    study.crossing(c, counter);
    Totals& t = totals[r.line];
    (r.in ? t.in : t.out) += 1;
    if (!r.label.empty())
      (r.in ? t.classes[r.label].first : t.classes[r.label].second) += 1;
  });
  // The whole range was observed, the hours without a vehicle too.
  const double span_s = static_cast<double>(range.toMs - range.fromMs) / 1000.0;
  if (span_s > 0)
    study.frameDone(0, std::max(0.0, span_s - 0.001), 0.001, counter);

  json lines = json::array();
  for (const std::string& name : lineNames) {
    const Totals& t = totals[name];
    json classes = json::object();
    for (const auto& [label, n] : t.classes)
      classes[label] = {{"in", n.first}, {"out", n.second}};
    lines.push_back({{"name", name}, {"in", t.in}, {"out", t.out}, {"classes", classes}});
  }
  const std::string from = runtime::utcText(range.fromMs), to = runtime::utcText(range.toMs);
  json summary = {{"video", range.station + " / " + range.camera + ", " + from + " to " + to},
                  {"lines", lines},
                  {"parameters", {{"station", range.station}, {"camera", range.camera},
                                  {"from", from}, {"to", to}}}};
  study.addToSummary(summary);
  // The database keeps crossings, not each vehicle's path: movements and
  // the checks made of whole tracks are not known here, and the report
  // says so rather than showing zeros.
  summary.erase("movements");
  summary.erase("plausibility");

  report::StudyInput input;
  input.source = "the network's database";
  input.madeFrom = "Made by traffic_hub from the network's database: station " + range.station +
                   ", camera " + range.camera + ", from " + from + " to " + to +
                   " (UTC). Times are from the start of that range (0:00:00 is " + from + ").";
  for (std::size_t i = 1; i < inForce.size(); ++i)
    input.warnings.push_back("The camera's counting lines changed during this period, at " +
                             runtime::utcText(inForce[i]->effectiveMs) + ": from " +
                             listed(namesOf(inForce[i - 1]->lines)) + " to " +
                             listed(namesOf(inForce[i]->lines)) +
                             ". Counts from either side of the change are of different lines.");
  report::CameraSummary camera;
  camera.name = range.camera;
  camera.path = "station " + range.station + ", camera " + range.camera;
  camera.summary = std::move(summary);
  camera.snapshotNote = "No camera picture: the network's database holds none.";
  input.cameras.push_back(std::move(camera));
  return report::renderReport(input, chartJs);
}

} // namespace hub
