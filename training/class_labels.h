// The classes of the marked boxes: DIR/labels.csv beside DIR/info.txt, one
// row per box, for the programs that tell vehicles apart by kind. info.txt
// keeps the boxes alone, in the format the cascade tools share; this file
// says what each box is.
//
//   picture,x,y,width,height,class
//   pictures/frame-000025.png,12,40,64,32,car
//   pictures/frame-000025.png,120,44,70,35,
//
// Picture paths are as info.txt gives them, relative to DIR; x, y, width
// and height are whole pixels of the picture; an empty class is a box that
// nobody has given a class yet (a proposal not yet looked at).
#ifndef QUILLMOR_TRAINING_CLASS_LABELS_H
#define QUILLMOR_TRAINING_CLASS_LABELS_H

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace training {

// One row of labels.csv.
struct LabelledBox {
  std::string picture;  // relative to the folder, as info.txt gives it
  cv::Rect box;         // in the picture's pixels
  std::string label;    // the class; "" when not given yet
  int line = 0;         // line of the file it was read from, from 1; 0 when made here
};

// DIR/labels.csv.
std::string labelsPath(const std::string& dir);

// The text of a labels file: the header, then one row per box in the order
// given, each field through runtime::csvField.
std::string formatLabels(const std::vector<LabelledBox>& boxes);

// Reads the text of a labels file; `name` names it in the error. False with
// one line in `error` naming the file and the line when the header is not
// the one above, a row has not six fields, a position is not a whole number
// of at least 0, a size is below 1, or a picture path is empty; `boxes` is
// then left empty, since a file read in part would lose rows at the next
// write. Empty text holds no box.
bool parseLabels(const std::string& text, const std::string& name,
                 std::vector<LabelledBox>& boxes, std::string& error);

// parseLabels on the file at `path`. False with one line naming the file
// when it cannot be opened or read, as well.
bool readLabels(const std::string& path, std::vector<LabelledBox>& boxes, std::string& error);

// Writes `boxes` as the whole of the file at `path` (runtime/whole_file.h):
// a reader sees the old file or the new one, never part of one. False with
// one line naming the file when it cannot be written.
bool writeLabels(const std::string& path, const std::vector<LabelledBox>& boxes,
                 std::string& error);

} // namespace training

#endif // QUILLMOR_TRAINING_CLASS_LABELS_H
