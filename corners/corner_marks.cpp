#include "corner_marks.h"

#include "quiet.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sys/resource.h>
#include <unistd.h>

namespace corners {

cv::Mat readColourPicture(const std::string& path) {
  // As stored: a photograph's orientation tag does not turn it.
  return runtime::readPicture(path, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
}

std::uint64_t availableMemory() {
  std::uint64_t available = 0;
  std::ifstream meminfo("/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);) {
    if (line.rfind("MemAvailable:", 0) == 0) {
      available = std::strtoull(line.c_str() + 13, nullptr, 10) * 1024;  // given in kB
      break;
    }
  }
  // A limit on the address space (ulimit -v) makes allocations fail before
  // the machine's memory runs out.
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    std::uint64_t used = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> used;
    used *= static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t headroom = limit.rlim_cur > used ? limit.rlim_cur - used : 1;
    if (available == 0 || headroom < available)
      available = headroom;
  }
  return available;
}

bool searchFits(cv::Size picture, std::uint64_t available) {
  if (available == 0)
    return true;
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(picture.width) * static_cast<std::uint64_t>(picture.height);
  return pixels <= available / kSearchBytesPerPixel;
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
