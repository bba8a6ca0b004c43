// cascade_negatives: pictures of a fixed camera's road with no vehicle on
// it, for a cascade's background list. The motion detector runs over every
// frame; at a fixed spacing its background model (the road without what
// passes) is written, and the frame itself when nothing moves in it; the
// frames of an annotation folder are added with each marked vehicle painted
// over by the background.
#ifndef QUILLMOR_TRAINING_NEGATIVES_H
#define QUILLMOR_TRAINING_NEGATIVES_H

#include <opencv2/core.hpp>

#include <iosfwd>
#include <string>
#include <vector>

namespace training {

struct NegativesOptions {
  std::string video;
  std::string out;
  double every = 2.0;       // seconds of video between pictures
  std::string mask;         // optional: black where nothing is detected
  std::string annotations;  // optional: a cascade_annotate folder
};

// Pixels round each marked box that are painted too: a vehicle's rim and
// shadow reach a little past the box a person draws.
constexpr int kPaintMargin = 3;

// Paints each of `boxes`, grown by kPaintMargin and cut to the picture, with
// the same pixels of `background` (the picture's size and type).
void paintOut(cv::Mat& picture, const std::vector<cv::Rect>& boxes, const cv::Mat& background);

// Mean absolute difference per channel value below which a background is
// the same as the one written before, and left out.
constexpr double kSameBackground = 2.0;

// Runs the whole program; messages go to `out` and `err`. Returns the exit
// status.
int runNegatives(const NegativesOptions& options, std::ostream& out, std::ostream& err);

} // namespace training

#endif // QUILLMOR_TRAINING_NEGATIVES_H
