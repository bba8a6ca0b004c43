#include "corner_marks.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace corners {

namespace {

// Sends standard error to /dev/null while it lives: the image decoders print
// their own diagnostics for a broken file, which the caller reports itself.
class QuietStandardError {
public:
  QuietStandardError() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0)
      ::dup2(null, STDERR_FILENO);
    if (null >= 0)
      ::close(null);
  }
  ~QuietStandardError() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
  }
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;

private:
  int saved_ = -1;
};

} // namespace

cv::Mat readColourPicture(const std::string& path) {
  // The library logs a warning of its own for a file it cannot open.
  namespace logging = cv::utils::logging;
  const logging::LogLevel level = logging::setLogLevel(logging::LOG_LEVEL_SILENT);
  cv::Mat picture;
  try {
    const QuietStandardError quiet;
    picture = cv::imread(path, cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    picture.release();
  }
  logging::setLogLevel(level);
  return picture;
}

int cornerLimit(int position) { return std::max(position, 1); }

std::vector<cv::Point2f> findCorners(const cv::Mat& grey, int limit) {
  std::vector<cv::Point2f> corners;
  cv::goodFeaturesToTrack(grey, corners, limit, 0.01, 10.0, cv::noArray(), 3, false, 0.04);
  return corners;
}

void markCorners(const cv::Mat& picture, const std::vector<cv::Point2f>& corners, cv::RNG& rng,
                 cv::Mat& marked) {
  picture.copyTo(marked);
  for (const cv::Point2f& corner : corners) {
    // Separate statements fix the order of the draws: red, green, blue.
    const int red = rng.uniform(0, 255);
    const int green = rng.uniform(0, 255);
    const int blue = rng.uniform(0, 255);
    cv::circle(marked, corner, 4, cv::Scalar(blue, green, red), cv::FILLED, cv::LINE_8);
  }
}

} // namespace corners
