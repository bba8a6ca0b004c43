#include "quiet.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <fcntl.h>
#include <unistd.h>

namespace runtime {

void silenceLibraryLogs() {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  // With this variable set, OpenCV's FFmpeg back end hands FFmpeg's messages
  // to OpenCV's log (silent now) instead of letting FFmpeg print its errors
  // ("moov atom not found", "overread", scaler warnings) itself.
  ::setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 1);
}

namespace {

// Standard error is the process's: the first silencer living sends it to
// /dev/null and the last one to end brings it back, in whatever order
// silencers on different threads come and go.
std::mutex quietLock;
int quietCount = 0;
int savedStandardError = -1;

} // namespace

QuietStandardError::QuietStandardError() {
  const std::lock_guard<std::mutex> lock(quietLock);
  if (quietCount++ > 0)
    return;
  std::fflush(stderr);
  savedStandardError = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (savedStandardError >= 0 && null >= 0)
    ::dup2(null, STDERR_FILENO);
  if (null >= 0)
    ::close(null);
}

QuietStandardError::~QuietStandardError() {
  const std::lock_guard<std::mutex> lock(quietLock);
  if (--quietCount > 0)
    return;
  std::fflush(stderr);
  if (savedStandardError >= 0) {
    ::dup2(savedStandardError, STDERR_FILENO);
    ::close(savedStandardError);
    savedStandardError = -1;
  }
}

cv::Mat readPicture(const std::string& path, int flags) {
  try {
    const QuietStandardError quiet;
    return cv::imread(path, flags);
  } catch (const cv::Exception&) {
    return cv::Mat();
  }
}

} // namespace runtime
