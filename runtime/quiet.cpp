#include "quiet.h"

#include <opencv2/core/utils/logger.hpp>

#include <cstdio>
#include <cstdlib>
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

QuietStandardError::QuietStandardError() {
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved_ >= 0 && null >= 0)
    ::dup2(null, STDERR_FILENO);
  if (null >= 0)
    ::close(null);
}

QuietStandardError::~QuietStandardError() {
  std::fflush(stderr);
  if (saved_ >= 0) {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
}

} // namespace runtime
