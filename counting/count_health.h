// A counting run's watch over its camera's view: the view health monitor
// (health/view_health.h) fed the run's frames, its changes said on standard
// error, the reference view saved beside the outputs, and what the summary
// and the interval table say of it; and, when the view is followed, where
// the run's lines, zones and calibration now lie. Frames come on the run's
// ordered stage; a live source's loss from its reading thread; so every
// call holds a lock.
#ifndef QUILLMOR_COUNTING_COUNT_HEALTH_H
#define QUILLMOR_COUNTING_COUNT_HEALTH_H

#include "calibration.h"
#include "counting_line.h"
#include "study_types.h"
#include "view_health.h"

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace counting {

// A line, zone or calibration of the reference view carried into the view
// by `transform` (reference pixel -> view pixel, a similarity).
CountingLine movedLine(const CountingLine& line, const cv::Matx23d& transform);
Zone movedZone(const Zone& zone, const cv::Matx23d& transform);
Calibration movedCalibration(const Calibration& calibration, const cv::Matx23d& transform);

class CountHealth {
public:
  struct Settings {
    health::HealthSettings health;
    cv::Mat reference;         // the view the lines were drawn on; empty: the run's first check takes it
    std::string referenceOut;  // where the reference taken is saved (PNG); empty: nowhere
  };
  using Say = std::function<void(const std::string&)>;
  // The UTC text of a run time (seconds since the run started), for a live
  // source; empty for a video file.
  using UtcOf = std::function<std::string(double)>;
  // Told of each follow of the view (see health::ViewHealth), on the thread
  // that gave the frame, after the frame's line is said.
  using Followed = std::function<void(const health::ViewFollow&)>;

  // Watches the view of a run counting on `lines` (their ends say whether
  // the view moved). `say` gets one line per change of state and per
  // failure to save the reference. Throws std::invalid_argument on
  // settings out of range.
  CountHealth(Settings settings, const std::vector<CountingLine>& lines, Say say, UtcOf utcOf = {});

  // Each frame counted, in order, at run time `time_s`.
  void frame(const cv::Mat& frame, double time_s);
  // Who is told of each follow; none: nobody. Set before the first frame.
  void onFollow(Followed followed) { followed_ = std::move(followed); }
  // The run's lines changed (drawn on the view as it is now): the view's
  // moves are measured on their ends from now on. While the view is ok or
  // moved, the view now becomes the reference (see ViewHealth::redrawn),
  // saved again once taken, and a moved view is said to be ok; returns
  // true then, and the caller's lines, zones and calibration lie on the
  // new reference as they lie now. Else the old reference stays and the
  // lines' ends are taken back to it through the view's transform.
  bool linesChanged(const std::vector<CountingLine>& lines);
  // The view's transform (reference pixel -> view pixel); identity until
  // the view is first followed.
  cv::Matx23d transform() const;
  // A live source is reconnecting at run time `time_s`.
  void signalLost(double time_s);
  // The run ended at `time_s`.
  void finish(double time_s);

  // The view's state now.
  health::ViewState state() const;

  // The share of [start_s, end_s) the view was ok and the worst state in
  // it ("" when ok), for the interval table.
  std::pair<double, std::string> quality(double start_s, double end_s) const;

  // The summary's "health": the state and since when, what the last check
  // measured, the fitted view, the share of the run it was ok, the latest
  // 500 states the run went through ("history_dropped" says how many
  // before them are left out), and the latest 500 follows with the view's
  // transform after each ("followed_dropped" likewise).
  nlohmann::json json() const;

  // A line saying why the reference could not be saved; empty when it was
  // (or is not to be).
  std::string failure() const;

private:
  void said(double time_s);
  void watch(const cv::Mat& frame, double time_s);

  mutable std::mutex lock_;
  Settings settings_;
  health::ViewHealth health_;
  Say say_;
  UtcOf utcOf_;
  Followed followed_;
  std::size_t followsSaid_ = 0;
  bool saved_ = false;
  std::string failure_;
};

} // namespace counting

#endif // QUILLMOR_COUNTING_COUNT_HEALTH_H
