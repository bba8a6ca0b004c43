/*
 * Turns the boxes of an annotation list into grey samples of one size. Pictures are read and made
 * grey one at a time, each box is checked against that picture's size by boxProblem, and each
 * accepted box is resized into one reused buffer and cloned into the harvest. The cap is tested
 * before each picture and before each box, and every skip is counted and described in list order.
 */
#include "positive_samples.h"

#include "quiet.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sstream>

namespace training {

void cutSample(const cv::Mat& grey, const cv::Rect& box, cv::Size size, cv::Mat& sample) {
  // Area averaging only when neither side grows: a 64x16 box for a 32x32 sample enlarges its
  // height, so it takes exact bilinear.
  const bool shrinking = box.width >= size.width && box.height >= size.height;
  cv::resize(grey(box), sample, size, 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_LINEAR_EXACT);
}

cv::Mat readGreyPicture(const std::string& path) {
  const cv::Mat colour = runtime::readPicture(path, cv::IMREAD_COLOR);
  cv::Mat grey;
  // An empty colour picture leaves `grey` empty, which harvestSamples takes as unreadable.
  if (!colour.empty())
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  return grey;
}

namespace {

std::string boxText(const cv::Rect& box) {
  std::ostringstream s;
  s << box.x << ' ' << box.y << ' ' << box.width << ' ' << box.height;
  return s.str();
}

} // namespace

SampleHarvest harvestSamples(const AnnotationList& list, cv::Size size, int cap) {
  SampleHarvest harvest;
  cv::Mat sample;
  for (const AnnotatedPicture& picture : list.pictures) {
    // Tested before reading, so no picture is decoded once the cap is reached.
    if (cap >= 0 && static_cast<int>(harvest.samples.size()) >= cap)
      break;
    if (picture.boxes.empty())
      continue;
    const cv::Mat grey = readGreyPicture(picture.path);
    if (grey.empty()) {
      harvest.skippedBoxes += static_cast<int>(picture.boxes.size());
      harvest.problems.push_back("cannot read the picture " + picture.path + " (line " +
                                 std::to_string(picture.line) + "): skipped its " +
                                 std::to_string(picture.boxes.size()) + " box(es)");
      continue;
    }
    for (const cv::Rect& box : picture.boxes) {
      if (cap >= 0 && static_cast<int>(harvest.samples.size()) >= cap)
        break;
      const std::string why = boxProblem(box, grey.size());
      if (!why.empty()) {
        ++harvest.skippedBoxes;
        harvest.problems.push_back("skipped the box " + boxText(box) + " of " + picture.path +
                                   " (line " + std::to_string(picture.line) + "): it " + why);
        continue;
      }
      cutSample(grey, box, size, sample);
      // The clone is needed because `sample` is reused for the next box; without it every entry
      // would share one buffer.
      harvest.samples.push_back(sample.clone());
    }
  }
  return harvest;
}

} // namespace training
