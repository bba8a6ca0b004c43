#include "feature_flow.h"

#include "keys.h"
#include "video_io.h"
#include "window_wait.h"

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace flow {
namespace {

// Corner search and flow settings, the same for both programs.
constexpr double kQualityLevel = 0.01;
constexpr double kMinDistance = 0.01; // below a pixel: no corner is dropped as too near
constexpr int kBlockSize = 3;
constexpr double kHarrisK = 0.04;     // unused while the Harris measure is off
const cv::Size kFlowWindow(3, 3);
constexpr int kFlowLevel = 5;

const cv::Scalar kRed(0, 0, 255, 0);
constexpr double kHeadStroke = 9.0;

// Writes a fixed message, exactly its characters, to standard error.
template <std::size_t N>
void writeMessage(const char (&text)[N]) {
  std::fwrite(text, 1, N - 1, stderr);
}

[[noreturn]] void outOfMemory() {
  writeMessage("Error: Couldn't allocate image.  Out of memory?\n");
  std::exit(-1);
}

// Runs `work`; running out of memory inside it (the library's no-memory
// error or a failed allocation) ends the process with the out-of-memory
// message and status 255. Other library errors pass on.
template <typename Work>
void orOutOfMemory(Work&& work) {
  bool outOfMemoryHit = false;
  try {
    work();
  } catch (const cv::Exception& error) {
    if (error.code != cv::Error::StsNoMem)
      throw;
    outOfMemoryHit = true;
  } catch (const std::bad_alloc&) {
    outOfMemoryHit = true;
  }
  if (outOfMemoryHit)
    outOfMemory();
}

// Makes `image` at `size` unless it exists already. Running out of memory
// ends the process with the out-of-memory message and status 255.
void allocateOnDemand(cv::Mat& image, cv::Size size, int type) {
  if (!image.empty())
    return;
  orOutOfMemory([&] { image.create(size, type); });
}

double square(int a) { return a * a; }

int truncated(double value) { return static_cast<int>(value); }

// The grey, flipped copy of a colour frame, into a buffer made once.
void takeGrey(cv::Mat& grey, const cv::Mat& frame, cv::Size size) {
  allocateOnDemand(grey, size, CV_8UC1);
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  cv::flip(grey, grey, 0);
}

} // namespace

void takeFirstFrame(FlowBuffers& buffers, const cv::Mat& frame, cv::Size size) {
  takeGrey(buffers.frame1_1C, frame, size);
  allocateOnDemand(buffers.frame1, size, CV_8UC3);
  cv::flip(frame, buffers.frame1, 0);
}

void takeSecondFrame(FlowBuffers& buffers, const cv::Mat& frame, cv::Size size) {
  takeGrey(buffers.frame2_1C, frame, size);
}

int trackFramePair(FlowBuffers& buffers, int capacity) {
  buffers.features1.clear();
  buffers.features2.clear();
  buffers.found.clear();
  buffers.errors.clear();
  // OpenCV takes a greatest count of 0 as "no limit", so 0 must not reach it.
  if (capacity <= 0)
    return 0;
  // The corner search and the pyramids allocate inside the library, so
  // running out of memory there ends the program as for the pictures.
  orOutOfMemory([&] {
    cv::goodFeaturesToTrack(buffers.frame1_1C, buffers.features1, capacity, kQualityLevel,
                            kMinDistance, cv::noArray(), kBlockSize, false, kHarrisK);
  });
  // The flow refuses an empty list of points.
  if (buffers.features1.empty())
    return 0;
  orOutOfMemory([&] {
    // The pyramids are rebuilt for every pair, into the memory of the last one.
    cv::buildOpticalFlowPyramid(buffers.frame1_1C, buffers.pyramid1, kFlowWindow, kFlowLevel,
                                false);
    cv::buildOpticalFlowPyramid(buffers.frame2_1C, buffers.pyramid2, kFlowWindow, kFlowLevel,
                                false);
    cv::calcOpticalFlowPyrLK(
        buffers.pyramid1, buffers.pyramid2, buffers.features1, buffers.features2, buffers.found,
        buffers.errors, kFlowWindow, kFlowLevel,
        cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 20, 0.3f), 0);
  });
  return drawFlowArrows(buffers.frame1, buffers.features1, buffers.features2, buffers.found);
}

int drawFlowArrows(cv::Mat& picture, const std::vector<cv::Point2f>& features1,
                   const std::vector<cv::Point2f>& features2,
                   const std::vector<unsigned char>& found) {
  int drawn = 0;
  for (std::size_t i = 0; i < features1.size(); ++i) {
    if (!found[i])
      continue;
    const cv::Point p(truncated(features1[i].x), truncated(features1[i].y));
    const cv::Point q(truncated(features2[i].x), truncated(features2[i].y));
    drawFlowArrow(picture, p, q);
    ++drawn;
  }
  return drawn;
}

void drawFlowArrow(cv::Mat& picture, cv::Point p, cv::Point q) {
  // The angle points back from the second position to the first, so the
  // tip lies at -3 times the length and the head strokes lean back from it.
  // The tip goes through the angle in floating point, not as p + 3(q - p):
  // a result just below a whole number truncates one pixel lower.
  const double angle = std::atan2(static_cast<double>(p.y - q.y), static_cast<double>(p.x - q.x));
  const double length = std::sqrt(square(p.y - q.y) + square(p.x - q.x));
  q.x = truncated(p.x + (length * -3.0) * std::cos(angle));
  q.y = truncated(p.y + (length * -3.0) * std::sin(angle));
  cv::line(picture, p, q, kRed, 1, cv::LINE_AA, 0);
  p.x = truncated(q.x + kHeadStroke * std::cos(angle + pi / 4));
  p.y = truncated(q.y + kHeadStroke * std::sin(angle + pi / 4));
  cv::line(picture, p, q, kRed, 1, cv::LINE_AA, 0);
  p.x = truncated(q.x + kHeadStroke * std::cos(angle - pi / 4));
  p.y = truncated(q.y + kHeadStroke * std::sin(angle - pi / 4));
  cv::line(picture, p, q, kRed, 1, cv::LINE_AA, 0);
}

bool openFlowVideo(const std::string& path, FlowVideo& video) {
  if (!video::openFile(video.capture, path)) {
    writeMessage("Error: Can't open video.\n");
    return false;
  }
  const int height = truncated(video.capture.get(cv::CAP_PROP_FRAME_HEIGHT));
  const int width = truncated(video.capture.get(cv::CAP_PROP_FRAME_WIDTH));
  video.size = cv::Size(width, height);
  video.frameCount = video::probeFrameCount(video.capture);
  return true;
}

int nextPosition(int position, int key, int frameCount) {
  position += (key == 98 || key == 66) ? -1 : 1;
  if (position < 0)
    position = 0;
  if (position >= frameCount - 1)
    position = frameCount - 2;
  return position;
}

namespace {

// Waits for a key press that counts, passing over lone modifier and lock
// keys; kWindowClosed when the window was closed instead.
int waitForStepKey(const std::string& window) {
  int key;
  do {
    key = runtime::waitKeyOrClose({window}, 0);
  } while (runtime::isModifierKey(key));
  return key;
}

} // namespace

void runFlowLoop(FlowVideo& video, const std::string& window,
                 const std::function<int()>& capacity) {
  FlowBuffers buffers;
  cv::Mat frame;
  // A video of fewer than two frames has no pair to show; stepping would
  // clamp its position below zero.
  int position = 0;
  while (video.frameCount >= 2) {
    if (!video::seekFrame(video.capture, position) || !video::readFrame(video.capture, frame))
      break;
    takeFirstFrame(buffers, frame, video.size);
    if (!video::readFrame(video.capture, frame))
      break;
    takeSecondFrame(buffers, frame, video.size);
    trackFramePair(buffers, capacity());
    cv::imshow(window, buffers.frame1);
    const int key = waitForStepKey(window);
    // A closed window ends the stepping as the end of the video does.
    if (key == runtime::kWindowClosed)
      break;
    position = nextPosition(position, key, video.frameCount);
  }
  writeMessage("Error: Hmm. The end came sooner than we thought.\n");
}

} // namespace flow
