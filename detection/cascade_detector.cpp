/*
 * Wraps a cascade classifier as a Detector. open loads the file through loadCascade, tree check
 * included, then keeps the settings and the label. detect and detectBoxes both call search, which
 * overwrites the member buffers boxes_, hits_ and working_ on every picture. detect turns those
 * into labelled, scored detections, and detectBoxes into boxes sorted by position. Below or above
 * 100 percent, the picture is resized first and each box is mapped back to the picture's pixels.
 * cascadeFactory opens a fresh detector on each call.
 */
#include "cascade_detector.h"

#include "detections.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <tuple>

namespace detection {

// Negative counts count as 0, so the score lies in 0..1 and never reaches 1. For example, 0 hits
// give 0, 4 give 0.5 and 12 give 0.75.
double cascadeScore(int hits) {
  const double n = std::max(hits, 0);
  return n / (n + kHalfSureHits);
}

std::unique_ptr<CascadeDetector> CascadeDetector::open(const std::string& path,
                                                       const CascadeSettings& settings,
                                                       const std::string& label,
                                                       std::string& error) {
  // The constructor is private, so the detector is made with new inside this member.
  std::unique_ptr<CascadeDetector> detector(new CascadeDetector());
  std::string problem;
  if (!loadCascade(detector->cascade_, path, &problem)) {
    error = "the cascade \"" + path + "\" could not be loaded (" + problem + ")";
    return nullptr;
  }
  detector->settings_ = settings;
  detector->label_ = label;
  return detector;
}

void CascadeDetector::search(const cv::Mat& picture) {
  const SearchSettings& s = settings_.search;
  // At full size there is no copy: the picture itself is searched, up to its own size.
  if (settings_.percent == 100) {
    cascade_.detectMultiScale(picture, boxes_, hits_, s.scaleFactor, s.minNeighbors, 0,
                              s.minSize, picture.size());
    return;
  }
  // A percentage that yields a side below 1, or a picture over the size limits, has no working
  // size, and the search fails rather than searching.
  const std::optional<cv::Size> size = workingSize(picture.size(), settings_.percent);
  if (!size)
    throw std::runtime_error("the frame size gives no working picture at this scale");
  cv::resize(picture, working_, *size, 0, 0, cv::INTER_LINEAR);
  cascade_.detectMultiScale(working_, boxes_, hits_, s.scaleFactor, s.minNeighbors, 0, s.minSize,
                            working_.size());
  // Scale from the working picture back to the picture: 640 columns at 50 percent give 320, so sx
  // = 2.
  const double sx = static_cast<double>(picture.cols) / size->width;
  const double sy = static_cast<double>(picture.rows) / size->height;
  // Each edge is rounded on its own, and width is the difference of the rounded edges. With sx =
  // 2, x 10 and width 15 become x 20 and width 30.
  for (cv::Rect& r : boxes_) {
    const int x0 = static_cast<int>(std::lround(r.x * sx));
    const int y0 = static_cast<int>(std::lround(r.y * sy));
    const int x1 = static_cast<int>(std::lround((r.x + r.width) * sx));
    const int y1 = static_cast<int>(std::lround((r.y + r.height) * sy));
    r = cv::Rect(x0, y0, x1 - x0, y1 - y0);
  }
}

void CascadeDetector::detect(const cv::Mat& picture, std::vector<Detection>& found) {
  search(picture);
  found.resize(boxes_.size());
  for (std::size_t i = 0; i < boxes_.size(); ++i) {
    found[i].box = boxes_[i];
    found[i].label = label_;
    // A box with no hit count at its index scores 0.
    found[i].score = cascadeScore(i < hits_.size() ? hits_[i] : 0);
  }
  sortDetections(found);
}

void CascadeDetector::detectBoxes(const cv::Mat& picture, std::vector<cv::Rect>& boxes) {
  search(picture);
  boxes.assign(boxes_.begin(), boxes_.end());
  // Order is top to bottom, then left to right, then height, then width.
  std::sort(boxes.begin(), boxes.end(), [](const cv::Rect& a, const cv::Rect& b) {
    return std::tie(a.y, a.x, a.height, a.width) < std::tie(b.y, b.x, b.height, b.width);
  });
}

DetectorFactory cascadeFactory(const std::string& path, const CascadeSettings& settings,
                               const std::string& label) {
  // The lambda holds copies of the three arguments. Each call loads the file again, so every
  // caller gets its own classifier and buffers.
  return [=]() -> std::unique_ptr<Detector> {
    std::string error;
    auto detector = CascadeDetector::open(path, settings, label, error);
    if (!detector)
      throw std::runtime_error(error);
    return detector;
  };
}

// Only '/' separates folders. The dot is searched for after the folder is cut off, so a dot in a
// folder name is ignored. A dot at position 0 is kept: ".hidden" stays whole.
std::string labelFromPath(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0)
    name.erase(dot);
  return name;
}

} // namespace detection
