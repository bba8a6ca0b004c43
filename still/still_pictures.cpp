#include "still_pictures.h"

#include "quiet.h"
#include "window_wait.h"

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>

namespace still {

cv::Mat loadPicture(const std::string& path) {
  try {
    // The JPEG and PNG decoders print their own complaints about a damaged
    // file ("Premature end of JPEG file", "libpng error"); the viewer says
    // what it has to say itself.
    const runtime::QuietStandardError quiet;
    return cv::imread(path, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    // A decoder that gives up on a damaged file must not end the viewer; it
    // reports the file as not loadable instead.
    return cv::Mat();
  }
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
