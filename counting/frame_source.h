// Where the counter's frames come from. The run loop reads frames through
// FrameSource only, so files, cameras and streams plug in alike.
#ifndef QUILLMOR_COUNTING_FRAME_SOURCE_H
#define QUILLMOR_COUNTING_FRAME_SOURCE_H

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <memory>
#include <string>

namespace counting {

struct SourceInfo {
  std::string name;    // as the user gave it
  cv::Size size;       // frame size, pixels
  double fps = 0;      // frames per second the source declares; 0 when unknown
  long long frameCount = 0;  // frames the source declares; 0 when unknown or endless
};

class FrameSource {
public:
  virtual ~FrameSource() = default;
  virtual const SourceInfo& info() const = 0;
  // Reads the next frame into `frame` (its memory reused while the size
  // stays the same) and its time in seconds. False when no frame comes; no
  // exception escapes.
  virtual bool read(cv::Mat& frame, double& time_s) = 0;
  // After read() gave false: a line saying why the source ended early, or
  // empty when it simply came to its end.
  virtual std::string endNote() const { return {}; }
  // After read() gave true: whether the source was interrupted before this
  // frame for longer than any vehicle may be followed, so that no track
  // carries on across the break. Files are never interrupted.
  virtual bool followsBreak() const { return false; }
};

// A video file, read with the suite's video I/O. Frame times are the
// file's own timestamps.
class VideoFileSource : public FrameSource {
public:
  // Opens `path` and reads its first frame (which read() then gives first).
  // Null with a line in `error` that names the file when it cannot be
  // opened or holds no frame.
  static std::unique_ptr<VideoFileSource> open(const std::string& path, std::string& error);

  const SourceInfo& info() const override { return info_; }
  bool read(cv::Mat& frame, double& time_s) override;
  // Says so when the file gave fewer frames than it declares.
  std::string endNote() const override;

private:
  VideoFileSource() = default;
  double timeOfLastRead();

  SourceInfo info_;
  cv::VideoCapture capture_;
  cv::Mat first_;
  double firstTime_ = 0;
  bool firstTaken_ = false;
  long long framesRead_ = 0;
  double lastTime_ = -1;
};

} // namespace counting

#endif // QUILLMOR_COUNTING_FRAME_SOURCE_H
