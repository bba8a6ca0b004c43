// The section over all cameras of a batch: their volumes, classes and
// movements side by side, and their speeds merged into one histogram when
// their bins agree.
#include "report_sections.h"

#include "report_figures.h"
#include "report_html.h"
#include "summary_fields.h"

#include <algorithm>
#include <vector>

namespace report {

using nlohmann::json;

// Rows from every camera go into three tables, and each camera's speed histogram is added bin by
// bin into one merged histogram; lines are listed per camera, not merged.
std::string mergedSection(const StudyInput& input, json& charts) {
  std::string h = "<section class=\"merged\" id=\"all-cameras\">\n" + heading(2, "All cameras");
  std::vector<std::vector<std::string>> totals, classRows, movementRows;
  double in = 0, out = 0;
  std::vector<double> speedCounts;
  // `bin` keeps the width of the last speeds seen and stays empty when no camera has speeds, in
  // which case the section has no speed part at all.
  std::optional<double> bin;
  bool binsAgree = true;
  for (const CameraSummary& camera : input.cameras) {
    for (const json& line : array(camera.summary, "lines")) {
      // A missing in or out counts as 0 in both the row and the running totals, so the closing
      // "all" row is the sum of the rows above it.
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
      // A speeds object without bin_kmh is taken as 1 km/h bins; a camera whose width differs from
      // the previous camera with speeds, say widths 5, 5 and 10, sets binsAgree false for good.
      const double b = number(*sp, "bin_kmh").value_or(1);
      if (bin && *bin != b)
        binsAgree = false;
      bin = b;
      const json& counts = array(*sp, "counts");
      // The merged histogram grows to the longest one: counts [2, 3] and [1, 1, 4] give [3, 4, 4];
      // entries that are not numbers are skipped and negative ones add 0.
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

} // namespace report
