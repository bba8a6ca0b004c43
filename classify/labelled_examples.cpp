#include "labelled_examples.h"

#include "class_labels.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <filesystem>

namespace classify {

bool readExamples(const std::string& dir, BoxFeatures& features, Examples& examples, std::string& error) {
  std::vector<training::LabelledBox> boxes;
  const std::string path = training::labelsPath(dir);
  if (!training::readLabels(path, boxes, error))
    return false;
  examples = Examples();
  // The rows of one picture come together, so each is read once.
  std::string shown;
  cv::Mat picture, row;
  for (const training::LabelledBox& b : boxes) {
    if (b.label.empty())
      continue;
    const std::string file = (std::filesystem::path(dir) / b.picture).string();
    if (picture.empty() || shown != b.picture) {
      shown = b.picture;
      picture = cv::imread(file, cv::IMREAD_COLOR);
      if (picture.empty()) {
        error = "\"" + file + "\" (" + path + " line " + std::to_string(b.line) + ") cannot be read as a picture";
        return false;
      }
    }
    if ((b.box & cv::Rect(0, 0, picture.cols, picture.rows)) != b.box || !features.compute(picture, b.box, row)) {
      error = "\"" + path + "\" line " + std::to_string(b.line) + ": the box lies outside \"" + file + "\"";
      return false;
    }
    const auto known = std::find(examples.classes.begin(), examples.classes.end(), b.label);
    examples.labels.push_back(static_cast<int>(known - examples.classes.begin()));
    if (known == examples.classes.end())
      examples.classes.push_back(b.label);
    examples.rows.push_back(row);
  }
  return true;
}

} // namespace classify
