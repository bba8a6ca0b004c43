#include "calibration.h"

#include "input_file.h"

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace counting {
namespace {

// Three points are taken to be on one line when the triangle they make is
// flatter than this share of the square of its longest side: a point off
// the line through the other two by well under a percent of their spacing.
constexpr double kFlat = 1e-3;

bool onOneLine(const cv::Point2d& a, const cv::Point2d& b, const cv::Point2d& c) {
  const double longest = std::max({(b - a).dot(b - a), (c - a).dot(c - a), (c - b).dot(c - b)});
  return longest <= 0 || std::abs((b - a).cross(c - a)) <= kFlat * longest;
}

bool freeOfLines(const std::vector<cv::Point2d>& p, const int (&i)[4]) {
  for (int a = 0; a < 4; ++a)
    for (int b = a + 1; b < 4; ++b)
      for (int c = b + 1; c < 4; ++c)
        if (onOneLine(p[static_cast<std::size_t>(i[a])], p[static_cast<std::size_t>(i[b])],
                      p[static_cast<std::size_t>(i[c])]))
          return false;
  return true;
}

// True when four of the points (by `use`) have no three on one line, in
// the picture and on the ground alike.
bool hasFourFree(const std::vector<cv::Point2d>& picture, const std::vector<cv::Point2d>& ground,
                 const std::vector<int>& use) {
  const int n = static_cast<int>(use.size());
  int i[4];
  for (int a = 0; a < n; ++a)
    for (int b = a + 1; b < n; ++b)
      for (int c = b + 1; c < n; ++c)
        for (int d = c + 1; d < n; ++d) {
          i[0] = use[static_cast<std::size_t>(a)];
          i[1] = use[static_cast<std::size_t>(b)];
          i[2] = use[static_cast<std::size_t>(c)];
          i[3] = use[static_cast<std::size_t>(d)];
          if (freeOfLines(picture, i) && freeOfLines(ground, i))
            return true;
        }
  return false;
}

double third(const cv::Matx33d& h, const cv::Point2d& p) { return h(2, 0) * p.x + h(2, 1) * p.y + h(2, 2); }

// The mapping through four point pairs exactly; false when they give none.
bool throughFour(const std::vector<cv::Point2d>& picture, const std::vector<cv::Point2d>& ground,
                 const int (&i)[4], cv::Matx33d& h) {
  cv::Matx<double, 8, 8> a;
  cv::Vec<double, 8> b;
  for (int k = 0; k < 4; ++k) {
    const cv::Point2d& p = picture[static_cast<std::size_t>(i[k])];
    const cv::Point2d& g = ground[static_cast<std::size_t>(i[k])];
    const double rows[2][8] = {{p.x, p.y, 1, 0, 0, 0, -p.x * g.x, -p.y * g.x},
                               {0, 0, 0, p.x, p.y, 1, -p.x * g.y, -p.y * g.y}};
    for (int c = 0; c < 8; ++c) {
      a(2 * k, c) = rows[0][c];
      a(2 * k + 1, c) = rows[1][c];
    }
    b[2 * k] = g.x;
    b[2 * k + 1] = g.y;
  }
  cv::Vec<double, 8> x;
  if (!cv::solve(a, b, x, cv::DECOMP_LU))
    return false;
  h = cv::Matx33d(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], 1);
  return true;
}

double groundError(const cv::Matx33d& h, const cv::Point2d& p, const cv::Point2d& g) {
  const cv::Vec3d m = h * cv::Vec3d(p.x, p.y, 1);
  if (std::abs(m[2]) < 1e-12)
    return HUGE_VAL;
  return std::hypot(m[0] / m[2] - g.x, m[1] / m[2] - g.y);
}

// More than four points: every four of them free of lines gives a mapping,
// scored by its errors on all the points, each counted at most up to the
// warning distance (so a far-off point weighs no more than a slightly
// wrong one); the best is refitted by least squares on the points it
// places within that distance, twice so the set can settle. With many
// points a random sample of fours (RANSAC) stands in for all of them.
cv::Mat robustFit(const std::vector<cv::Point2d>& picture, const std::vector<cv::Point2d>& ground,
                  std::size_t n) {
  const std::vector<cv::Point2d> p(picture.begin(), picture.begin() + static_cast<std::ptrdiff_t>(n));
  const std::vector<cv::Point2d> g(ground.begin(), ground.begin() + static_cast<std::ptrdiff_t>(n));
  if (n == 4)
    return cv::findHomography(p, g, 0);
  const double gate = kCalibrationWarnMetres;
  cv::Matx33d best;
  bool found = false;
  if (n <= 20) {
    double bestScore = HUGE_VAL;
    int i[4];
    const int m = static_cast<int>(n);
    for (i[0] = 0; i[0] < m; ++i[0])
      for (i[1] = i[0] + 1; i[1] < m; ++i[1])
        for (i[2] = i[1] + 1; i[2] < m; ++i[2])
          for (i[3] = i[2] + 1; i[3] < m; ++i[3]) {
            cv::Matx33d h;
            if (!freeOfLines(p, i) || !freeOfLines(g, i) || !throughFour(p, g, i, h))
              continue;
            double score = 0;
            for (std::size_t k = 0; k < n; ++k)
              score += std::min(gate * gate, std::pow(groundError(h, p[k], g[k]), 2));
            if (score < bestScore) {
              bestScore = score;
              best = h;
              found = true;
            }
          }
  } else {
    const cv::Mat h = cv::findHomography(p, g, cv::RANSAC, gate, cv::noArray(), 2000, 0.995);
    if (!h.empty()) {
      best = cv::Matx33d(h);
      found = true;
    }
  }
  if (!found)
    return cv::Mat();
  for (int round = 0; round < 2; ++round) {
    std::vector<cv::Point2d> pi, gi;
    std::vector<int> kept;
    for (std::size_t k = 0; k < n; ++k)
      if (groundError(best, p[k], g[k]) <= gate) {
        pi.push_back(p[k]);
        gi.push_back(g[k]);
        kept.push_back(static_cast<int>(k));
      }
    if (kept.size() < 4 || !hasFourFree(p, g, kept))
      break;
    const cv::Mat refit = cv::findHomography(pi, gi, 0);
    if (refit.empty())
      break;
    best = cv::Matx33d(refit);
  }
  return cv::Mat(best, true);
}

std::string number(double v, int decimals) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(decimals);
  out << v;
  return out.str();
}

} // namespace

std::optional<cv::Point2d> Calibration::toGroundPoint(const cv::Point2d& p) const {
  const cv::Vec3d g = toGround * cv::Vec3d(p.x, p.y, 1);
  if (!(g[2] * side > 0))
    return std::nullopt;
  return cv::Point2d(g[0] / g[2], g[1] / g[2]);
}

std::optional<cv::Point2d> Calibration::toPicturePoint(const cv::Point2d& g) const {
  const cv::Vec3d p = toGround.inv() * cv::Vec3d(g.x, g.y, 1);
  // A picture point on the visible side has w > 0 after mapping back; the
  // inverse's third coordinate carries the same sign as 1 / w.
  if (!(p[2] * side > 0))
    return std::nullopt;
  return cv::Point2d(p[0] / p[2], p[1] / p[2]);
}

std::optional<Calibration> fitCalibration(const std::vector<cv::Point2d>& picture,
                                          const std::vector<cv::Point2d>& ground, std::string& error) {
  const std::size_t n = std::min(picture.size(), ground.size());
  if (n < 4) {
    error = "has " + std::to_string(n) + " point" + (n == 1 ? "" : "s") + "; at least 4 are needed";
    return std::nullopt;
  }
  std::vector<int> all(n);
  for (std::size_t i = 0; i < n; ++i)
    all[i] = static_cast<int>(i);
  if (!hasFourFree(picture, ground, all)) {
    error = n == 4 ? "has three of its 4 points on one line"
                   : "has no 4 points without three of them on one line";
    return std::nullopt;
  }

  cv::Mat h;
  try {
    h = robustFit(picture, ground, n);
  } catch (const cv::Exception&) {
    h.release();
  }
  if (h.empty() || !cv::checkRange(h)) {
    error = "gives no mapping from the picture to the ground";
    return std::nullopt;
  }

  Calibration c;
  c.picture.assign(picture.begin(), picture.begin() + static_cast<std::ptrdiff_t>(n));
  c.ground.assign(ground.begin(), ground.begin() + static_cast<std::ptrdiff_t>(n));
  c.toGround = cv::Matx33d(h);
  const double scale = std::abs(c.toGround(2, 2)) > 1e-12 ? c.toGround(2, 2) : cv::norm(c.toGround);
  c.toGround *= 1.0 / scale;
  if (std::abs(cv::determinant(c.toGround)) < 1e-15) {
    error = "gives a mapping that flattens the picture onto a line";
    return std::nullopt;
  }
  // Every given picture point must lie on one side of the mapping's
  // horizon, clear of it: otherwise one of them goes to infinity or the
  // picture folds over between them.
  double lowest = HUGE_VAL, largest = 0;
  for (const cv::Point2d& p : c.picture) {
    lowest = std::min(lowest, std::abs(third(c.toGround, p)));
    largest = std::max(largest, std::abs(third(c.toGround, p)));
  }
  if (lowest <= 1e-6 * largest) {
    error = "gives a mapping that sends a picture point to infinity (it lies on the horizon)";
    return std::nullopt;
  }
  c.side = third(c.toGround, c.picture[0]) > 0 ? 1.0 : -1.0;
  for (const cv::Point2d& p : c.picture)
    if (third(c.toGround, p) * c.side <= 0) {
      error = "gives a mapping that folds the picture over (its points lie on both sides of the horizon)";
      return std::nullopt;
    }

  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<cv::Point2d> g = c.toGroundPoint(c.picture[i]);
    const double e = g ? cv::norm(*g - c.ground[i]) : HUGE_VAL;
    c.pointErrors.push_back(e);
    sum += e;
    c.errorMax = std::max(c.errorMax, e);
  }
  c.errorMean = sum / static_cast<double>(n);
  return c;
}

std::optional<Calibration> readCalibration(const std::string& path, std::string& error) {
  const std::string name = "the calibration file \"" + path + "\"";
  // A pipe or a device is refused rather than waited on or read for ever.
  std::string text;
  if (!runtime::readRegularFile(path, 1 << 20, text, error)) {
    error = "cannot read " + name + error.substr(error.find("\": ") + 1);
    return std::nullopt;
  }
  std::istringstream in(text);
  std::vector<cv::Point2d> picture, ground;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (const std::size_t hash = line.find('#'); hash != std::string::npos)
      line.erase(hash);
    if (line.find_first_not_of(" \t\r") == std::string::npos)
      continue;
    std::istringstream fields(line);
    double v[4];
    std::string rest;
    bool ok = true;
    for (double& x : v) {
      std::string word;
      char* end = nullptr;
      ok = ok && (fields >> word);
      if (ok) {
        x = std::strtod(word.c_str(), &end);
        ok = end && *end == '\0' && std::isfinite(x);
      }
    }
    if (!ok || (fields >> rest)) {
      error = name + ", line " + std::to_string(number) + ": expected four numbers \"u v X Y\"";
      return std::nullopt;
    }
    picture.emplace_back(v[0], v[1]);
    ground.emplace_back(v[2], v[3]);
  }
  if (in.bad()) {
    error = "cannot read " + name;
    return std::nullopt;
  }
  std::string problem;
  std::optional<Calibration> c = fitCalibration(picture, ground, problem);
  if (!c) {
    error = name + " " + problem;
    return std::nullopt;
  }
  c->file = path;
  return c;
}

nlohmann::json calibrationJson(const Calibration& c) {
  nlohmann::json h = nlohmann::json::array();
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k)
      h.push_back(c.toGround(r, k));
  return {{"points", c.picture.size()},
          {"homography", h},
          {"error_mean_m", c.errorMean},
          {"error_max_m", c.errorMax},
          {"point_errors_m", c.pointErrors},
          {"warning", c.warns()}};
}

std::string calibrationWarning(const Calibration& c) {
  if (!c.warns())
    return "";
  const auto worst = std::max_element(c.pointErrors.begin(), c.pointErrors.end());
  const std::size_t i = static_cast<std::size_t>(worst - c.pointErrors.begin());
  return "warning: the calibration" + (c.file.empty() ? std::string() : " \"" + c.file + "\"") +
         " is off by up to " + number(c.errorMax, 2) + " m on the ground (mean " +
         number(c.errorMean, 2) + " m); its point " + std::to_string(i + 1) + " (" +
         number(c.picture[i].x, 1) + " " + number(c.picture[i].y, 1) + ") is off by " +
         number(*worst, 2) + " m; speeds and lengths may be wrong";
}

} // namespace counting
