// The measurement behind cascade_eval: a cascade classifier run over every
// picture of an annotation list, each detection matched to a marked box, and
// the totals as the program prints them.
#ifndef QUILLMOR_TRAINING_CASCADE_EVALUATION_H
#define QUILLMOR_TRAINING_CASCADE_EVALUATION_H

#include "detection_scoring.h"

#include <opencv2/core.hpp>

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace training {

struct EvaluationOptions {
  std::string cascadePath;
  std::string listPath;
  double scaleFactor = 1.1;
  int minNeighbors = 3;
  cv::Size minSize;         // empty: the cascade's window
  double minOverlap = 0.5;  // least intersection over union for a hit
};

struct EvaluationReport {
  Tally tally;
  int leftOut = 0;  // pictures that could not be read or searched
};

// Called with each picture measured (colour), its marked boxes that lie
// inside it, the detections and their matching; returns false to be called
// no more (the rest is still measured).
using PictureShown = std::function<bool(cv::Mat& colour, const std::vector<cv::Rect>& marked,
                                        const std::vector<cv::Rect>& found, const Matching& m)>;

// Measures the cascade on the list. Each picture left out, box skipped or
// list line not read goes to `err` as one line headed "cascade_eval: ".
// False, with one such line saying why, when the cascade or the list cannot
// be read (a damaged cascade is refused before any picture is searched) or
// no picture could be measured.
bool evaluateCascade(const EvaluationOptions& options, EvaluationReport& report,
                     std::ostream& err, const PictureShown& shown = nullptr);

// The figures as cascade_eval prints them, one a line.
void printEvaluation(const EvaluationReport& report, std::ostream& out);

} // namespace training

#endif // QUILLMOR_TRAINING_CASCADE_EVALUATION_H
