/*
 * Holds the search helpers shared by the vehicle-finding code. workingSize bounds a scaled picture
 * before anything is allocated. loadCascade checks the file's first node with cascadeProblem and
 * only then lets the library load the file, reporting through the optional `problem`. boxOverlap
 * gives intersection over union, and findVehicles passes its settings straight to detectMultiScale
 * with the whole picture as the maximum size.
 */
#include "cascade_search.h"

#include "cascade_check.h"

#include <opencv2/imgproc.hpp>

namespace detection {

std::optional<cv::Size> workingSize(cv::Size frame, int percent) {
  // In 64 bits, so that an absurd percentage cannot overflow.
  const long long width = static_cast<long long>(frame.width) * percent / 100;
  // For example, 1920×1080 at 1000 percent gives 19200×10800 = 207,360,000 pixels, above
  // kMaxWorkingArea, so the result is empty.
  const long long height = static_cast<long long>(frame.height) * percent / 100;
  if (width < 1 || height < 1 || width > kMaxWorkingSide || height > kMaxWorkingSide ||
      width * height > kMaxWorkingArea)
    return std::nullopt;
  return cv::Size(static_cast<int>(width), static_cast<int>(height));
}

bool loadCascade(cv::CascadeClassifier& cascade, const std::string& path,
                 std::string* problem) {
  const auto refuse = [&](const std::string& why) {
    if (problem)
      *problem = why;
    return false;
  };
  try {
    // Every tree is checked first: the library loads a damaged one without
    // complaint and then loops for ever or crashes in the search.
    {
      // The storage is closed at the end of this block, before the library opens the same file.
      cv::FileStorage file(path, cv::FileStorage::READ);
      if (!file.isOpened())
        return refuse("missing, unreadable or not a cascade classifier");
      const std::string damage = cascadeProblem(file.getFirstTopLevelNode());
      if (!damage.empty())
        return refuse("damaged: " + damage);
    }
    // A load that reports success but leaves the classifier empty is refused as well.
    if (!cascade.load(path) || cascade.empty())
      return refuse("missing, unreadable or not a cascade classifier");
    return true;
  } catch (const cv::Exception&) {
    return refuse("not a well-formed cascade classifier");  // the parser throws
  }
}

double boxOverlap(const cv::Rect2d& a, const cv::Rect2d& b) {
  const double both = (a & b).area();
  const double either = a.area() + b.area() - both;
  // Two empty boxes give 0 rather than a division by zero. Two 10×10 boxes offset by 5 in x share
  // 50 pixels of 150, giving 1/3.
  return either > 0.0 ? both / either : 0.0;
}

void findVehicles(cv::CascadeClassifier& cascade, const cv::Mat& picture,
                  std::vector<cv::Rect>& found) {
  findVehicles(cascade, picture, found, SearchSettings());
}

void findVehicles(cv::CascadeClassifier& cascade, const cv::Mat& picture,
                  std::vector<cv::Rect>& found, const SearchSettings& settings) {
  cascade.detectMultiScale(picture, found, settings.scaleFactor, settings.minNeighbors, 0,
                           settings.minSize, picture.size());
}

} // namespace detection
