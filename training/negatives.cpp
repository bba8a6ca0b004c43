#include "negatives.h"

#include "annotations.h"
#include "mask.h"
#include "motion_detector.h"
#include "input_file.h"
#include "whole_file.h"

#include "video_io.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <ostream>
#include <sstream>

#include <unistd.h>

namespace training {
namespace {

const char* const kProgram = "cascade_negatives";
// A bg.txt larger than this is not one this program or cascade_annotate wrote.
constexpr std::size_t kLargestList = 64u << 20;

std::string frameName(const char* kind, int frame) {
  char name[64];
  std::snprintf(name, sizeof name, "%s-%06d.png", kind, frame);
  return name;
}

// The frame a cascade_annotate picture shows ("pictures/frame-000025.png"),
// or -1 for a picture of another name.
int frameOf(const std::string& path) {
  const std::string stem = std::filesystem::path(path).stem().string();
  int frame = -1;
  char rest = 0;
  if (std::sscanf(stem.c_str(), "frame-%d%c", &frame, &rest) != 1 || frame < 0)
    return -1;
  return frame;
}

struct Tally {
  int backgrounds = 0, empty = 0, painted = 0;
  int warmup = 0, same = 0, moving = 0, unreadable = 0;
  int written() const { return backgrounds + empty + painted; }
  int skipped() const { return warmup + same + moving + unreadable; }
};

// Writes the pictures into a folder of its own inside the output folder,
// and puts them in place only at the end with the list, so that a run that
// fails leaves the output folder as it found it.
class Writer {
public:
  explicit Writer(std::string dir)
      : dir_(std::move(dir)),
        staging_(dir_ + "/.cascade_negatives-" + std::to_string(::getpid()) + ".part") {}
  ~Writer() {
    std::error_code ec;
    std::filesystem::remove_all(staging_, ec);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool open(std::string& error) {
    std::error_code ec;
    std::filesystem::remove_all(staging_, ec);  // left by a killed run of this process id
    if (!std::filesystem::create_directory(staging_, ec)) {
      error = "cannot make the folder " + staging_ + ": " + ec.message();
      return false;
    }
    return true;
  }

  bool write(const std::string& name, const cv::Mat& picture, std::string& error) {
    if (!cv::imencode(".png", picture, bytes_)) {
      error = "cannot encode the picture " + dir_ + "/" + name;
      return false;
    }
    if (!runtime::writeWholeFile(staging_ + "/" + name,
                                 std::string(bytes_.begin(), bytes_.end()), error))
      return false;
    names_.push_back(name);
    return true;
  }

  // Puts the pictures in place and writes `listed` (the lines of the
  // bg.txt there was) with the new names after them. False with a line in
  // `error`, before any picture moves, when one would replace an input.
  bool finish(const std::vector<std::string>& listed,
              const std::vector<runtime::NamedPath>& inputs, std::string& error) {
    for (const std::string& name : names_) {
      error = runtime::outputOverInput({{"the picture", dir_ + "/" + name}}, inputs);
      if (!error.empty())
        return false;
    }
    std::string list;
    for (const std::string& line : listed)
      list += line + "\n";
    for (const std::string& name : names_) {
      std::error_code ec;
      std::filesystem::rename(staging_ + "/" + name, dir_ + "/" + name, ec);
      if (ec) {
        error = "cannot put " + dir_ + "/" + name + " in place: " + ec.message();
        return false;
      }
      if (std::find(listed.begin(), listed.end(), name) == listed.end())
        list += name + "\n";
    }
    return runtime::writeWholeFile(dir_ + "/bg.txt", list, error);
  }

private:
  std::string dir_, staging_;
  std::vector<std::string> names_;
  std::vector<unsigned char> bytes_;  // reused
};

// The lines of an existing bg.txt, which a run adds to and never replaces
// (an annotation folder's bg.txt holds the pictures a person marked as
// having no vehicle). False with a line in `error` when it exists and
// cannot be read.
bool readListed(const std::string& path, std::vector<std::string>& lines, std::string& error) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
    return true;
  std::string text;
  if (!runtime::readRegularFile(path, kLargestList, text, error))
    return false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty())
      lines.push_back(line);
  return true;
}

// Why no picture was written, for the one line of the refusal.
std::string nothingWritten(const NegativesOptions& options, int frames, double fps, int step,
                           int warmup) {
  std::ostringstream why;
  why << "wrote no picture: ";
  if (frames == 0) {
    why << "the video " << options.video << " has no frame";
  } else if (frames <= warmup) {
    why << options.video << " has no frame past the motion detector's warm-up of " << warmup
        << " frames";
  } else {
    // Frames past the warm-up exist, but -every steps over all of them.
    why << "-every " << options.every << " takes one frame in " << step << " and the "
        << frames << " frames of " << options.video
        << " hold none past the motion detector's warm-up of " << warmup
        << " frames; -every " << warmup / fps << " takes frame " << warmup;
  }
  return why.str();
}

} // namespace

void paintOut(cv::Mat& picture, const std::vector<cv::Rect>& boxes, const cv::Mat& background) {
  const cv::Rect whole(0, 0, picture.cols, picture.rows);
  for (const cv::Rect& box : boxes) {
    const cv::Rect grown = (box + cv::Point(-kPaintMargin, -kPaintMargin) +
                            cv::Size(2 * kPaintMargin, 2 * kPaintMargin)) & whole;
    if (!grown.empty())
      background(grown).copyTo(picture(grown));
  }
}

int runNegatives(const NegativesOptions& options, std::ostream& out, std::ostream& err) {
  auto fail = [&](const std::string& line) {
    err << kProgram << ": " << line << std::endl;
    return 1;
  };
  cv::VideoCapture video;
  if (!video::openFile(video, options.video))
    return fail("cannot read the video " + options.video);
  const double fps = video.get(cv::CAP_PROP_FPS);
  // In 64 bits first: -every 1e6 at 60 fps is past an int.
  const int step = static_cast<int>(std::clamp(
      std::llround(options.every * (fps > 0 ? fps : 25)), 1LL,
      static_cast<long long>(std::numeric_limits<int>::max())));
  std::vector<runtime::NamedPath> inputs = {{"the video", options.video},
                                            {"the mask", options.mask}};
  const cv::Size size(static_cast<int>(video.get(cv::CAP_PROP_FRAME_WIDTH)),
                      static_cast<int>(video.get(cv::CAP_PROP_FRAME_HEIGHT)));
  std::string error;
  cv::Mat mask;
  if (!options.mask.empty()) {
    mask = detection::readMask(options.mask, error);
    if (mask.empty())
      return fail(error);
    const std::string problem = detection::maskSizeProblem(mask, options.mask, size);
    if (!problem.empty())
      return fail(problem);
  }
  // The annotated frames to paint, by the frame at which to paint them;
  // pictures that are no video frame are painted with the last background.
  std::map<int, std::vector<AnnotatedPicture>> toPaint;
  std::vector<AnnotatedPicture> atEnd;
  const detection::MotionSettings settings;
  if (!options.annotations.empty()) {
    AnnotationList list;
    const std::string info = options.annotations + "/info.txt";
    if (!readAnnotationList(info, list, error))
      return fail(error);
    inputs.push_back({"the annotation list", info});
    // A line left out would leave its vehicles in the background pictures.
    if (!list.problems.empty())
      return fail(list.problems.front());
    for (const AnnotatedPicture& p : list.pictures)
      inputs.push_back({"an annotated picture", p.path});
    for (AnnotatedPicture& p : list.pictures) {
      const int frame = frameOf(p.path);
      if (frame < 0)
        atEnd.push_back(std::move(p));
      else
        toPaint[std::max(frame, settings.warmup)].push_back(std::move(p));
    }
  }
  const std::string listPath = options.out + "/bg.txt";
  if (const std::string over = runtime::outputOverInput({{"-out's bg.txt", listPath}}, inputs);
      !over.empty())
    return fail(over);
  std::vector<std::string> listed;
  if (!readListed(listPath, listed, error))
    return fail(error);
  std::error_code ec;
  const bool made = !std::filesystem::exists(options.out, ec);
  std::filesystem::create_directories(options.out, ec);
  if (ec || !std::filesystem::is_directory(options.out, ec))
    return fail("cannot make the folder " + options.out);
  // A folder this run made goes again when the run fails (the writer has
  // removed its own pictures by then: it is declared later).
  struct MadeFolder {
    std::string path;
    bool keep = false;
    ~MadeFolder() {
      std::error_code unused;
      if (!keep && !path.empty())
        std::filesystem::remove(path, unused);
    }
  } madeFolder{made ? options.out : std::string()};

  detection::MotionDetector motion(settings, mask);
  std::vector<detection::Detection> found;
  Writer writer(options.out);
  if (!writer.open(error))
    return fail(error);
  Tally tally;
  cv::Mat frame, background, last, difference, painted;
  auto paint = [&](const AnnotatedPicture& p) {
    const cv::Mat picture = cv::imread(p.path, cv::IMREAD_COLOR);
    if (picture.empty() || picture.size() != background.size()) {
      ++tally.unreadable;
      err << kProgram << ": skipped " << p.path << ": "
          << (picture.empty() ? "cannot read it" : "not the video's size") << std::endl;
      return true;
    }
    picture.copyTo(painted);
    paintOut(painted, p.boxes, background);
    const int f = frameOf(p.path);
    const std::string name = f >= 0 ? frameName("painted", f)
                                    : "painted-" + std::filesystem::path(p.path).stem().string() +
                                          ".png";
    if (!writer.write(name, painted, error))
      return false;
    ++tally.painted;
    return true;
  };
  int frames = 0;
  for (int f = 0; video.read(frame) && !frame.empty(); f = ++frames) {
    try {
      motion.detect(frame, found);
    } catch (const std::exception& e) {
      return fail(options.video + ": " + e.what());
    }
    const auto due = toPaint.find(f);
    if (f % step == 0 || due != toPaint.end())
      motion.backgroundImage(background);
    if (due != toPaint.end()) {
      for (const AnnotatedPicture& p : due->second)
        if (!paint(p))
          return fail(error);
      toPaint.erase(due);
    }
    if (f % step != 0)
      continue;
    if (f < settings.warmup) {
      ++tally.warmup;
      continue;
    }
    bool same = false;
    if (!last.empty()) {
      cv::absdiff(background, last, difference);
      const cv::Scalar m = cv::mean(difference);
      same = (m[0] + m[1] + m[2]) / 3 < kSameBackground;
    }
    if (same) {
      ++tally.same;
    } else {
      if (!writer.write(frameName("background", f), background, error))
        return fail(error);
      background.copyTo(last);
      ++tally.backgrounds;
    }
    if (!found.empty()) {
      ++tally.moving;
    } else {
      if (!writer.write(frameName("empty", f), frame, error))
        return fail(error);
      ++tally.empty;
    }
  }
  // Frames past the video's end, and pictures of other names: the last
  // background there is.
  for (const auto& [f, pictures] : toPaint)
    atEnd.insert(atEnd.end(), pictures.begin(), pictures.end());
  if (!atEnd.empty()) {
    motion.backgroundImage(background);
    for (const AnnotatedPicture& p : atEnd)
      if (background.empty() || !paint(p))
        return fail(background.empty() ? "the video " + options.video + " has no frame" : error);
  }
  if (tally.written() == 0)
    return fail(nothingWritten(options, frames, fps > 0 ? fps : 25, step, settings.warmup));
  if (!writer.finish(listed, inputs, error))
    return fail(error);
  madeFolder.keep = true;
  std::ostringstream line;
  line << "wrote " << tally.written() << " pictures to " << options.out << " ("
       << tally.backgrounds << " backgrounds, " << tally.empty << " empty frames, "
       << tally.painted << " annotated frames painted); skipped " << tally.skipped();
  if (tally.skipped() > 0) {
    line << ":";
    const char* sep = " ";
    auto reason = [&](int n, const char* why) {
      if (n > 0) {
        line << sep << n << " " << why;
        sep = ", ";
      }
    };
    reason(tally.warmup, "in the warm-up");
    reason(tally.same, "backgrounds like the one before");
    reason(tally.moving, "frames with motion");
    reason(tally.unreadable, "unreadable annotated pictures");
  }
  out << line.str() << std::endl;
  return 0;
}

} // namespace training
