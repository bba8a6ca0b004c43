// The report's HTML pieces: see report_html.h.
#include "report_html.h"

#include <algorithm>
#include <cctype>

namespace report {

using nlohmann::json;

// Replaces the five characters that can end element text or a quoted attribute, either quote kind,
// so the result fits text and both single- and double-quoted attribute values; every other byte is
// copied as is, so UTF-8 passes through unchanged.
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
  // One line with no indentation; invalid UTF-8 in a string is replaced rather than thrown on.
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
  // Four digits for every three bytes, rounded up: 5 bytes reserve 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Only whole groups of three here; writing i + 2 < size rather than i < size - 2 avoids unsigned
  // wrap-around when fewer than two bytes are given.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += digits[v & 63];
  }
  // One byte left gives two digits and "==", two bytes give three digits and "=".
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

std::string inlineScript(const std::string& code) {
  std::string safe;
  safe.reserve(code.size());
  for (std::size_t i = 0; i < code.size(); ++i) {
    // The i + 8 bound guarantees six letters follow "</" for the case-blind compare, so "</SCRIPT"
    // is caught too.
    if (code[i] == '<' && i + 1 < code.size() && code[i + 1] == '/' && i + 8 <= code.size()) {
      std::string word = code.substr(i + 2, 6);
      std::transform(word.begin(), word.end(), word.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (word == "script") {
        // "<\/" replaces "</"; in a JavaScript string "\/" reads as "/", and ++i here plus the
        // loop's own step moves past both characters.
        safe += "<\\/";
        ++i;
        continue;
      }
    }
    safe += code[i];
  }
  return safe;
}

std::string cell(const std::string& content, const char* tag) {
  return std::string("<") + tag + ">" + escapeHtml(content) + "</" + tag + ">";
}

std::string row(const std::vector<std::string>& cells, bool heading, const std::string& rowClass) {
  std::string r = rowClass.empty() ? "<tr>" : "<tr class=\"" + rowClass + "\">";
  for (const std::string& c : cells)
    r += cell(c, heading ? "th" : "td");
  return r + "</tr>\n";
}

std::string table(const std::string& cssClass, const std::vector<std::string>& head,
                  const std::vector<std::vector<std::string>>& rows, const std::set<std::size_t>& flagged) {
  // Tables of names and values have no heading row.
  const bool headed = std::any_of(head.begin(), head.end(), [](const std::string& h) { return !h.empty(); });
  std::string t = "<table class=\"" + cssClass + "\">\n" +
                  (headed ? "<thead>" + row(head, true) + "</thead>\n" : std::string()) + "<tbody>\n";
  // `flagged` holds zero-based positions in `rows`.
  for (std::size_t i = 0; i < rows.size(); ++i)
    t += row(rows[i], false, flagged.count(i) ? "flagged" : "");
  return t + "</tbody></table>\n";
}

std::string note(const std::string& words) { return "<p class=\"note\">" + escapeHtml(words) + "</p>\n"; }

std::string heading(int level, const std::string& words) {
  const std::string tag = "h" + std::to_string(level);
  return "<" + tag + ">" + escapeHtml(words) + "</" + tag + ">\n";
}

std::string canvas(const std::string& id, int height) {
  // The id is escaped because it sits in a quoted attribute; the drawing size is 900 wide with the
  // caller's height.
  return "<div class=\"chart\"><canvas id=\"" + escapeHtml(id) + "\" width=\"900\" height=\"" +
         std::to_string(height) + "\"></canvas></div>\n";
}

} // namespace report
