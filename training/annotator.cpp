/*
 * Runs the interactive annotator, which takes pictures from a video or a picture list, shows them
 * with proposed boxes and lets the user draw, remove, label and accept boxes, recording everything
 * in an AnnotationSession. runAnnotator checks the options, opens a PictureSource (video, frame
 * count and proposing detector), sizes the session from it and resumes from the output folder's
 * files. Its loop loads one picture at a time, redraws whenever MouseState::changed is set and
 * handles keys. onMouse runs from the window's event handling, edits the session through the
 * shared MouseState and ClassView, and raises `changed` for the loop to redraw. Whatever way the
 * loop ends, the session is saved and a summary printed.
 */
#include "annotator.h"

#include "cascade_detector.h"
#include "detector_choice.h"
#include "display.h"
#include "input_file.h"
#include "keys.h"
#include "motion_detector.h"
#include "window_wait.h"

#include "video_io.h"

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>

namespace training {
namespace {

const char* const kProgram = "cascade_annotate";
const char* const kWindow = "cascade_annotate";

// Masking to 16 bits drops the modifier bits some backends add; CR, LF and the two 0xFF-prefixed
// codes sent for Enter all count.
bool isEnterKey(int key) {
  const int k = key & 0xFFFF;
  return k == 13 || k == 10 || k == 0xFF0D || k == 0xFF8D;
}

// Where the pictures come from, and the proposals for each new one.
class PictureSource {
public:
  // Both are held by reference and must outlive the source; runAnnotator assigns a new session
  // into the same object later, which the reference still sees.
  PictureSource(const AnnotateOptions& options, AnnotationSession& session)
      : options_(options), session_(session) {}

  // Opens the video and the detector; false with a line in `error`.
  bool open(int& frames, std::string& error) {
    // Only motion and cascade detectors can propose; motion also needs a video, since it learns
    // from the frames that come before.
    if (!options_.propose.empty()) {
      const auto choice = detection::parseDetectorChoice(options_.propose, error);
      if (!choice) {
        error = "-propose: " + error;
        return false;
      }
      if (choice->kind == detection::DetectorChoice::Dnn) {
        error = "-propose \"" + options_.propose + "\": proposals come from \"motion\" or "
                "\"cascade:FILE\"";
        return false;
      }
      if (choice->kind == detection::DetectorChoice::Motion && options_.video.empty()) {
        error = "-propose motion needs a -video: the motion detector learns from the frames "
                "before";
        return false;
      }
      choice_ = *choice;
      // The detector is built here, so a bad cascade file is reported before any window opens.
      if (!makeDetector(error))
        return false;
    }
    if (options_.video.empty())
      return true;
    if (!openVideo()) {
      error = "cannot read the video " + options_.video;
      return false;
    }
    // The session is sized by this count, so a count of 0 or less is refused.
    frames = static_cast<int>(video_.get(cv::CAP_PROP_FRAME_COUNT));
    if (frames <= 0) {
      error = "cannot tell how many frames the video " + options_.video + " has";
      return false;
    }
    return true;
  }

  // The picture `i` into `picture`, its proposals set when new. False with
  // a line in `error` when it cannot be read; `ended` when the video ends
  // before it.
  bool load(std::size_t i, cv::Mat& picture, bool& ended, std::string& error) {
    ended = false;
    SessionPicture& p = session_.picture(i);
    const std::string png = session_.dir() + "/" + p.name;
    std::error_code ec;
    // A picture already finished whose PNG exists is shown as it was saved, without decoding it
    // again and without running proposals.
    if (p.state != PictureState::Pending && std::filesystem::exists(png, ec)) {
      picture = cv::imread(png, cv::IMREAD_COLOR);
      if (picture.empty()) {
        error = "cannot read the picture " + png;
        return false;
      }
      return true;
    }
    // A frame number of 0 or more marks a video picture; a seek that runs out of frames sets
    // `ended` instead of an error.
    if (p.frame >= 0) {
      if (!seek(p.frame)) {
        ended = true;
        return false;
      }
      current_.copyTo(picture);
    } else {
      picture = cv::imread(p.source, cv::IMREAD_COLOR);
      if (picture.empty()) {
        error = "cannot read the picture " + p.source;
        return false;
      }
      // For a list picture the detector runs here; for a video frame seek has already filled
      // found_.
      if (detector_)
        detector_->detect(picture, found_);
    }
    // Proposals are made once per pending picture and clipped to its bounds; `proposed` keeps this
    // first set, while `proposals` may be edited later.
    if (!p.proposalsMade && p.state == PictureState::Pending) {
      p.proposalsMade = true;
      p.proposals.clear();
      if (detector_)
        for (const detection::Detection& d : found_)
          p.proposals.push_back(d.box & cv::Rect(0, 0, picture.cols, picture.rows));
      p.proposed = p.proposals;
    }
    return true;
  }

private:
  // A motion detector never fails; a cascade can, with open filling `error`. Either way a fresh
  // detector forgets what the old one learned.
  bool makeDetector(std::string& error) {
    if (choice_.kind == detection::DetectorChoice::Motion) {
      detector_ = std::make_unique<detection::MotionDetector>(detection::MotionSettings{});
      return true;
    }
    detector_ = detection::CascadeDetector::open(choice_.path, detection::CascadeSettings{},
                                                 choice_.extra, error);
    return detector_ != nullptr;
  }

  // decoded_ of -1 means no frame has been read yet, so seek(0) reads exactly one frame.
  bool openVideo() {
    video_.release();
    decoded_ = -1;
    return video::openFile(video_, options_.video);
  }

  // Decodes up to frame `frame`, feeding a learning detector every frame on
  // the way; the frame ends up in current_ and its detections in found_.
  bool seek(int frame) {
    // Asking for the frame last decoded reads nothing and reuses current_ and found_.
    if (frame < decoded_) {
      // Only a picture skipped earlier lies behind; start over.
      if (!openVideo())
        return false;
      std::string unused;
      // A learning detector is rebuilt so that it learns again from the first frame, as it did the
      // first time.
      if (detector_ && detector_->sequential())
        makeDetector(unused);
    }
    while (decoded_ < frame) {
      if (!video_.read(current_) || current_.empty())
        return false;
      ++decoded_;
      // A sequential detector sees every frame in order; any other detector runs only on the
      // wanted frame, e.g. on frames 0, 25, 50 with -every 25.
      const bool learns = detector_ && detector_->sequential();
      if (learns || (detector_ && decoded_ == frame))
        detector_->detect(current_, found_);
    }
    return true;
  }

  const AnnotateOptions& options_;
  AnnotationSession& session_;
  detection::DetectorChoice choice_;
  std::unique_ptr<detection::Detector> detector_;
  cv::VideoCapture video_;
  int decoded_ = -1;
  cv::Mat current_;
  std::vector<detection::Detection> found_;
};

// The colours of the first kMostClasses classes (blue, green, red): apart
// from each other, from the proposals' orange and from the white of a box
// being dragged.
const cv::Scalar kClassColours[kMostClasses] = {
    {0, 220, 0},   {255, 144, 30}, {60, 20, 220},  {255, 0, 255},  {255, 255, 0},
    {0, 255, 255}, {180, 105, 255}, {128, 0, 128}, {42, 42, 165}};

// The names on the boxes' tags.
const cv::Scalar kTagText(20, 20, 20);

// What the mouse does in the window, between two looks at the keys.
struct MouseState {
  // session and classes are set by runAnnotator before the callback is registered; index and size
  // are reset on every load.
  AnnotationSession* session = nullptr;
  std::size_t index = 0;
  cv::Size size;
  bool dragging = false;
  // Both points are in picture coordinates, below the top band.
  cv::Point start, now;
  // Set by the callback and by key handling; the main loop clears it when it redraws.
  bool changed = false;
  ClassView* classes = nullptr;
};

// With classes the band is taller, holding the class line above the status line.
int topLineHeight(const ClassView& view) {
  return view.classes.empty() ? kTopLineHeight : kClassTopLineHeight;
}

void onMouse(int event, int x, int y, int /*flags*/, void* data) {
  MouseState& m = *static_cast<MouseState*>(data);
  ClassView& view = *m.classes;
  // Window coordinates minus the band height; a press inside the band gives a negative y, which
  // dragBox clips away.
  const cv::Point at(x, y - topLineHeight(view));
  switch (event) {
  case cv::EVENT_LBUTTONDOWN:
    m.dragging = true;
    m.start = m.now = at;
    m.changed = true;
    break;
  case cv::EVENT_MOUSEMOVE:
    if (m.dragging) {
      m.now = at;
      m.changed = true;
    }
    break;
  case cv::EVENT_LBUTTONUP:
    if (m.dragging) {
      m.dragging = false;
      const cv::Rect box = dragBox(m.start, at, m.size);
      view.selected.reset();
      // A drag smaller than kSmallestBox either way counts as a click; without classes a click
      // does nothing.
      if (box.width >= kSmallestBox && box.height >= kSmallestBox) {
        // The new box takes the current class, or "" when the run has no classes.
        m.session->addBox(m.index, box,
                          view.classes.empty() ? std::string() : view.classes[view.current]);
      } else if (!view.classes.empty()) {
        // A click: the box under it is the one the next number key labels.
        BoxRef ref;
        if (m.session->markAt(m.index, at, ref))
          view.selected = ref;
      }
      m.changed = true;
    }
    break;
  case cv::EVENT_RBUTTONDOWN:
    if (m.session->removeBoxAt(m.index, at)) {
      view.selected.reset();  // the marks after it have moved up
      m.changed = true;
    }
    break;
  default:
    break;
  }
}

// Counts only what was saved (saved and savedLabels), not unsaved edits of the current picture.
std::string summary(const AnnotationSession& session, const std::vector<std::string>& classes) {
  std::size_t vehicles = 0, empty = 0, boxes = 0;
  std::vector<std::size_t> perClass(classes.size() + 1, 0);  // the last: no class, or another
  for (std::size_t i = 0; i < session.size(); ++i) {
    const SessionPicture& p = session.picture(i);
    if (p.state == PictureState::Vehicles) {
      ++vehicles;
      boxes += p.saved.size();
      for (std::size_t k = 0; k < p.saved.size(); ++k) {
        // Boxes beyond savedLabels count as having no class.
        const std::string label = k < p.savedLabels.size() ? p.savedLabels[k] : "";
        // find gives classes.size() for a label not in the list, which is the last slot; e.g. with
        // {car, van}, "bus" and "" both land at index 2.
        perClass[static_cast<std::size_t>(
            std::find(classes.begin(), classes.end(), label) - classes.begin())]++;
      }
    } else if (p.state == PictureState::Background) {
      ++empty;
    }
  }
  std::string line = std::to_string(vehicles + empty) + " of " + std::to_string(session.size()) +
                     " pictures done (" + std::to_string(vehicles) + " with " +
                     std::to_string(boxes) + " boxes, " + std::to_string(empty) +
                     " with no vehicle) in " + session.dir();
  if (classes.empty())
    return line;
  std::string counts;
  for (std::size_t c = 0; c < classes.size(); ++c)
    counts += (c ? ", " : "") + classes[c] + " " + std::to_string(perClass[c]);
  // That count is appended only when some box falls outside the given classes.
  if (perClass.back() > 0)
    counts += ", " + std::to_string(perClass.back()) + " without one of these classes";
  return line + "; boxes by class: " + counts;
}

// The first of the lists the session rewrites that is one of the program's
// inputs, as a line; empty when none is.
std::string outputOverInput(const AnnotateOptions& options, const std::vector<std::string>& files) {
  // All inputs and outputs are checked before anything is opened or written; a -propose that does
  // not parse just leaves the detector's file out.
  std::vector<runtime::NamedPath> inputs = {{"the video", options.video},
                                            {"the picture list", options.pictures}};
  std::string unused;
  if (const auto choice = detection::parseDetectorChoice(options.propose, unused))
    inputs.push_back({"the proposing detector's file", choice->path});
  for (const std::string& file : files)
    inputs.push_back({"a picture of the list", file});
  const std::string dir = options.out + "/";
  return runtime::outputOverInput({{"-out's info.txt", dir + "info.txt"},
                                   {"-out's bg.txt", dir + "bg.txt"},
                                   {"-out's corrections.csv", dir + "corrections.csv"},
                                   {"-out's labels.csv", dir + "labels.csv"}},
                                  inputs);
}

} // namespace

// min and max make any drag direction give the same box, then it is clipped to the picture; e.g.
// from (10,5) to (70,50) in 60 x 40 gives (10,5,50,35).
cv::Rect dragBox(cv::Point a, cv::Point b, cv::Size size) {
  const cv::Rect box(cv::Point(std::min(a.x, b.x), std::min(a.y, b.y)),
                     cv::Point(std::max(a.x, b.x), std::max(a.y, b.y)));
  return box & cv::Rect(0, 0, size.width, size.height);
}

// "" means a box with no class, drawn in the proposals' colour; a class not in the list gets the
// other-class colour.
cv::Scalar classColour(const std::vector<std::string>& classes, const std::string& label) {
  if (label.empty())
    return kProposalColour;
  const auto it = std::find(classes.begin(), classes.end(), label);
  if (it == classes.end())
    return kOtherClassColour;
  // Colours repeat past kMostClasses: class kMostClasses + 1 reuses the first colour.
  return kClassColours[static_cast<std::size_t>(it - classes.begin()) % kMostClasses];
}

std::string classStatus(const ClassView& view) {
  // e.g. "1" with one class and "1-3" with three; drawAnnotationView calls this only when there
  // are classes.
  const std::string numbers =
      view.classes.size() > 1 ? "1-" + std::to_string(view.classes.size()) : "1";
  if (view.selected)
    return "box selected: " + numbers + " gives its class";
  return "class " + std::to_string(view.current + 1) + ": " + view.classes[view.current];
}

void drawAnnotationView(const cv::Mat& picture, const SessionPicture& marks,
                        const std::string& status, const cv::Rect& dragged, cv::Mat& canvas) {
  // An empty ClassView draws the plain view with no class line and no tags.
  drawAnnotationView(picture, marks, status, dragged, ClassView{}, canvas);
}

void drawAnnotationView(const cv::Mat& picture, const SessionPicture& marks,
                        const std::string& status, const cv::Rect& dragged,
                        const ClassView& view, cv::Mat& canvas) {
  // The canvas is the picture plus a top band and is remade at the right size on every call.
  const int top = topLineHeight(view);
  canvas.create(picture.rows + top, picture.cols, CV_8UC3);
  canvas.rowRange(0, top).setTo(kTopLineBand);
  cv::Mat below = canvas.rowRange(top, canvas.rows);
  picture.copyTo(below);
  // Each line is made to fit the picture's width.
  const auto line = [&](const std::string& text, double largest, int baselineY,
                        const cv::Scalar& colour) {
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, largest, 1, &baseline);
    // The text shrinks to fit the width less 4 pixels each side, e.g. text 400 wide at 0.4 on a
    // 208-column picture gets 0.4 * 200 / 400 = 0.2; max(…, 1) avoids dividing by zero.
    const double scale = std::min(largest, largest * (picture.cols - 8) / std::max(size.width, 1));
    cv::putText(canvas, text, cv::Point(4, baselineY), cv::FONT_HERSHEY_SIMPLEX, scale, colour, 1,
                cv::LINE_AA);
  };
  if (view.classes.empty()) {
    line(status, 0.4, kTopLineHeight - 6, kTopLineText);
    for (const cv::Rect& b : marks.proposals)
      cv::rectangle(below, b, kProposalColour, 2);
    for (const cv::Rect& b : marks.boxes)
      cv::rectangle(below, b, kAcceptedColour, 2);
  } else {
    line(classStatus(view), 0.5, 15,
         view.selected ? kTopLineText : classColour(view.classes, view.classes[view.current]));
    line(status, 0.4, kClassTopLineHeight - 6, kTopLineText);
    // Proposals first, so the user's boxes are drawn over them.
    for (const bool proposal : {true, false}) {
      const std::vector<cv::Rect>& boxes = proposal ? marks.proposals : marks.boxes;
      for (std::size_t k = 0; k < boxes.size(); ++k) {
        const cv::Rect& b = boxes[k];
        const std::string label = markLabel(marks, {proposal, k});
        const cv::Scalar colour = classColour(view.classes, label);
        cv::rectangle(below, b, colour, 2);
        // The name on a tag of the box's colour, above the box, or inside
        // it when the box touches the top: readable on any road.
        const std::string name = label.empty() ? "?" : label;
        int baseline = 0;
        const cv::Size text = cv::getTextSize(name, cv::FONT_HERSHEY_SIMPLEX, 0.4, 1, &baseline);
        const int tagHeight = text.height + 6;
        // The tag sits above the box when there is room and starts a pixel left to line up with
        // the 2-pixel border; otherwise it hangs inside the box's top.
        const cv::Rect tag(b.x - 1, b.y >= tagHeight ? b.y - tagHeight : b.y, text.width + 6,
                           tagHeight);
        cv::rectangle(below, tag, colour, cv::FILLED);
        cv::putText(below, name, cv::Point(tag.x + 3, tag.y + tag.height - 3),
                    cv::FONT_HERSHEY_SIMPLEX, 0.4, kTagText, 1, cv::LINE_AA);
        // The selected box gets a thin frame 3 pixels outside its own border.
        if (view.selected && view.selected->proposal == proposal && view.selected->index == k)
          cv::rectangle(below, cv::Rect(b.x - 3, b.y - 3, b.width + 6, b.height + 6),
                        kDraggedColour, 1);
      }
    }
  }
  // The box being dragged is drawn last, over everything else.
  if (!dragged.empty())
    cv::rectangle(below, dragged, kDraggedColour, 1);
}

// Appends to `files` each non-blank line not starting with '#', trimmed of blanks and tabs at both
// ends, inner blanks kept, and resolved against the list's folder unless absolute.
bool readPictureList(const std::string& path, std::vector<std::string>& files,
                     std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot open the picture list " + path;
    return false;
  }
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#')
      continue;
    // find_last_not_of cannot fail here, since `first` found a character that is not blank.
    line = line.substr(first, line.find_last_not_of(" \t") + 1 - first);
    const std::filesystem::path file(line);
    files.push_back(file.is_absolute() ? line : (folder / file).string());
  }
  // A list with only comments or blank lines is refused.
  if (files.empty()) {
    error = "the picture list " + path + " names no picture";
    return false;
  }
  return true;
}

// The order matters: options, the picture list and the output-over-input check come first, then
// the source, which gives the frame count the session is sized by, then the resume; nothing is
// written until a display is known to exist.
int runAnnotator(const AnnotateOptions& options, std::ostream& out, std::ostream& err) {
  auto fail = [&](const std::string& line) {
    err << kProgram << ": " << line << std::endl;
    return 1;
  };
  // Exactly one of the two must be given.
  if (options.video.empty() == options.pictures.empty())
    return fail("give either -video FILE or -images LIST (see cascade_annotate --help)");
  std::vector<std::string> files;
  std::string error;
  if (!options.pictures.empty() && !readPictureList(options.pictures, files, error))
    return fail(error);
  if (const std::string over = outputOverInput(options, files); !over.empty())
    return fail(over);

  // Default-made first so the source can hold a reference to it; it is assigned once the frame
  // count is known.
  AnnotationSession session;
  PictureSource source(options, session);
  int frames = 0;
  if (!source.open(frames, error))
    return fail(error);
  session = options.video.empty() ? AnnotationSession::forPictures(options.out, files)
                                  : AnnotationSession::forVideo(options.out, frames, options.every);
  if (!session.resume(error))
    return fail(error);
  // -classes switches labels on; a resume may already have done so for a folder with labels.
  if (!options.classes.empty())
    session.setLabelled(true);
  std::size_t index = session.firstPending();
  // With nothing pending the run ends successfully without needing a display.
  if (index == session.size()) {
    out << kProgram << ": all " << session.size() << " pictures of " << options.out
        << " are done" << std::endl;
    return 0;
  }
  if (!runtime::displayAvailable()) {
    err << runtime::noDisplayMessage(kProgram) << std::endl;
    return 1;
  }
  // Made only once the window can open: a refused run leaves nothing.
  std::error_code ec;
  std::filesystem::create_directories(options.out + "/pictures", ec);
  if (ec)
    return fail("cannot make the folder " + options.out + "/pictures: " + ec.message());

  cv::namedWindow(kWindow, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
  ClassView classes;
  classes.classes = options.classes;
  MouseState mouse;
  mouse.session = &session;
  mouse.classes = &classes;
  cv::setMouseCallback(kWindow, onMouse, &mouse);
  cv::Mat picture, canvas;
  int status = 0;
  bool loaded = false;
  for (;;) {
    if (!loaded) {
      bool ended = false;
      if (!source.load(index, picture, ended, error)) {
        // A video ending early ends the session quietly with status 0; any other load failure ends
        // it with 1.
        if (!ended)
          status = fail(error);
        break;  // a video shorter than it said ends the session
      }
      session.leave();
      mouse.index = index;
      mouse.size = picture.size();
      // A drag started on the previous picture is dropped, and the new picture is drawn at once.
      mouse.dragging = false;
      mouse.changed = true;
      classes.selected.reset();
      loaded = true;
    }
    if (mouse.changed) {
      mouse.changed = false;
      const cv::Rect dragged =
          mouse.dragging ? dragBox(mouse.start, mouse.now, picture.size()) : cv::Rect();
      drawAnnotationView(picture, session.picture(index),
                         annotationStatusLine(index, session.size(), session.doneCount(),
                                              classes.classes.size()),
                         dragged, classes, canvas);
      cv::imshow(kWindow, canvas);
    }
    // The 30 ms wait polls for keys and gives the mouse callback its chance to run; -1 means no
    // key came.
    const int key = runtime::waitKeyOrClose({kWindow}, 30);
    if (key == -1)
      continue;
    if (key == runtime::kWindowClosed || runtime::isEscapeKey(key))
      break;
    const int k = key & 0xFFFF;
    const bool accept = k == ' ' || isEnterKey(key);
    // Space or Enter saves the boxes; 'n' saves the picture as one with no vehicle. Finishing the
    // last picture ends the loop, a failed save ends it with status 1.
    if (accept || k == 'n') {
      if (!session.finish(index, picture, k == 'n', error)) {
        status = fail(error);
        break;
      }
      if (index + 1 == session.size())
        break;
      ++index;
      loaded = false;
    } else if (k == 'b') {
      // 'b' reloads the previous picture, or does nothing on the first.
      if (index > 0) {
        --index;
        loaded = false;
      }
    } else if (k == 'u') {
      // Undo can shift box indices, so the selection is dropped before it.
      classes.selected.reset();
      if (session.undo(index))
        mouse.changed = true;
    } else if (k >= '1' && k < '1' + static_cast<int>(classes.classes.size())) {
      const std::string& label = classes.classes[static_cast<std::size_t>(k - '1')];
      if (classes.selected)
        session.setLabel(index, *classes.selected, label);
      else
        classes.current = static_cast<std::size_t>(k - '1');
      classes.selected.reset();
      mouse.changed = true;
    }
  }
  // The save runs on every way out, including Escape, closing the window and an earlier error; its
  // failure is reported only when no earlier error set the status.
  if (!session.save(error) && status == 0)
    status = fail(error);
  cv::destroyAllWindows();
  // The summary is printed even when the run failed.
  out << kProgram << ": " << summary(session, options.classes) << std::endl;
  return status;
}

} // namespace training
