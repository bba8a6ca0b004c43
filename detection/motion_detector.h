// Background subtraction as a detector, for a fixed camera: a mixture of
// Gaussians per pixel (OpenCV's MOG2) learns what the empty road looks like,
// and what differs from it in vehicle-sized blobs is reported as "motion".
//
// Before the model sees a frame, its overall brightness is brought back to
// the level the model knows: a cloud or the camera's automatic exposure
// changes every pixel at once by about the same factor, which the model
// would otherwise take for one huge moving object. The factor is the median,
// over a coarse grid, of the ratio between the remembered level and the
// frame, so vehicles (a minority of the grid) do not sway it.
//
// Pixels the model marks as shadow are left out (unless asked otherwise),
// the mask is cleaned by an opening (specks of noise and compression go) and
// a closing (a vehicle's windows and body join up), and each connected blob
// of the allowed size becomes one box.
//
// A blob's score is how much it looks like one vehicle: the share of its box
// that it fills (a vehicle is a compact shape; two joined by a strand of
// shadow, or scattered noise, fill their box poorly) times area / (area +
// least area taken), which is 0.5 for a blob of the least area, as likely a
// speck of noise as a vehicle, and 0.91 for one ten times as large.
//
// During the warm-up every frame counts alike, so that the background at its
// end is what each pixel showed most often: a vehicle in view in the first
// frame leaves no ghost once it has moved on. After it the model learns at
// 1 / history per frame, and only a pixel's strongest component counts as
// background: a vehicle that stands still joins the background only once it
// outweighs the road under it, after ln 2 x history frames (14 s at the
// default 500 and 25 frames per second), and leaves no ghost when it drives
// off before that.
//
// A blob is reported only once it has been seen `persist` frames in a row
// (each frame's box overlapping one of the frame before): rain's drops and
// splashes are small changes scattered over the picture that last a frame
// or a few, and they never reach the tracker's confirmation.
//
// Night mode (from the first frame, or switched at any frame by the run)
// finds vehicles by their lamps instead of their bodies, which at night
// barely differ from the road while their beams light up large moving
// patches of it. A lamp is a small, compact blob whose core is saturated
// and which moves (the background model does not hold it): street lamps
// and lit signs are bright too but part of the background. Beams on the
// road ahead and reflections on a wet road are soft, spread glows below or
// ahead of the lamps, dimmer than a lamp's core; what of a reflection still
// reaches a lamp's brightness is a streak taller than wide, or a blob
// straight below a lamp, and is dropped. Lamps of one colour (white heads,
// red tails) at the same height, of like size and as far apart as a
// vehicle's lamps are for their size, are one vehicle; both the lamps'
// size and their spacing shrink with the distance, so the rule holds at
// every depth of the picture without a calibration. Far away a pair melts
// into one blob much wider than tall, which is a vehicle too; a single lamp
// is not. The background model learns on in both modes, but at night the
// brightness is held where it was rather than levelled afresh.
#ifndef QUILLMOR_DETECTION_MOTION_DETECTOR_H
#define QUILLMOR_DETECTION_MOTION_DETECTOR_H

#include "detector.h"
#include "detector_settings.h"

#include <opencv2/video/background_segm.hpp>

#include <atomic>

namespace detection {

// One lamp of a frame in night mode, in the frame's pixels.
struct MotionLamp {
  cv::Rect box;
  cv::Point2d centre;
  double area = 0;
  bool red = false;   // a tail light (else a head lamp)
  bool taken = false; // a reflection, or one of a pair already
};

// The working pictures of one frame on its way through the detector; a
// run keeps one per frame in flight and reuses them.
struct MotionWork {
  cv::Mat levelled;   // the frame at the remembered brightness
  cv::Mat raw;        // the model's verdict: 255 moving, 127 shadow, 0 background
  cv::Mat clean;      // the cleaned foreground, 255 or 0
  cv::Mat labels, stats, centroids;
  cv::Mat bright;     // night: the lamps' mask
  std::vector<MotionLamp> lamps;
  std::vector<int> byX;  // the lamps' indices, left to right
  bool report = false;  // past the warm-up: blobs are reported
  bool search = false;  // blobs are looked for (the last frames of the warm-up on)
  bool night = false;   // the mode the frame was levelled in
  double rate = 0;      // the model's learning rate for this frame
};

class MotionDetector : public Detector {
public:
  // `mask` (optional, CV_8U, the size of the frames): where it is 0 nothing
  // is detected. Throws std::invalid_argument on settings out of range.
  explicit MotionDetector(const MotionSettings& settings, const cv::Mat& mask = {});

  // Learns `picture` (8-bit, 3 channels, every frame of the video in order)
  // and reports the blobs that differ from the background (in night mode,
  // the vehicles by their lamps), none during the first `warmup` frames.
  // Throws std::runtime_error when the picture's size changes or differs
  // from the mask's.
  void detect(const cv::Mat& picture, std::vector<Detection>& found) override;
  bool sequential() const override { return true; }

  // The road as the model has learnt it, without what passes (each pixel's
  // strongest component), at the remembered brightness, into `picture`;
  // empty before the first frame.
  void backgroundImage(cv::Mat& picture) const;

  // Night mode on or off from the next frame level() takes; any thread may
  // switch it at any time (the background model learns on in both modes,
  // and the mode's pictures are made once, not at each switch).
  void setNight(bool on) { night_.store(on); }
  bool night() const { return night_.load(); }

  // detect() in steps, for a run that overlaps them across frames. The
  // model is kept as kBands bands of rows, each learning on its own (per
  // pixel it is the same model), so that one band of a frame can be
  // learned while the other band of the frame before is. For each frame in
  // order: level(), then model(0, ...) ... model(kBands - 1, ...), each
  // band's calls in frame order; blobs() needs only that frame's work done
  // and may run on any thread, for several frames at once; settle() takes
  // what blobs() found, in frame order, and keeps what has lasted.
  static constexpr int kBands = 2;
  void level(const cv::Mat& picture, MotionWork& work);
  void model(int band, MotionWork& work);
  void blobs(MotionWork& work, std::vector<Detection>& found) const;
  void settle(const MotionWork& work, std::vector<Detection>& found);

  // Sides of the square structuring elements, measured on the motion
  // scenes: an opening of 5 cuts the thin bridges that misread shadow edges
  // make between vehicles in neighbouring lanes (with 3, ten times as many
  // merged blobs); a closing of 5 fills specks in a vehicle without joining
  // neighbours (7 joined them in a quarter of the shadow scene's frames, 9
  // for long enough to break vehicles' tracks in three of the four scenes).
  static constexpr int kOpening = 5;
  static constexpr int kClosing = 5;

private:
  // blobs() in night mode: the vehicles by the lamps of the frame's work.
  void lampBlobs(MotionWork& work, std::vector<Detection>& found) const;

  MotionSettings settings_;
  std::atomic<bool> night_;
  cv::Mat mask_;
  cv::Ptr<cv::BackgroundSubtractorMOG2> models_[kBands];
  long long frames_ = 0;
  cv::Size size_;
  // Reused from frame to frame.
  cv::Mat coarse_, coarseGrey_, coarseLevelled_, reference_;
  std::vector<float> ratios_;
  double gain_ = 1;  // the last frame's, held at night
  cv::Mat openKernel_, closeKernel_;
  MotionWork work_;  // detect()'s own
  // settle()'s boxes of the frame before and how many frames in a row each
  // has been seen; the next frame's are made in the spare pair.
  std::vector<cv::Rect> lasting_, nextLasting_;
  std::vector<int> seen_, nextSeen_;
};

// Makes a MotionDetector with `settings` and `mask`; a counting run calls it
// once per video (the detector is sequential).
DetectorFactory motionFactory(const MotionSettings& settings, const cv::Mat& mask = {});

} // namespace detection

#endif // QUILLMOR_DETECTION_MOTION_DETECTOR_H
