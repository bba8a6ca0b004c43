/*
 * Reads counting lines from "X1,Y1,X2,Y2[,NAME]" text and holds a set of them to one rule,
 * reporting each problem as a message instead of stopping at the first. parseLines builds on
 * parseLine and adds the checks that need the whole set. The remaining functions are the geometry
 * the counter needs: a reach check against the frame size, the default line, the signed side of a
 * point, and a clip test of the segment against the picture.
 */
#include "counting_line.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

namespace counting {
namespace {

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos)
    return "";
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The whole trimmed field must be read, so "3x" fails. errno is cleared first so that only this
// call's ERANGE counts, which refuses "4e999"; "nan" reads but is not finite.
bool readNumber(const std::string& field, double& value) {
  const std::string text = trim(field);
  if (text.empty())
    return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && errno != ERANGE && std::isfinite(value);
}

} // namespace

std::variant<CountingLine, std::string> parseLine(const std::string& text, int index) {
  std::vector<std::string> fields;
  std::string::size_type start = 0;
  while (true) {
    // Every comma splits and empty fields are kept, so "1,2,,4" gives four fields and a trailing
    // comma gives an empty name; a name cannot hold a comma.
    const auto comma = text.find(',', start);
    fields.push_back(text.substr(start, comma == std::string::npos ? std::string::npos
                                                                   : comma - start));
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  const std::string quoted = "--line \"" + text + "\": ";
  if (fields.size() != 4 && fields.size() != 5)
    return quoted + "expected X1,Y1,X2,Y2 or X1,Y1,X2,Y2,NAME, got " +
           std::to_string(fields.size()) + " field" + (fields.size() == 1 ? "" : "s");
  double v[4];
  for (int i = 0; i < 4; ++i) {
    if (!readNumber(fields[i], v[i]))
      return quoted + "\"" + trim(fields[i]) + "\" is not a number";
    // The first value out of range is the one reported.
    if (std::abs(v[i]) > kMaxLineCoordinate)
      return quoted + "\"" + trim(fields[i]) + "\" is more than " +
             std::to_string(static_cast<int>(kMaxLineCoordinate)) + " pixels from the picture";
  }
  CountingLine line;
  line.a = {v[0], v[1]};
  line.b = {v[2], v[3]};
  // Only exactly equal ends are refused; ends a fraction of a pixel apart pass.
  if (line.a == line.b)
    return quoted + "both ends are the same point, the line has no length";
  if (fields.size() == 5) {
    line.name = trim(fields[4]);
    if (line.name.empty())
      return quoted + "the name is empty";
  } else {
    line.name = "line" + std::to_string(index);
  }
  return line;
}

std::vector<std::string> parseLines(const std::vector<std::string>& texts,
                                    std::vector<CountingLine>& lines) {
  lines.clear();
  std::vector<std::string> problems;
  std::set<std::string> names;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Numbered by position among all the texts, so a line after a refused one keeps its place: the
    // fourth text, given without a name, is "line4".
    auto parsed = parseLine(texts[i], static_cast<int>(i + 1));
    if (const auto* problem = std::get_if<std::string>(&parsed)) {
      problems.push_back(*problem);
      continue;
    }
    CountingLine& line = std::get<CountingLine>(parsed);
    const std::string quoted = "--line \"" + texts[i] + "\": ";
    if (line.name.size() > 64) {
      problems.push_back(quoted + "the name is longer than 64 bytes");
      continue;
    }
    if (std::any_of(line.name.begin(), line.name.end(), [](char c) {
          // Bytes of 0x80 and up pass, so UTF-8 names are kept.
          return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        })) {
      problems.push_back(quoted + "the name holds a control character");
      continue;
    }
    // The first line with a name is kept; any later line with the same name is refused.
    if (!names.insert(line.name).second) {
      problems.push_back(quoted + "another line is named \"" + line.name +
                         "\"; each needs a name of its own");
      continue;
    }
    lines.push_back(std::move(line));
  }
  return problems;
}

std::string placementProblem(const CountingLine& line, cv::Size frame) {
  const double w = frame.width, h = frame.height;
  // With a 640 x 360 frame, an end may lie from x = -640 to 1280 and from y = -360 to 720, the
  // limits included.
  for (const cv::Point2d& end : {line.a, line.b})
    if (end.x < -w || end.x > 2 * w || end.y < -h || end.y > 2 * h) {
      char point[64];
      std::snprintf(point, sizeof point, "(%g, %g)", end.x, end.y);
      return "the line " + line.name + " has an end at " + point + ", far outside the " +
             std::to_string(frame.width) + " x " + std::to_string(frame.height) +
             " frame (an end may lie at most the frame's width or height beyond its edges)";
    }
  return {};
}

CountingLine defaultLine(cv::Size frame) {
  const double middle = frame.height / 2.0;
  // Halved exactly, so an odd height such as 361 puts the line at y = 180.5.
  return {"line1", {0.0, middle}, {static_cast<double>(frame.width), middle}};
}

double side(const CountingLine& line, cv::Point2d p) {
  // For the default line (0,180)-(640,180) and the point (10,300): 640 x 120 - 0 x 10 = 76800,
  // positive, since y grows downward.
  return (line.b.x - line.a.x) * (p.y - line.a.y) - (line.b.y - line.a.y) * (p.x - line.a.x);
}

double length(const CountingLine& line) { return cv::norm(line.b - line.a); }

bool touchesFrame(const CountingLine& line, cv::Size frame) {
  // Liang-Barsky clipping of the segment against the picture's rectangle.
  const double x0 = 0, y0 = 0, x1 = frame.width, y1 = frame.height;
  const double dx = line.b.x - line.a.x, dy = line.b.y - line.a.y;
  // lo and hi bound the part of the segment inside every edge seen so far, as a fraction of the
  // way from a to b.
  double lo = 0.0, hi = 1.0;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {line.a.x - x0, x1 - line.a.x, line.a.y - y0, y1 - line.a.y};
  for (int i = 0; i < 4; ++i) {
    // The segment is parallel to this edge: it lies wholly outside when q is negative, and
    // otherwise this edge sets no bound.
    if (p[i] == 0.0) {
      if (q[i] < 0.0)
        return false;
      continue;
    }
    const double r = q[i] / p[i];
    // A negative p means the segment enters across this edge, which raises lo; a positive p means
    // it leaves, which lowers hi. For (-100,180)-(900,180) in 640 x 360, lo becomes 0.1 and hi
    // 0.74.
    if (p[i] < 0.0)
      lo = std::max(lo, r);
    else
      hi = std::min(hi, r);
    if (lo > hi)
      return false;
  }
  // A segment that only touches an edge ends with lo == hi, which still counts.
  return true;
}

} // namespace counting
