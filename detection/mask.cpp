/*
 * Turns a picture file into an 8-bit mask and drops detections whose box centre falls on its black
 * part or outside it. Two wrappers run an inner detector and then filter its results. One uses a
 * fixed mask; the other reads a MovingMask at each picture, which set() may replace from another
 * thread under its lock. The factories build a fresh inner detector on each call, capturing the
 * mask by value or sharing the MovingMask pointer.
 */
#include "mask.h"

#include "quiet.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace detection {
namespace {

// Reports what the inner detector finds, minus what the fixed mask rejects; it is sequential
// exactly when the inner detector is.
class MaskedDetector : public Detector {
public:
  MaskedDetector(std::unique_ptr<Detector> inner, cv::Mat mask)
      : inner_(std::move(inner)), mask_(std::move(mask)) {}

  void detect(const cv::Mat& picture, std::vector<Detection>& found) override {
    inner_->detect(picture, found);
    applyMask(mask_, found);
  }
  bool sequential() const override { return inner_->sequential(); }

private:
  std::unique_ptr<Detector> inner_;
  cv::Mat mask_;
};

class MovingMaskDetector : public Detector {
public:
  MovingMaskDetector(std::unique_ptr<Detector> inner, std::shared_ptr<const MovingMask> mask)
      : inner_(std::move(inner)), mask_(std::move(mask)) {}

  void detect(const cv::Mat& picture, std::vector<Detection>& found) override {
    inner_->detect(picture, found);
    // The mask is read once per picture, so a set() during detection takes effect from the next
    // picture; while it is empty, every detection passes.
    if (const cv::Mat now = mask_->get(); !now.empty())
      applyMask(now, found);
  }
  bool sequential() const override { return inner_->sequential(); }

private:
  std::unique_ptr<Detector> inner_;
  std::shared_ptr<const MovingMask> mask_;
};

std::string sizeText(cv::Size size) {
  return std::to_string(size.width) + " x " + std::to_string(size.height);
}

} // namespace

cv::Mat readMask(const std::string& path, std::string& error) {
  // Checked first so that errno still names the reason the file cannot be read.
  if (::access(path.c_str(), R_OK) != 0) {
    error = "cannot read the mask \"" + path + "\": " + std::strerror(errno);
    return {};
  }
  // The decoder would wait on a pipe for ever, or read a device without end.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "cannot read the mask \"" + path + "\": it is not a regular file";
    return {};
  }
  // Colour and depth as stored, but no alpha: black is black however
  // transparent.
  const cv::Mat picture = runtime::readPicture(path, cv::IMREAD_ANYCOLOR | cv::IMREAD_ANYDEPTH);
  if (picture.empty()) {
    error = "cannot read the mask \"" + path + "\": not a picture that can be read";
    return {};
  }
  // The brightest channel of each pixel: 0 only where every channel is.
  cv::Mat brightest;
  if (picture.channels() == 1) {
    brightest = picture;
  } else {
    // Each pixel becomes one row of its channels, and the row maxima are reshaped back: a 640 x
    // 480 BGR picture becomes 307200 x 3, then 307200 x 1, then 480 x 640.
    cv::Mat rows = picture.reshape(1, static_cast<int>(picture.total()));
    cv::reduce(rows, brightest, 1, cv::REDUCE_MAX);
    brightest = brightest.reshape(1, picture.rows);
  }
  cv::Mat mask;
  // CMP_NE writes 255 where true and 0 elsewhere, so the mask is 8-bit even when a 16-bit picture
  // was read.
  cv::compare(brightest, 0, mask, cv::CMP_NE);
  return mask;
}

std::string maskSizeProblem(const cv::Mat& mask, const std::string& path, cv::Size frame) {
  if (mask.size() == frame)
    return {};
  return "the mask \"" + path + "\" is " + sizeText(mask.size()) + " but the video is " +
         sizeText(frame);
}

void applyMask(const cv::Mat& mask, std::vector<Detection>& found) {
  found.erase(std::remove_if(found.begin(), found.end(),
                             [&](const Detection& d) {
                               // Integer halving: a box at x 10 with width 5 has its centre at x
                               // 12.
                               const int x = d.box.x + d.box.width / 2;
                               const int y = d.box.y + d.box.height / 2;
                               // The bounds tests come before at<uchar>(), which expects a
                               // one-channel 8-bit mask like readMask()'s.
                               return x < 0 || y < 0 || x >= mask.cols || y >= mask.rows ||
                                      mask.at<uchar>(y, x) == 0;
                             }),
              found.end());
}

void MovingMask::set(cv::Mat mask) {
  const std::lock_guard<std::mutex> hold(lock_);
  mask_ = std::move(mask);
}

cv::Mat MovingMask::get() const {
  // A copy of the header: the picture itself is never written once set.
  const std::lock_guard<std::mutex> hold(lock_);
  return mask_;
}

DetectorFactory movingMaskFactory(DetectorFactory inner, std::shared_ptr<const MovingMask> mask) {
  return [inner = std::move(inner), mask = std::move(mask)]() -> std::unique_ptr<Detector> {
    return std::make_unique<MovingMaskDetector>(inner(), mask);
  };
}

DetectorFactory maskedFactory(DetectorFactory inner, cv::Mat mask) {
  return [inner = std::move(inner), mask = std::move(mask)]() -> std::unique_ptr<Detector> {
    return std::make_unique<MaskedDetector>(inner(), mask);
  };
}

} // namespace detection
