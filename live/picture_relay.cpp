#include "picture_relay.h"

namespace counting {

void PictureRelay::offer(const cv::Mat& picture, long long frame) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !full_ || closed_; });
  if (closed_)
    return;
  picture.copyTo(waiting_);
  frame_ = frame;
  full_ = true;
  changed_.notify_all();
}

void PictureRelay::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

bool PictureRelay::take(cv::Mat& picture, long long& frame) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return full_ || finished_; });
  if (!full_)
    return false;
  cv::swap(picture, waiting_);
  frame = frame_;
  full_ = false;
  changed_.notify_all();
  return true;
}

void PictureRelay::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

} // namespace counting
