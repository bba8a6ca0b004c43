// A camera's study from the network's database (see hub_report.h).
#include "hub_report.h"

#include "hub_queries.h"
#include "study.h"
#include "study_report.h"
#include "traffic_counter.h"
#include "utc.h"

#include <nlohmann/json.hpp>

#include <algorithm>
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
