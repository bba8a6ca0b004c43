// The cascade classifier as a detector: the picture optionally resized to a
// percentage first, the boxes mapped back to the picture's own pixels, each
// scored by the number of neighbouring hits that made it.
//
// Each hit is a window near the box, at its place or a neighbouring scale,
// that the whole cascade accepted; a vehicle draws many, a look-alike a
// few. A box of n hits scores n / (n + kHalfSureHits): 0.5 at
// kHalfSureHits, nearing 1 as more windows agree.
#ifndef QUILLMOR_DETECTION_CASCADE_DETECTOR_H
#define QUILLMOR_DETECTION_CASCADE_DETECTOR_H

#include "cascade_search.h"
#include "detector.h"

#include <memory>
#include <string>

namespace detection {

// Hits at which a cascade's box scores 0.5 (see cascadeScore).
constexpr double kHalfSureHits = 4;

// The score of a box made of `hits` neighbouring hits, 0..1.
double cascadeScore(int hits);

struct CascadeSettings {
  int percent = 100;                 // searched picture size, percent of the picture
  SearchSettings search{1.1, 3, {}};
};

class CascadeDetector : public Detector {
public:
  // Loads `path`; null with a line in `error` naming the file when it is
  // missing, unreadable, not a cascade or damaged. `label` names the class
  // of every detection.
  static std::unique_ptr<CascadeDetector> open(const std::string& path,
                                               const CascadeSettings& settings,
                                               const std::string& label, std::string& error);

  void detect(const cv::Mat& picture, std::vector<Detection>& found) override;
  // The same search, boxes only, sorted as detect sorts them.
  void detectBoxes(const cv::Mat& picture, std::vector<cv::Rect>& boxes);

  cv::Size windowSize() const { return cascade_.getOriginalWindowSize(); }

private:
  CascadeDetector() = default;
  void search(const cv::Mat& picture);

  cv::CascadeClassifier cascade_;
  CascadeSettings settings_;
  std::string label_;
  cv::Mat working_;              // the resized picture, reused
  std::vector<cv::Rect> boxes_;  // reused between pictures
  std::vector<int> hits_;
};

// Makes a CascadeDetector of `path` each time it is called, for each worker
// of a run; throws std::runtime_error naming the file when it cannot.
DetectorFactory cascadeFactory(const std::string& path, const CascadeSettings& settings,
                               const std::string& label);

// The file's name without its folder and extension: "cars" for
// "models/cars.xml"; the default class name of a cascade's detections.
std::string labelFromPath(const std::string& path);

} // namespace detection

#endif // QUILLMOR_DETECTION_CASCADE_DETECTOR_H
