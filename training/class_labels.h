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

#include <map>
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
// when it is missing, no regular file, larger than 1 GiB or cannot be read,
// as well (runtime::readRegularFile).
bool readLabels(const std::string& path, std::vector<LabelledBox>& boxes, std::string& error);

// Writes `boxes` as the whole of the file at `path` (runtime/whole_file.h):
// a reader sees the old file or the new one, never part of one. False with
// one line naming the file when it cannot be written.
bool writeLabels(const std::string& path, const std::vector<LabelledBox>& boxes,
                 std::string& error);

// The most classes a labelling session has: keys 1 to 9 choose them.
constexpr std::size_t kMostClasses = 9;

// Reads a list of class names such as "car,van,lorry": names parted by
// commas, blanks round them dropped. False when a name is empty, comes
// twice, holds a quote or a control character, or there are more than
// kMostClasses.
bool parseClassNames(const std::string& text, std::vector<std::string>& names);

// The rows of a labels file by picture, to give each box of a picture its
// class.
class LabelLookup {
public:
  // `rows` must outlive the lookup.
  explicit LabelLookup(const std::vector<LabelledBox>& rows);

  // The class of each of `boxes` of `picture` (as the file names it): the
  // first row of that picture with the same box not taken by an earlier
  // box, so that two equal boxes keep their two classes; "" for a box that
  // has no row.
  std::vector<std::string> labelsOf(const std::string& picture,
                                    const std::vector<cv::Rect>& boxes) const;

private:
  std::map<std::string, std::vector<const LabelledBox*>> byPicture_;
};

} // namespace training

#endif // QUILLMOR_TRAINING_CLASS_LABELS_H
