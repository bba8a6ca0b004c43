/*
 * Turns a labelled folder into Examples. readLabels gives the boxes, and a picture is loaded only
 * when a box names a different picture from the box before it. BoxFeatures then makes a row for
 * the box and for each of five shifted or rescaled copies clipped to the picture. All rows from
 * one box share a group number, rising from 0, which crossValidate relies on to keep them in one
 * fold.
 */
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
    // Only boxes of the same picture that sit next to each other reuse it; a picture named again
    // later is read again.
    if (picture.empty() || shown != b.picture) {
      shown = b.picture;
      picture = cv::imread(file, cv::IMREAD_COLOR);
      if (picture.empty()) {
        error = "\"" + file + "\" (" + path + " line " + std::to_string(b.line) + ") cannot be read as a picture";
        return false;
      }
    }
    // The box must lie wholly inside the picture and be at least 2 x 2; both failures give the
    // same one-line error.
    if ((b.box & cv::Rect(0, 0, picture.cols, picture.rows)) != b.box || !features.compute(picture, b.box, row)) {
      error = "\"" + path + "\" line " + std::to_string(b.line) + ": the box lies outside \"" + file + "\"";
      return false;
    }
    // An unseen class takes the next index, which is the list's size before the push.
    const auto known = std::find(examples.classes.begin(), examples.classes.end(), b.label);
    const int label = static_cast<int>(known - examples.classes.begin());
    if (known == examples.classes.end())
      examples.classes.push_back(b.label);
    const int group = examples.groups.empty() ? 0 : examples.groups.back() + 1;
    examples.rows.push_back(row);
    examples.labels.push_back(label);
    examples.groups.push_back(group);
    // Shifts along and across, a larger and a smaller box: each by a
    // twentieth of the box or so, as a detector's boxes stray.
    const double w = b.box.width, h = b.box.height;
    // For a 100 x 50 box at (200, 100), the first copy starts at (206, 100) and the larger one is
    // (195, 96, 110, 55). A copy too small after clipping is dropped.
    const cv::Rect2d copies[] = {{0.06 * w, 0, w, h}, {-0.06 * w, 0, w, h}, {0, 0.06 * h, w, h},
                                 {-0.05 * w, -0.08 * h, 1.1 * w, 1.1 * h}, {0.04 * w, 0.04 * h, 0.92 * w, 0.92 * h}};
    for (const cv::Rect2d& c : copies) {
      const cv::Rect copy = cv::Rect(cv::Rect2d(b.box.x + c.x, b.box.y + c.y, c.width, c.height)) &
                            cv::Rect(0, 0, picture.cols, picture.rows);
      if (features.compute(picture, copy, row)) {
        examples.rows.push_back(row);
        examples.labels.push_back(label);
        examples.groups.push_back(group);
      }
    }
  }
  return true;
}

} // namespace classify
