// The report's speed sections: a camera's histogram with its mean and 85th
// percentile, exact where the run measured them, read off the histogram's
// bins where it did not (several lines, or the cameras of a batch merged).
#include "report_sections.h"

#include "report_figures.h"
#include "report_html.h"
#include "summary_fields.h"

#include <algorithm>

namespace report {
namespace {

using nlohmann::json;

// Mean and 85th percentile of the speeds a histogram holds, to within its
// bins (each speed at the middle of its bin for the mean; linear within the
// bin for the percentile).
struct HistogramFigures {
  // The number of speeds the bins hold in all, kept as a double because the counts are JSON
  // numbers; mean and p85 stay empty while it is zero.
  double count = 0;
  std::optional<double> mean, p85;
};

// Two passes over the bins: the first sums the counts and each count times its bin's middle speed,
// the second walks up to the bin where the running count reaches 85% of the total and interpolates
// inside it. With bin 1 and counts {0, 10, 10}: count 20, sum 10×1.5 + 10×2.5 = 40, mean 2; target
// 17, the second bin leaves 10 below, so p85 = (2 + 7/10) × 1 = 2.7.
HistogramFigures histogramFigures(const std::vector<double>& counts, double bin) {
  HistogramFigures f;
  double sum = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    f.count += counts[i];
    sum += counts[i] * (static_cast<double>(i) + 0.5) * bin;
  }
  // An empty or all-zero histogram returns here with no mean and no p85, and no division by zero.
  if (f.count <= 0)
    return f;
  f.mean = sum / f.count;
  const double target = 0.85 * f.count;
  double below = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // Requiring counts[i] > 0 skips empty bins, so the division below never divides by zero.
    if (counts[i] > 0 && below + counts[i] >= target) {
      f.p85 = (static_cast<double>(i) + (target - below) / counts[i]) * bin;
      break;
    }
    below += counts[i];
  }
  return f;
}

} // namespace

// Unlike the figures, the chart's labels and its "bin" field use the summary's bin as given.
std::string speedChart(const json* speeds, const std::string& id, std::optional<double> mean,
                       std::optional<double> p85, json& charts) {
  std::string h = heading(3, "Speeds");
  if (!speeds)
    return h + note("The summary has no speeds (the run had no calibration).");
  // A summary without bin_kmh is read as 1 km/h bins; a bin that is not positive is replaced by 1
  // only for the figures.
  const double bin = number(*speeds, "bin_kmh").value_or(1);
  std::vector<double> counts;
  for (const json& c : array(*speeds, "counts"))
    counts.push_back(c.is_number() ? std::max(0.0, c.get<double>()) : 0.0);
  // Only trailing empty bins are dropped; leading ones stay, because a label is its bin's index
  // times the bin width, counted from 0 km/h.
  while (!counts.empty() && counts.back() == 0)
    counts.pop_back();
  const HistogramFigures f = histogramFigures(counts, bin > 0 ? bin : 1);
  if (f.count <= 0)
    return h + note("No vehicle's speed was measured.");
  // Exactness is recorded before the gaps are filled from the histogram, so the note below appears
  // only when a figure really came from the bins.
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
  h += canvas(id, 320);
  h += table("speed-figures", {"speeds measured", "mean (km/h)", "85th percentile (km/h)"},
             {{fmt(f.count), fmt(mean), fmt(p85)}});
  if (!meanExact || !p85Exact)
    h += note(std::string("Figures marked from the histogram are exact to within its ") + fmt(bin) +
              " km/h bins; each line's own figures are in the table of volumes per line.");
  return h;
}

// The mean is exact only as a count-weighted mean of every line's own mean: 100 vehicles at 40 and
// 300 at 48 give (4000 + 14400) / 400 = 46. A percentile cannot be merged that way, so a line's
// own p85 is kept only when the summary has exactly one line.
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
    // One line that counted vehicles but gives no mean leaves the weighted mean incomplete, so the
    // histogram's mean is used instead.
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
  // With no line or with several lines, the p85 read from the first line is dropped, and
  // speedChart reads it off the histogram.
  if (lines != 1)
    p85.reset();
  // A summary without "speeds" passes null here, which speedChart turns into its "no speeds" note.
  return speedChart(member(s, "speeds"), id, mean, p85, charts);
}

} // namespace report
