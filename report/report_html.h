// The HTML the report is written in: text made safe for the page, the
// pieces every section is built of (tables, headings, notes, chart
// canvases), and what it takes to hold JSON, scripts and pictures inline in
// a page that needs nothing beside it.
#ifndef QUILLMOR_REPORT_REPORT_HTML_H
#define QUILLMOR_REPORT_REPORT_HTML_H

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace report {

// Text made safe for HTML text and attribute values.
std::string escapeHtml(const std::string& text);

// JSON made safe inside a <script> element ("<" written as \u003c).
std::string scriptJson(const nlohmann::json& value);

// "ABC=" for the bytes.
std::string base64(const std::string& bytes);

// Script text made safe inside a <script> element: a "</script" in it
// would end the element early.
std::string inlineScript(const std::string& code);

// One cell, its content escaped; `tag` is "td" or "th".
std::string cell(const std::string& content, const char* tag = "td");

// One row of cells, heading cells when `heading`; of class `rowClass`
// when given.
std::string row(const std::vector<std::string>& cells, bool heading = false,
                const std::string& rowClass = "");

// A table of class `cssClass`; a `head` of empty names gives no heading row
// (tables of names and values). Rows whose index is in `flagged` are of
// class "flagged" (shaded: the camera could not count them well).
std::string table(const std::string& cssClass, const std::vector<std::string>& head,
                  const std::vector<std::vector<std::string>>& rows,
                  const std::set<std::size_t>& flagged = {});

// A paragraph of class "note": what a section says in place of figures.
std::string note(const std::string& words);

// <h1>..<h6>, the words escaped.
std::string heading(int level, const std::string& words);

// The canvas a chart is drawn on, 900 pixels wide.
std::string canvas(const std::string& id, int height);

} // namespace report

#endif // QUILLMOR_REPORT_REPORT_HTML_H
