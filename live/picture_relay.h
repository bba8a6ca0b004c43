// Hands the pictures that a counting run draws, on whatever thread runs its
// ordered stage, to the main thread that owns the window. One picture waits
// at most: while the main thread does not take pictures (the window is
// paused), the run stops at its next picture.
#ifndef QUILLMOR_LIVE_PICTURE_RELAY_H
#define QUILLMOR_LIVE_PICTURE_RELAY_H

#include <opencv2/core.hpp>

#include <condition_variable>
#include <mutex>

namespace counting {

class PictureRelay {
public:
  // Run side: waits until the previous picture was taken, then leaves a
  // copy of `picture`, the view of frame `frame`. Returns at once once the
  // relay is closed.
  void offer(const cv::Mat& picture, long long frame);
  // Run side: no more pictures will come.
  void finish();

  // Window side: waits for the next picture and swaps it into `picture`,
  // with its frame's index. False when the run has finished and every
  // picture was taken.
  bool take(cv::Mat& picture, long long& frame);
  // Window side: no more pictures will be taken (the window is gone).
  void close();

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  cv::Mat waiting_;
  long long frame_ = 0;
  bool full_ = false, finished_ = false, closed_ = false;
};

} // namespace counting

#endif // QUILLMOR_LIVE_PICTURE_RELAY_H
