// Prometheus's text format as the suite's services write it for a
// monitoring system's scrape of /metrics.
#ifndef QUILLMOR_WEB_PROMETHEUS_TEXT_H
#define QUILLMOR_WEB_PROMETHEUS_TEXT_H

#include <string>

namespace web {

// A label's value with its backslashes, quotes and line ends escaped.
inline std::string promLabel(const std::string& value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\' || c == '"')
      out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

} // namespace web

#endif // QUILLMOR_WEB_PROMETHEUS_TEXT_H
