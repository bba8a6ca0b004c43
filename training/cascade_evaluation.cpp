/*
 * Runs a cascade classifier over each picture of an annotation list and totals how its detections
 * match the marked boxes. evaluateCascade loads the cascade before the list, so a damaged cascade
 * is refused before any picture is read. Each picture is read in colour, its boxes screened
 * against its size, searched in grey, and its matching added to the report's tally. The optional
 * callback sees each measured picture until it returns false. printEvaluation then prints the
 * tally's figures.
 */
#include "cascade_evaluation.h"

#include "annotations.h"
#include "cascade_search.h"
#include "quiet.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <cmath>
#include <cstdio>
#include <ostream>

namespace training {

namespace {

// A NaN ratio prints as n/a; any other value gets four decimals, e.g. 0.5 as 0.5000.
std::string figure(double value) {
  if (std::isnan(value))
    return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", value);
  return text;
}

} // namespace

bool evaluateCascade(const EvaluationOptions& o, EvaluationReport& report, std::ostream& err,
                     const PictureShown& shown) {
  // Reset first so a reused report starts from zero.
  report = EvaluationReport();
  cv::CascadeClassifier cascade;
  std::string problem;
  if (!detection::loadCascade(cascade, o.cascadePath, &problem)) {
    err << "cascade_eval: cannot load the cascade " << o.cascadePath << " (" << problem << ")"
        << std::endl;
    return false;
  }
  AnnotationList list;
  if (!readAnnotationList("cascade_eval", o.listPath, list, err))
    return false;

  // Once the callback returns false it is not called again, but the loop still measures the
  // remaining pictures.
  bool showing = static_cast<bool>(shown);
  cv::Mat colour, grey;
  std::vector<cv::Rect> marked, found;
  for (const AnnotatedPicture& picture : list.pictures) {
    colour = runtime::readPicture(picture.path, cv::IMREAD_COLOR);
    if (colour.empty()) {
      ++report.leftOut;
      err << "cascade_eval: cannot read the picture " << picture.path << " (line "
          << picture.line << "): left out" << std::endl;
      continue;
    }
    marked.clear();
    // A box with a problem is dropped from marked, so it counts as neither a hit nor a miss.
    for (const cv::Rect& box : picture.boxes) {
      const std::string why = boxProblem(box, colour.size());
      if (why.empty()) {
        marked.push_back(box);
        continue;
      }
      err << "cascade_eval: skipped the box " << box.x << ' ' << box.y << ' ' << box.width << ' '
          << box.height << " of " << picture.path << " (line " << picture.line << "): it " << why
          << std::endl;
    }
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    // A failing search leaves out only this picture, and none of its boxes reach the tally.
    try {
      cascade.detectMultiScale(grey, found, o.scaleFactor, o.minNeighbors, 0, o.minSize);
    } catch (const cv::Exception& e) {
      ++report.leftOut;
      err << "cascade_eval: the search failed on " << picture.path << " (" << e.err
          << "): left out" << std::endl;
      continue;
    }
    const Matching m = matchDetections(marked, found, o.minOverlap);
    report.tally.add(m);
    if (showing)
      showing = shown(colour, marked, found, m);
  }
  // Reading the list is not enough: at least one picture must have been measured.
  if (report.tally.pictures == 0) {
    err << "cascade_eval: no picture of " << o.listPath << " could be measured" << std::endl;
    return false;
  }
  return true;
}

void printEvaluation(const EvaluationReport& report, std::ostream& out) {
  const Tally& t = report.tally;
  out << "pictures: " << t.pictures << "\n"
      << "true positives: " << t.truePositives << "\n"
      << "false positives: " << t.falsePositives << "\n"
      << "missed: " << t.missed << "\n"
      << "recall: " << figure(t.recall()) << "\n"
      << "precision: " << figure(t.precision()) << "\n"
      << "false positives per picture: " << figure(t.falsePositivesPerPicture()) << std::endl;
  if (report.leftOut > 0)
    out << "left out: " << report.leftOut << " picture(s) that could not be read or searched"
        << std::endl;
}

} // namespace training
