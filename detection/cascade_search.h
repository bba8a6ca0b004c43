// The cascade search that every program finding vehicles shares: loading a
// cascade classifier, sizing the picture searched, and the search itself.
#ifndef QUILLMOR_DETECTION_CASCADE_SEARCH_H
#define QUILLMOR_DETECTION_CASCADE_SEARCH_H

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include <optional>
#include <string>
#include <vector>

namespace detection {

// Largest side of a working picture that the search takes.
constexpr int kMaxWorkingSide = 32767;

// Largest working picture, in pixels, that the search takes. The cascade
// search takes some 52 to 65 bytes per working pixel (its integral images
// and scaled copies), so this bound keeps it within about 6.5 GB; beyond it
// the library fails inside its integral image or its allocator.
constexpr long long kMaxWorkingArea = 100'000'000;

// The working picture's size: each side of `frame` times `percent` / 100,
// multiplication first, division truncating toward zero (641 at 50 gives
// 320). Empty when a side would be below 1 or above kMaxWorkingSide, or the
// area above kMaxWorkingArea.
std::optional<cv::Size> workingSize(cv::Size frame, int percent);

// Loads a cascade classifier file. False when the file is missing, is not a
// cascade, is not well-formed (the library's parse errors are caught), or is
// damaged so that the search would loop for ever or crash (see
// cascade_check.h); `problem`, when given, then says which in a few words,
// for a damaged file starting "damaged: " and naming the stage, tree and
// node at fault.
bool loadCascade(cv::CascadeClassifier& cascade, const std::string& path,
                 std::string* problem = nullptr);

// Intersection over union of two boxes; 0 when either is empty.
double boxOverlap(const cv::Rect2d& a, const cv::Rect2d& b);

// Searches `picture` for vehicles: scale step 1.1, at least one neighbouring
// hit, no flags, no minimum size beyond the cascade's window, the whole
// picture as maximum. `found` is overwritten; its memory is reused. The
// library's errors (out of memory among them) pass to the caller.
void findVehicles(cv::CascadeClassifier& cascade, const cv::Mat& picture,
                  std::vector<cv::Rect>& found);

// The settings of a search that other programs may change.
struct SearchSettings {
  double scaleFactor = 1.1;  // step between search scales, above 1
  int minNeighbors = 1;      // neighbouring hits a detection needs
  cv::Size minSize;          // smallest box searched; empty: the cascade's window
};

// The same search with `settings`; no flags, the whole picture as maximum.
void findVehicles(cv::CascadeClassifier& cascade, const cv::Mat& picture,
                  std::vector<cv::Rect>& found, const SearchSettings& settings);

} // namespace detection

#endif // QUILLMOR_DETECTION_CASCADE_SEARCH_H
