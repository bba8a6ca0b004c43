// The work of cascade_annotate without its window: the pictures of a video
// or a list, the boxes marked on each, what was proposed, and the files of
// the output folder, which are rewritten whole after every picture:
//
//   DIR/pictures/NAME.png   each picture that is done, written once
//   DIR/info.txt            the annotation list of the pictures with
//                           vehicles (paths relative to DIR)
//   DIR/bg.txt              the pictures marked as having no vehicle
//   DIR/corrections.csv     per picture done: boxes proposed, and how many
//                           were kept, moved, added and removed
//   DIR/labels.csv          the class of each box of info.txt (class_labels.h),
//                           when the session labels its boxes or the folder
//                           already has the file
//
// The files are the state: run again on the same folder, a session reads
// them back and knows which pictures are done and with what boxes. Lines of
// the lists that name pictures outside this session (another -every,
// another picture list, another program's pictures) are written back as
// they were, and a list with a line that cannot be read stops the session
// before it starts: nothing a person marked is ever dropped.
#ifndef QUILLMOR_TRAINING_ANNOTATION_SESSION_H
#define QUILLMOR_TRAINING_ANNOTATION_SESSION_H

#include "box_edits.h"
#include "class_labels.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace training {

enum class PictureState { Pending, Vehicles, Background };

struct SessionPicture {
  std::string name;    // "pictures/frame-000025.png", relative to the folder
  int frame = -1;      // the video frame it is; -1 for a picture of a list
  std::string source;  // the picture file of a list
  PictureState state = PictureState::Pending;
  std::vector<cv::Rect> boxes;      // accepted or drawn
  std::vector<cv::Rect> saved;      // as the files have them: edits count once accepted
  std::vector<cv::Rect> proposals;  // proposed and not yet accepted
  // The class of each of `boxes`, `saved` and `proposals`, "" for none. A
  // list shorter than its boxes (boxes set by hand) leaves the rest
  // without a class.
  std::vector<std::string> labels, savedLabels, proposalLabels;
  std::vector<cv::Rect> proposed;   // all that the detector proposed at first
  bool proposalsMade = false;
  BoxEdits edits;  // of a picture done: its final boxes against `proposed`
};

// One of the marks of a picture: a box, or a proposal.
struct BoxRef {
  bool proposal = false;
  std::size_t index = 0;  // in `boxes` or `proposals`
};

// The class of a mark; "" when it has none or is not there.
std::string markLabel(const SessionPicture& picture, BoxRef ref);

// One edit of a picture, for undo.
struct BoxAction {
  enum Kind { Add, Remove, Relabel } kind = Add;
  cv::Rect box;
  bool proposal = false;  // the removed or relabelled box was a proposal
  std::size_t index = 0;  // where it stood in its list
  std::string label;      // its class (before the change, for Relabel)
};

class AnnotationSession {
public:
  // Pictures of a video: frames 0, every, 2 every, ... below `frames`.
  static AnnotationSession forVideo(const std::string& dir, int frames, int every);
  // Pictures of a list of files, in order. Each copy is named by its place
  // in the list and the file's name, with blanks and the characters the
  // lists cannot hold (commas, quotes, control characters) made '_':
  // "IMG 0001.jpg" third in the list is "pictures/0003-IMG_0001.png".
  static AnnotationSession forPictures(const std::string& dir,
                                       const std::vector<std::string>& files);

  // Reads back the output folder's lists: the pictures named there are done,
  // with their boxes and the boxes' classes. False with one line in `error`
  // naming the file (and the line) when a list exists and cannot be read,
  // or holds a line that cannot be read: such a line would be lost at the
  // next save.
  bool resume(std::string& error);

  // Whether labels.csv is written: from the start when the boxes get
  // classes, and for a folder that has one already, so that it keeps
  // matching info.txt.
  void setLabelled(bool labelled) { labelled_ = labelled; }
  bool labelled() const { return labelled_; }

  std::size_t size() const { return pictures_.size(); }
  SessionPicture& picture(std::size_t i) { return pictures_[i]; }
  const SessionPicture& picture(std::size_t i) const { return pictures_[i]; }
  std::size_t doneCount() const;
  // The first picture not done; size() when all are.
  std::size_t firstPending() const;

  // Edits of picture `i`, each remembered for undo (cleared when the
  // picture is left).
  void addBox(std::size_t i, const cv::Rect& box, const std::string& label = "");
  // The box or proposal that holds `point` (the smallest, if several: a
  // person aims at the one inside); false when none does.
  bool markAt(std::size_t i, cv::Point point, BoxRef& ref) const;
  // Removes the mark at `point` (as markAt); false when there is none.
  bool removeBoxAt(std::size_t i, cv::Point point);
  // Gives the mark `ref` the class `label`; false when there is no such
  // mark. A proposal keeps being a proposal until the picture is accepted.
  bool setLabel(std::size_t i, BoxRef ref, const std::string& label);
  // Takes back the last edit of the picture on screen; false when none.
  bool undo(std::size_t i);

  // Marks picture `i` done with its boxes and proposals (state Vehicles) or
  // as having no vehicle (Background, boxes dropped), writes its PNG (once)
  // from `shown` and rewrites the lists. False with one line in `error`
  // when a file cannot be written; the picture then stays as it was.
  bool finish(std::size_t i, const cv::Mat& shown, bool background, std::string& error);
  // Forgets the undo history (when another picture is shown).
  void leave() { actions_.clear(); }

  // Rewrites the three lists whole from the pictures done.
  bool save(std::string& error) const;

  const std::string& dir() const { return dir_; }

private:
  std::string dir_;
  std::vector<SessionPicture> pictures_;
  std::vector<BoxAction> actions_;
  // Lines of the lists read back that name no picture of this session,
  // written back unchanged after this session's own.
  std::vector<std::string> otherInfo_, otherBackground_, otherCorrections_;
  std::vector<LabelledBox> otherLabels_;
  bool labelled_ = false;
};

// The top line of the window: the picture's number, how many are done, and
// the keys; the keys of the classes too when there are `classes` of them.
std::string annotationStatusLine(std::size_t index, std::size_t count, std::size_t done,
                                 std::size_t classes = 0);

} // namespace training

#endif // QUILLMOR_TRAINING_ANNOTATION_SESSION_H
