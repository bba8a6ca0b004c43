// The pictures of the still viewers, picture_view (a picture file) and
// canvas_view (a plain canvas), and the one way both show theirs.
#ifndef QUILLMOR_STILL_STILL_PICTURES_H
#define QUILLMOR_STILL_STILL_PICTURES_H

#include <opencv2/core.hpp>

#include <string>

namespace still {

// The picture in the file at `path` exactly as stored: its own channel count
// (an alpha channel stays) and its own sample depth. Empty when the file is
// absent, unreadable or not a picture that the library can decode; never
// throws, and the decoders write nothing.
cv::Mat loadPicture(const std::string& path);

// The canvas of canvas_view: 500 rows by 1000 columns of CV_8UC3, every pixel
// blue 0, green 0, red 100.
cv::Mat makeCanvas();

// Shows `picture` in a new autosized window `window`, waits without limit for
// any key or for the window to be closed, and closes the window again.
void showUntilKey(const std::string& window, const cv::Mat& picture);

} // namespace still

#endif // QUILLMOR_STILL_STILL_PICTURES_H
