// The report page's own style and script. They are written as report.css
// and report.js, so that they are read and edited as what they are, and
// built into the program as text (quillmor_embed_text in
// cmake/Quillmor.cmake), so that the report needs no file beside it and the
// installed program none beside itself.
#ifndef QUILLMOR_REPORT_REPORT_ASSETS_H
#define QUILLMOR_REPORT_REPORT_ASSETS_H

namespace report {

// report.css: the page's look, plain enough to print.
extern const char* const kReportStyle;

// report.js: draws the charts from the page's "report-charts" JSON once the
// page is read (Chart.js, inline before it, does the drawing), then marks
// the page with the number drawn (data-charts-drawn) so that a browser test
// knows they are done; a chart that fails marks data-chart-error instead.
extern const char* const kReportScript;

} // namespace report

#endif // QUILLMOR_REPORT_REPORT_ASSETS_H
