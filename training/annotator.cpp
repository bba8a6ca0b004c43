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

bool isEnterKey(int key) {
  const int k = key & 0xFFFF;
  return k == 13 || k == 10 || k == 0xFF0D || k == 0xFF8D;
}

// Where the pictures come from, and the proposals for each new one.
class PictureSource {
public:
  PictureSource(const AnnotateOptions& options, AnnotationSession& session)
      : options_(options), session_(session) {}

  // Opens the video and the detector; false with a line in `error`.
  bool open(int& frames, std::string& error) {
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
      if (!makeDetector(error))
        return false;
    }
    if (options_.video.empty())
      return true;
    if (!openVideo()) {
      error = "cannot read the video " + options_.video;
      return false;
    }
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
    if (p.state != PictureState::Pending && std::filesystem::exists(png, ec)) {
      picture = cv::imread(png, cv::IMREAD_COLOR);
      if (picture.empty()) {
        error = "cannot read the picture " + png;
        return false;
      }
      return true;
    }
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
      if (detector_)
        detector_->detect(picture, found_);
    }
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
  bool makeDetector(std::string& error) {
    if (choice_.kind == detection::DetectorChoice::Motion) {
      detector_ = std::make_unique<detection::MotionDetector>(detection::MotionSettings{});
      return true;
    }
    detector_ = detection::CascadeDetector::open(choice_.path, detection::CascadeSettings{},
                                                 choice_.extra, error);
    return detector_ != nullptr;
  }

  bool openVideo() {
    video_.release();
    decoded_ = -1;
    return video::openFile(video_, options_.video);
  }

  // Decodes up to frame `frame`, feeding a learning detector every frame on
  // the way; the frame ends up in current_ and its detections in found_.
  bool seek(int frame) {
    if (frame < decoded_) {
      // Only a picture skipped earlier lies behind; start over.
      if (!openVideo())
        return false;
      std::string unused;
      if (detector_ && detector_->sequential())
        makeDetector(unused);
    }
    while (decoded_ < frame) {
      if (!video_.read(current_) || current_.empty())
        return false;
      ++decoded_;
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

// What the mouse does in the window, between two looks at the keys.
struct MouseState {
  AnnotationSession* session = nullptr;
  std::size_t index = 0;
  cv::Size size;
  bool dragging = false;
  cv::Point start, now;
  bool changed = false;
};

void onMouse(int event, int x, int y, int /*flags*/, void* data) {
  MouseState& m = *static_cast<MouseState*>(data);
  const cv::Point at(x, y - kTopLineHeight);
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
      if (box.width >= kSmallestBox && box.height >= kSmallestBox)
        m.session->addBox(m.index, box);
      m.changed = true;
    }
    break;
  case cv::EVENT_RBUTTONDOWN:
    if (m.session->removeBoxAt(m.index, at))
      m.changed = true;
    break;
  default:
    break;
  }
}

std::string summary(const AnnotationSession& session) {
  std::size_t vehicles = 0, empty = 0, boxes = 0;
  for (std::size_t i = 0; i < session.size(); ++i) {
    const SessionPicture& p = session.picture(i);
    if (p.state == PictureState::Vehicles) {
      ++vehicles;
      boxes += p.saved.size();
    } else if (p.state == PictureState::Background) {
      ++empty;
    }
  }
  return std::to_string(vehicles + empty) + " of " + std::to_string(session.size()) +
         " pictures done (" + std::to_string(vehicles) + " with " + std::to_string(boxes) +
         " boxes, " + std::to_string(empty) + " with no vehicle) in " + session.dir();
}

// The first of the lists the session rewrites that is one of the program's
// inputs, as a line; empty when none is.
std::string outputOverInput(const AnnotateOptions& options, const std::vector<std::string>& files) {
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
                                   {"-out's corrections.csv", dir + "corrections.csv"}},
                                  inputs);
}

} // namespace

cv::Rect dragBox(cv::Point a, cv::Point b, cv::Size size) {
  const cv::Rect box(cv::Point(std::min(a.x, b.x), std::min(a.y, b.y)),
                     cv::Point(std::max(a.x, b.x), std::max(a.y, b.y)));
  return box & cv::Rect(0, 0, size.width, size.height);
}

void drawAnnotationView(const cv::Mat& picture, const SessionPicture& marks,
                        const std::string& status, const cv::Rect& dragged, cv::Mat& canvas) {
  canvas.create(picture.rows + kTopLineHeight, picture.cols, CV_8UC3);
  canvas.rowRange(0, kTopLineHeight).setTo(kTopLineBand);
  cv::Mat below = canvas.rowRange(kTopLineHeight, canvas.rows);
  picture.copyTo(below);
  // The line is made to fit the picture's width.
  int baseline = 0;
  const double largest = 0.4;
  const cv::Size text = cv::getTextSize(status, cv::FONT_HERSHEY_SIMPLEX, largest, 1, &baseline);
  const double scale = std::min(largest, largest * (picture.cols - 8) / std::max(text.width, 1));
  cv::putText(canvas, status, cv::Point(4, kTopLineHeight - 6), cv::FONT_HERSHEY_SIMPLEX, scale,
              kTopLineText, 1, cv::LINE_AA);
  for (const cv::Rect& b : marks.proposals)
    cv::rectangle(below, b, kProposalColour, 2);
  for (const cv::Rect& b : marks.boxes)
    cv::rectangle(below, b, kAcceptedColour, 2);
  if (!dragged.empty())
    cv::rectangle(below, dragged, kDraggedColour, 1);
}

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
    line = line.substr(first, line.find_last_not_of(" \t") + 1 - first);
    const std::filesystem::path file(line);
    files.push_back(file.is_absolute() ? line : (folder / file).string());
  }
  if (files.empty()) {
    error = "the picture list " + path + " names no picture";
    return false;
  }
  return true;
}

int runAnnotator(const AnnotateOptions& options, std::ostream& out, std::ostream& err) {
  auto fail = [&](const std::string& line) {
    err << kProgram << ": " << line << std::endl;
    return 1;
  };
  if (options.video.empty() == options.pictures.empty())
    return fail("give either -video FILE or -images LIST (see cascade_annotate --help)");
  std::vector<std::string> files;
  std::string error;
  if (!options.pictures.empty() && !readPictureList(options.pictures, files, error))
    return fail(error);
  if (const std::string over = outputOverInput(options, files); !over.empty())
    return fail(over);

  AnnotationSession session;
  PictureSource source(options, session);
  int frames = 0;
  if (!source.open(frames, error))
    return fail(error);
  session = options.video.empty() ? AnnotationSession::forPictures(options.out, files)
                                  : AnnotationSession::forVideo(options.out, frames, options.every);
  if (!session.resume(error))
    return fail(error);
  std::size_t index = session.firstPending();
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
  MouseState mouse;
  mouse.session = &session;
  cv::setMouseCallback(kWindow, onMouse, &mouse);
  cv::Mat picture, canvas;
  int status = 0;
  bool loaded = false;
  for (;;) {
    if (!loaded) {
      bool ended = false;
      if (!source.load(index, picture, ended, error)) {
        if (!ended)
          status = fail(error);
        break;  // a video shorter than it said ends the session
      }
      session.leave();
      mouse.index = index;
      mouse.size = picture.size();
      mouse.dragging = false;
      mouse.changed = true;
      loaded = true;
    }
    if (mouse.changed) {
      mouse.changed = false;
      const cv::Rect dragged =
          mouse.dragging ? dragBox(mouse.start, mouse.now, picture.size()) : cv::Rect();
      drawAnnotationView(picture, session.picture(index),
                         annotationStatusLine(index, session.size(), session.doneCount()),
                         dragged, canvas);
      cv::imshow(kWindow, canvas);
    }
    const int key = runtime::waitKeyOrClose({kWindow}, 30);
    if (key == -1)
      continue;
    if (key == runtime::kWindowClosed || runtime::isEscapeKey(key))
      break;
    const int k = key & 0xFFFF;
    const bool accept = k == ' ' || isEnterKey(key);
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
      if (index > 0) {
        --index;
        loaded = false;
      }
    } else if (k == 'u') {
      if (session.undo(index))
        mouse.changed = true;
    }
  }
  if (!session.save(error) && status == 0)
    status = fail(error);
  cv::destroyAllWindows();
  out << kProgram << ": " << summary(session) << std::endl;
  return status;
}

} // namespace training
