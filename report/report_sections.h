// The sections of the report: one per camera, and, for a batch, one over
// all cameras first. Each section shows what its summary has and says what
// it lacks; the charts' data goes into `charts`, which the page's script
// draws from (each chart names the canvas a section made for it).
#ifndef QUILLMOR_REPORT_REPORT_SECTIONS_H
#define QUILLMOR_REPORT_REPORT_SECTIONS_H

#include "study_input.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace report {

// Everything about one camera: the count, the picture, the volumes per line
// and per interval, peak hours, speeds, movements, classes, zones, the
// plausibility checks, the calibration and the run's parameters. `index`
// makes its element ids unique in the page.
std::string cameraSection(const CameraSummary& camera, std::size_t index, bool batch, bool keepFlagged,
                          nlohmann::json& charts);

// The tables over all cameras of a batch, and their speeds in one chart
// when every camera's histogram has bins of the same width.
std::string mergedSection(const StudyInput& input, nlohmann::json& charts);

// The volumes per interval: stacked bars for each approach (its directions,
// split by class when the run told classes apart), the movements between
// lines in a chart of their own, and everything, the zones' entries too, in
// a table. Charts' ids start with `id`.
std::string intervals(const nlohmann::json& s, const std::string& id, nlohmann::json& charts);

// The peak hour of every line and direction, or why the run has none.
// Intervals the camera flagged (their rows have a "state") are left out
// unless `keepFlagged`: the peak hour is then the busiest whole hour
// without them.
std::string peakHours(const nlohmann::json& s, bool keepFlagged);

// The speed histogram of `speeds` (the summary's section) as the chart
// `id`, with the mean and 85th percentile marked. `mean` and `p85` are the
// exact figures when the caller has them; else they are read off the
// histogram, and the section says so.
std::string speedChart(const nlohmann::json* speeds, const std::string& id, std::optional<double> mean,
                       std::optional<double> p85, nlohmann::json& charts);

// The speed section of one camera: exact figures when one line has them,
// the mean weighted over the lines when several do.
std::string speeds(const nlohmann::json& s, const std::string& id, nlohmann::json& charts);

} // namespace report

#endif // QUILLMOR_REPORT_REPORT_SECTIONS_H
