#include "window_wait.h"

#include <opencv2/highgui.hpp>

#include <algorithm>

namespace runtime {
namespace {

// Short enough that a closed window ends the program without a noticeable
// delay, long enough that the polling costs nothing.
constexpr int kSliceMs = 50;

} // namespace

bool windowClosed(const std::string& name) {
  try {
    return cv::getWindowProperty(name, cv::WND_PROP_VISIBLE) < 1.0;
  } catch (const cv::Exception&) {
    // With its last window gone the GUI back end refuses every question.
    return true;
  }
}

int waitKeyOrClose(const std::vector<std::string>& windows, int delayMs) {
  const bool forever = delayMs <= 0;
  int left = delayMs;
  for (;;) {
    const int slice = forever ? kSliceMs : std::min(left, kSliceMs);
    const int key = cv::waitKeyEx(slice);
    if (key != -1)
      return key;
    for (const std::string& window : windows)
      if (windowClosed(window))
        return kWindowClosed;
    if (!forever) {
      left -= slice;
      if (left <= 0)
        return -1;
    }
  }
}

} // namespace runtime
