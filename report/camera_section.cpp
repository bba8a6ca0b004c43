// One camera's section of the report, in the order a reader asks: what was
// counted, what the camera saw, the volumes, then how vehicles moved, what
// they were, the zones, whether the count is plausible, and the calibration
// and parameters it rests on. The sections over time and speed are in
// interval_sections.cpp and speed_section.cpp.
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

// The table always has the video, frames, frame rate, frames processed, end, tracks and file rows;
// the picture size appears only when width and height are both present.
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
  // Video time is frames processed over frame rate, e.g. 2700 frames at 30 per second give 90
  // seconds; a missing or non-positive rate leaves the row out rather than dividing by it.
  if (processed && fps && *fps > 0)
    rows.push_back({"video time counted", clock(*processed / *fps)});
  rows.push_back({"frames processed", fmt(processed)});
  // An absent or empty ended field shows as a dash.
  rows.push_back({"run ended", text(s, "ended").empty() ? "—" : text(s, "ended")});
  rows.push_back({"vehicles followed (tracks)", fmt(number(s, "tracks"))});
  rows.push_back({"summary file", camera.path});
  return table("overview", {"", ""}, rows);
}

// Without PNG bytes the section shows the camera's own snapshot note; otherwise the picture is
// embedded in the page as base64 data, so the HTML needs no image file beside it.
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
    // Unlike the merged section, a missing in or out is not taken as 0 here: the both cell becomes
    // a dash.
    rows.push_back({text(line, "name"), fmt(in), fmt(out),
                    in && out ? fmt(*in + *out) : "—"});
  }
  // The heading is written after the rows are gathered so that a summary without lines gets the
  // note in place of an empty table.
  std::string h = heading(3, "Volumes per line");
  if (rows.empty())
    return h + note("The summary has no counting lines.");
  h += table("totals", {"line", "in", "out", "both"}, rows);

  // Headways and speeds, per direction, where the summary has them.
  std::vector<std::vector<std::string>> detail;
  forEachDirection(s, [&](const json& line, const char* d, const json& dir) {
    const json* speed = member(dir, "speed");
    // A direction without a speed object is read through an empty one, so every speed lookup below
    // finds nothing instead of needing its own branch.
    const json empty = json::object();
    const json& sp = speed ? *speed : empty;
    std::string pace = "—";
    if (const json* p = member(sp, "pace")) {
      const auto from = number(*p, "from_kmh"), to = number(*p, "to_kmh"), share = number(*p, "share");
      // The pace needs both ends, while the share is optional and is a fraction shown as a
      // percentage, e.g. from 50, to 60 and share 0.5 read as 50–60 km/h with 50 %.
      if (from && to)
        pace = fmt(*from) + "–" + fmt(*to) + " km/h" +
               (share ? " (" + fmt(*share * 100) + " %)" : std::string());
    }
    detail.push_back({text(line, "name"), d, fmt(number(dir, "volume")),
                      fmt(number(dir, "mean_headway_s")), fmt(number(sp, "count")),
                      fmt(number(sp, "mean_kmh")), fmt(number(sp, "p50_kmh")),
                      fmt(number(sp, "p85_kmh")), pace});
  });
  // The direction table is added only when some direction was reported, so a summary with lines
  // but no directions shows the totals alone.
  if (!detail.empty())
    h += table("directions",
               {"line", "direction", "volume", "mean headway (s)", "speeds measured",
                "mean speed (km/h)", "median (km/h)", "85th percentile (km/h)", "pace"},
               detail);
  return h;
}

// Origins as rows, destinations as columns, totals on both margins.
std::string movementMatrix(const json& movements, const std::vector<std::string>& lineOrder) {
  // Names start in the summary's line order so rows and columns follow it; origins or destinations
  // that are not among the lines are appended in order of first appearance.
  std::vector<std::string> names = lineOrder;
  std::map<std::pair<std::string, std::string>, double> counts;
  std::set<std::string> used;
  for (const json& m : movements) {
    const std::string o = text(m, "origin"), d = text(m, "destination");
    // Repeated origin–destination pairs add up, and an entry without a count adds 0.
    counts[{o, d}] += number(m, "count").value_or(0);
    used.insert(o);
    used.insert(d);
    for (const std::string& name : {o, d})
      if (std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(name);
  }
  // Lines that no movement starts or ends on are dropped, so an idle line gets neither an empty
  // row nor an empty column.
  names.erase(std::remove_if(names.begin(), names.end(),
                             [&](const std::string& n) { return !used.count(n); }),
              names.end());
  std::vector<std::string> head = {"from \\ to"};
  head.insert(head.end(), names.begin(), names.end());
  head.push_back("total");
  std::vector<std::vector<std::string>> rows;
  std::vector<double> columnTotals(names.size(), 0);
  double all = 0;
  // Each row is summed across and each column down, and all collects the row totals: A→B 3, B→A 2
  // and A→A 1 give row totals 4 and 2, column totals 3 and 3, and 6 in the corner.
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
  // An absent or non-array movements field and an empty array get different notes: the first means
  // the summary has none, the second that no vehicle crossed a line.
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
  bool shares = false;  // classes from a track classifier: how sure each split is
  for (const json& line : array(s, "lines")) {
    if (const json* c = member(line, "classes"); c && c->is_object())
      for (const auto& [label, totals] : c->items()) {
        rows.push_back({text(line, "name"), label.empty() ? "(no class)" : label,
                        fmt(number(totals, "in")), fmt(number(totals, "out"))});
        // A class carrying class_share gets two more cells: the share as a whole percentage, e.g.
        // 0.876 gives 88%, and its disputed count.
        if (const auto share = number(totals, "class_share")) {
          shares = true;
          rows.back().push_back(std::to_string(static_cast<int>(std::lround(*share * 100))) + "%");
          rows.back().push_back(fmt(number(totals, "disputed")));
        }
      }
    if (const json* c = member(line, "length_classes"); c && c->is_object())
      for (const auto& [label, totals] : c->items())
        lengths.push_back({text(line, "name"), label, fmt(number(totals, "in")),
                           fmt(number(totals, "out"))});
  }
  // Once any class has a share, every row is padded to six cells, so classes without one sit in
  // the wider table with empty share cells.
  if (shares) {
    for (std::vector<std::string>& row : rows)
      row.resize(6);
    h += table("classes", {"line", "class", "in", "out", "votes for the class", "split votes"}, rows) +
         note("Each track's class is the one most of its classifier votes went to; \"votes for the "
              "class\" is the mean share of the votes that went to it, \"split votes\" the "
              "vehicles whose votes went to more than one class.");
  } else {
    h += rows.empty() ? note("The summary has no classes.")
                      : table("classes", {"line", "class", "in", "out"}, rows);
  }
  if (!lengths.empty()) {
    std::string bins;
    // The length heading names the bin edges only when the run's parameters hold length_bins.
    if (const json* p = member(s, "parameters"))
      if (const json* b = member(*p, "length_bins"))
        bins = " (bin edges " + plain(*b) + " m)";
    h += heading(4, "Length classes" + bins) +
         table("length-classes", {"line", "class", "in", "out"}, lengths);
  }
  // The note on tall vehicles is added whatever the summary holds, even when it has no classes.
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
    // The balance needs all three counts; e.g. 10 entries, 7 exits and 2 still inside give "off by
    // 1", while 9 entries would be balanced.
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
  // Empty directions are joined with commas as plain text; with none listed the cell reads "none".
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
    // Without a calibration result, the note says whether the run named a calibration file in its
    // parameters or had none at all.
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
  // The warning paragraph appears only for a boolean true; a warning of any other type is ignored.
  if (warning && warning->is_boolean() && warning->get<bool>())
    h += "<p class=\"warning\">" +
         escapeHtml("Warning: a point is off by more than 0.5 m; check the calibration points "
                    "before trusting speeds and lengths.") +
         "</p>\n";
  return h;
}

void flatten(const json& value, const std::string& prefix, std::vector<std::vector<std::string>>& rows) {
  // Non-empty objects are walked with keys joined by dots, so {"a": {"b": 1}} becomes the row a.b;
  // an empty object falls through and is printed as a value.
  if (value.is_object() && !value.empty()) {
    for (const auto& [key, v] : value.items())
      flatten(v, prefix.empty() ? key : prefix + "." + key, rows);
    return;
  }
  // Only a top-level zones array is shortened to its zone names; a zones key deeper in, such as
  // x.zones, is printed whole.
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

} // namespace

// The index keeps the section's id and its chart names distinct between cameras; a batch heads
// each section with the camera's name, a single study with "The count". The calls below set the
// order of the parts in the page, and keepFlagged reaches only the peak-hour part.
std::string cameraSection(const CameraSummary& camera, std::size_t index, bool batch, bool keepFlagged,
                          json& charts) {
  const json& s = camera.summary;
  const std::string n = std::to_string(index);
  std::string h = "<section class=\"camera\" id=\"camera-" + n + "\" data-camera=\"" +
                  escapeHtml(camera.name) + "\">\n";
  h += heading(2, batch ? "Camera " + camera.name : "The count");
  h += overview(camera);
  h += picture(camera);
  h += lineTotals(s);
  h += intervals(s, "volumes-" + n, charts);
  h += peakHours(s, keepFlagged);
  h += speeds(s, "speeds-" + n, charts);
  h += movements(s);
  h += classes(s);
  h += zones(s);
  h += plausibility(s);
  h += calibration(s);
  h += parameters(s);
  return h + "</section>\n";
}

} // namespace report
