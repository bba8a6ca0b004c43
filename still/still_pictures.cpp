#include "still_pictures.h"

#include "quiet.h"
#include "window_wait.h"

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>

namespace still {

cv::Mat loadPicture(const std::string& path) {
  // A damaged file is not loadable: the viewer says so itself, without the
  // decoders' own complaints ("Premature end of JPEG file", "libpng error").
  return runtime::readPicture(path, cv::IMREAD_UNCHANGED);
}

cv::Mat makeCanvas() {
  return cv::Mat(500, 1000, CV_8UC3, cv::Scalar(0, 0, 100));
}

void showUntilKey(const std::string& window, const cv::Mat& picture) {
  cv::namedWindow(window, cv::WINDOW_AUTOSIZE);
  cv::imshow(window, picture);
  // A key ends the showing, and so does closing the window.
  runtime::waitKeyOrClose({window}, 0);
  cv::destroyWindow(window);
}

} // namespace still
