// Annotation lists in the established "info" format that the cascade tools
// share: one picture per line, its path relative to the list's folder, the
// number of boxes, then "x y w h" for each box. Blank lines and lines whose
// first non-blank character is '#' are skipped.
//
//   pictures/road-001.jpg 2 12 40 64 32 120 44 70 35
#ifndef QUILLMOR_TRAINING_ANNOTATIONS_H
#define QUILLMOR_TRAINING_ANNOTATIONS_H

#include "class_labels.h"

#include <opencv2/core.hpp>

#include <iosfwd>
#include <string>
#include <vector>

namespace training {

// One picture of a list and the boxes marked on it.
struct AnnotatedPicture {
  std::string path;            // as written in the list, made relative to the list's folder
  std::vector<cv::Rect> boxes; // in the picture's pixels, as written
  int line = 0;                // line number in the list, from 1
};

struct AnnotationList {
  std::vector<AnnotatedPicture> pictures;
  // One line per list line that could not be read, naming the list and the
  // line number; such lines are left out of `pictures`.
  std::vector<std::string> problems;
};

// Reads the list at `path`. False, with one line in `error` naming the file,
// when it cannot be opened or read; malformed lines do not fail the whole
// list, they are left out and named in `problems`. A box with a width or
// height below 1 is malformed too.
bool readAnnotationList(const std::string& path, AnnotationList& list, std::string& error);

// readAnnotationList for a program: the error, or each line left out, goes
// to `err` as one line headed by `program`.
bool readAnnotationList(const std::string& program, const std::string& path,
                        AnnotationList& list, std::ostream& err);

// Parses the text of a list whose pictures lie in `folder` ("" for the
// current folder); `name` names the list in problem lines.
AnnotationList parseAnnotationList(const std::string& text, const std::string& folder,
                                   const std::string& name);

// Keeps, of each picture of `list` (read from a list in `folder`), the
// boxes that `labels` (the rows of the labels file beside the list, whose
// picture paths are relative to `folder` as the list's are) give the class
// `label`; a picture left with no box is dropped. Returns how many boxes
// are kept.
std::size_t keepClass(AnnotationList& list, const std::string& folder,
                      const std::vector<LabelledBox>& labels, const std::string& label);

// Why `box` cannot be cut from a picture of `size`: "" when it lies wholly
// inside, otherwise a phrase for a problem line.
std::string boxProblem(const cv::Rect& box, cv::Size size);

} // namespace training

#endif // QUILLMOR_TRAINING_ANNOTATIONS_H
