#include "negatives.h"

#include "annotations.h"
#include "mask.h"
#include "motion_detector.h"
#include "whole_file.h"

#include "video_io.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>

namespace training {
namespace {

const char* const kProgram = "cascade_negatives";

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

class Writer {
public:
  explicit Writer(std::string dir) : dir_(std::move(dir)) {}

  bool write(const std::string& name, const cv::Mat& picture, std::string& error) {
    if (!cv::imencode(".png", picture, bytes_)) {
      error = "cannot encode the picture " + dir_ + "/" + name;
      return false;
    }
    if (!runtime::writeWholeFile(dir_ + "/" + name, std::string(bytes_.begin(), bytes_.end()),
                                 error))
      return false;
    list_ += name + "\n";
    return true;
  }

  bool finish(std::string& error) { return runtime::writeWholeFile(dir_ + "/bg.txt", list_, error); }

private:
  std::string dir_, list_;
  std::vector<unsigned char> bytes_;  // reused
};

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
  const int step = std::max(1, static_cast<int>(std::lround(options.every * (fps > 0 ? fps : 25))));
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
    if (!readAnnotationList(options.annotations + "/info.txt", list, error))
      return fail(error);
    for (AnnotatedPicture& p : list.pictures) {
      const int frame = frameOf(p.path);
      if (frame < 0)
        atEnd.push_back(std::move(p));
      else
        toPaint[std::max(frame, settings.warmup)].push_back(std::move(p));
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(options.out, ec);
  if (ec || !std::filesystem::is_directory(options.out, ec))
    return fail("cannot make the folder " + options.out);

  detection::MotionDetector motion(settings, mask);
  std::vector<detection::Detection> found;
  Writer writer(options.out);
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
  for (int f = 0; video.read(frame) && !frame.empty(); ++f) {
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
    return fail("wrote no picture: " + options.video + " has no frame past the motion "
                "detector's warm-up of " + std::to_string(settings.warmup) + " frames");
  if (!writer.finish(error))
    return fail(error);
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
