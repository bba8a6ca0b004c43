// Picture work of corner_pick: reading the picture, finding its strongest
// Shi-Tomasi corners and marking them with discs of random colours.
#ifndef QUILLMOR_CORNERS_CORNER_MARKS_H
#define QUILLMOR_CORNERS_CORNER_MARKS_H

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace corners {

// The picture in the file at `path` as 3-channel colour, whatever the file
// holds, and as stored: an EXIF orientation tag does not turn it. Empty when
// the file cannot be read as a picture. Never throws and writes nothing.
cv::Mat readColourPicture(const std::string& path);

// Bytes per picture pixel that a corner search and its marking take at
// their peak: the colour picture and its marked copy, the grey picture, the
// floating-point derivatives, covariances and eigenvalues of the search and
// its dilated copy.
constexpr std::uint64_t kSearchBytesPerPixel = 32;

// Bytes of memory the program can still take: the machine's available
// memory (MemAvailable), or less when an address-space limit (ulimit -v)
// leaves less. 0 when neither can be read.
std::uint64_t availableMemory();

// True when the corner search of a picture of size `picture` fits in
// `available` bytes (kSearchBytesPerPixel per pixel); an unknown amount (0)
// is taken to fit.
bool searchFits(cv::Size picture, std::uint64_t available);

// The corner count asked for at slider position `position`: at least one.
int cornerLimit(int position);

// Up to `limit` (>= 1) strongest corners of the one-channel `grey`, strongest
// first: minimum-eigenvalue measure over 3 x 3 blocks, corners weaker than
// 1 % of the strongest dropped, none closer than 10 pixels to a stronger one.
std::vector<cv::Point2f> findCorners(const cv::Mat& grey, int limit);

// `marked` = a copy of `picture` with a filled disc of radius 4 at each corner
// (rounded to whole pixels), in corner order. Each disc's colour takes three
// draws from `rng`, uniform 0 to 254: red, then green, then blue.
void markCorners(const cv::Mat& picture, const std::vector<cv::Point2f>& corners, cv::RNG& rng,
                 cv::Mat& marked);

} // namespace corners

#endif // QUILLMOR_CORNERS_CORNER_MARKS_H
