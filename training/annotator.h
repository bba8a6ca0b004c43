// cascade_annotate's window: one picture at a time, boxes drawn with the
// mouse, keys to accept, go back, mark a picture empty or end; proposals
// from a detector to start each new picture from; with classes, number keys
// for the class of the boxes drawn next or of a box clicked. The session
// (annotation_session.h) keeps the boxes and writes the files.
#ifndef QUILLMOR_TRAINING_ANNOTATOR_H
#define QUILLMOR_TRAINING_ANNOTATOR_H

#include "annotation_session.h"

#include <opencv2/core.hpp>

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace training {

struct AnnotateOptions {
  std::string video;      // -video FILE, or
  std::string pictures;   // -images LIST: a file naming one picture a line
  int every = 25;         // every Nth frame of the video
  std::string out;        // the output folder
  std::string propose;    // "" or a detector choice: "motion", "cascade:FILE"
  std::vector<std::string> classes;  // -classes: keys 1 to 9 choose them; none: no classes
};

// Colours of the window (blue, green, red): accepted boxes, proposals, the
// box being dragged, and the top line's band and text.
const cv::Scalar kAcceptedColour(0, 220, 0);
const cv::Scalar kProposalColour(0, 165, 255);
const cv::Scalar kDraggedColour(255, 255, 255);
const cv::Scalar kTopLineBand(40, 40, 40);
const cv::Scalar kTopLineText(255, 255, 255);
// Height of the top line, above the picture; with classes the top line is
// two rows, the class above the keys.
constexpr int kTopLineHeight = 20;
constexpr int kClassTopLineHeight = 40;
// A box whose class is not among the session's classes (one read back from
// an earlier session with other classes).
const cv::Scalar kOtherClassColour(160, 160, 160);
// Drags shorter than this on either side are clicks, not boxes.
constexpr int kSmallestBox = 3;

// What the window shows of the classes.
struct ClassView {
  std::vector<std::string> classes;  // empty: the boxes get no class
  std::size_t current = 0;           // the class the next box drawn gets
  std::optional<BoxRef> selected;    // the mark the next number key gives a class
};

// The colour of a box of class `label`: one of its own for each of the
// first kMostClasses classes, kOtherClassColour for a class not in
// `classes`, and the proposals' colour for a box with no class yet.
cv::Scalar classColour(const std::vector<std::string>& classes, const std::string& label);

// The first row of the top line with classes: the class the next box gets,
// or, with a box selected, what a number key does.
std::string classStatus(const ClassView& view);

// Draws what the window shows into `canvas`: the top line `status` above
// `picture`, its accepted boxes and its proposals, and `dragged` (if not
// empty) being drawn. With classes (`view.classes` not empty) the top line
// is kClassTopLineHeight high, classStatus in the current class's colour
// above `status`, and each box is drawn in its class's colour with its name
// ("?" for none) on a tag of that colour, the selected one ringed in white.
void drawAnnotationView(const cv::Mat& picture, const SessionPicture& marks,
                        const std::string& status, const cv::Rect& dragged, cv::Mat& canvas);
void drawAnnotationView(const cv::Mat& picture, const SessionPicture& marks,
                        const std::string& status, const cv::Rect& dragged,
                        const ClassView& view, cv::Mat& canvas);

// The box a drag from `a` to `b` (picture pixels) makes, cut to `size`.
cv::Rect dragBox(cv::Point a, cv::Point b, cv::Size size);

// Reads a picture list: one path a line, relative to the list's folder;
// blank lines and '#' lines skipped. False with a line in `error`.
bool readPictureList(const std::string& path, std::vector<std::string>& files,
                     std::string& error);

// Runs the whole program; messages go to `out` and `err` headed by the
// program's name. Returns the exit status.
int runAnnotator(const AnnotateOptions& options, std::ostream& out, std::ostream& err);

} // namespace training

#endif // QUILLMOR_TRAINING_ANNOTATOR_H
