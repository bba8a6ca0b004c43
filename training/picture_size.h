// A picture's size from its file's header alone, without decoding it, so
// that a long list of background pictures can be checked at once and each
// picture decoded only when the search comes to it.
#ifndef QUILLMOR_TRAINING_PICTURE_SIZE_H
#define QUILLMOR_TRAINING_PICTURE_SIZE_H

#include <opencv2/core.hpp>

#include <string>

namespace training {

// The width and height a JPEG's frame header or a PNG's IHDR chunk gives,
// as stored (before any orientation tag). An empty size for any other
// format, a header this reader does not follow, or a file it cannot read:
// the caller then decodes the picture to learn more.
cv::Size headerSize(const std::string& path);

} // namespace training

#endif // QUILLMOR_TRAINING_PICTURE_SIZE_H
