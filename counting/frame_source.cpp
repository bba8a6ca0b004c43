/*
 * Wraps a video file as a FrameSource. open() reads the first frame up front, so a file with no
 * frames fails at once, and holds that frame for the first read(). Each later read() pulls one
 * frame, counts it and times it through timeOfLastRead(). endNote() compares the frames read with
 * the declared count once reading stops.
 */
#include "frame_source.h"

#include "video_io.h"

#include <cmath>

namespace counting {

std::unique_ptr<VideoFileSource> VideoFileSource::open(const std::string& path,
                                                       std::string& error) {
  std::unique_ptr<VideoFileSource> source(new VideoFileSource());
  if (!video::openFile(source->capture_, path)) {
    error = "the video \"" + path + "\" could not be opened (missing, unreadable or not a video)";
    return nullptr;
  }
  if (!video::readFrame(source->capture_, source->first_)) {
    error = "the video \"" + path + "\" has no frame to read";
    return nullptr;
  }
  source->framesRead_ = 1;
  source->firstTime_ = source->timeOfLastRead();
  SourceInfo& info = source->info_;
  info.name = path;
  info.size = source->first_.size();
  double fps = 0, count = 0;
  try {
    fps = source->capture_.get(cv::CAP_PROP_FPS);
    count = source->capture_.get(cv::CAP_PROP_FRAME_COUNT);
  } catch (const cv::Exception&) {
    // left unknown
  }
  // A rate that is not finite, or not between 0 and 1000, is stored as 0 (unknown), so the timing
  // fallback below skips it.
  info.fps = std::isfinite(fps) && fps > 0 && fps < 1000 ? fps : 0;
  info.frameCount = std::isfinite(count) && count > 0 && count < 9e18 ? static_cast<long long>(count) : 0;
  return source;
}

double VideoFileSource::timeOfLastRead() {
  double ms = -1;
  try {
    ms = capture_.get(cv::CAP_PROP_POS_MSEC);
  } catch (const cv::Exception&) {
  }
  double t;
  // The file's own timestamp comes first, then the declared rate, then a fixed 0.04 s step past
  // the last time. At 25 declared fps with no timestamp, the third frame gets (3 - 1) / 25 = 0.08
  // s.
  if (std::isfinite(ms) && ms >= 0)
    t = ms / 1000.0;
  else if (info_.fps > 0)
    t = static_cast<double>(framesRead_ - 1) / info_.fps;  // no timestamp: the declared rate
  else
    t = lastTime_ + 0.04;
  lastTime_ = t;
  return t;
}

bool VideoFileSource::read(cv::Mat& frame, double& time_s) {
  if (!firstTaken_) {
    firstTaken_ = true;
    // The held first frame is copied out and then released, so its buffer is freed after its
    // single use.
    first_.copyTo(frame);
    first_.release();
    time_s = firstTime_;
    return true;
  }
  if (!video::readFrame(capture_, frame))
    return false;
  ++framesRead_;
  time_s = timeOfLastRead();
  return true;
}

std::string VideoFileSource::endNote() const {
  if (info_.frameCount > 0 && framesRead_ < info_.frameCount)
    return "the video \"" + info_.name + "\" breaks off after frame " +
           std::to_string(framesRead_) + " of the " + std::to_string(info_.frameCount) +
           " it declares; counted up to there";
  return {};
}

} // namespace counting
