// A counting run's watch over its camera's view: the view health monitor
// (health/view_health.h) fed the run's frames, its changes said on standard
// error, the reference view saved beside the outputs, and what the summary
// and the interval table say of it. Frames come on the run's ordered
// stage; a live source's loss from its reading thread; so every call holds
// a lock.
#ifndef QUILLMOR_COUNTING_COUNT_HEALTH_H
#define QUILLMOR_COUNTING_COUNT_HEALTH_H

#include "counting_line.h"
#include "view_health.h"

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace counting {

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

  // Watches the view of a run counting on `lines` (their ends say whether
  // the view moved). `say` gets one line per change of state and per
  // failure to save the reference. Throws std::invalid_argument on
  // settings out of range.
  CountHealth(Settings settings, const std::vector<CountingLine>& lines, Say say, UtcOf utcOf = {});

  // Each frame counted, in order, at run time `time_s`.
  void frame(const cv::Mat& frame, double time_s);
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
  // measured, the fitted view, and every state the run went through.
  nlohmann::json json() const;

  // A line saying why the reference could not be saved; empty when it was
  // (or is not to be).
  std::string failure() const;

private:
  void said(double time_s);

  mutable std::mutex lock_;
  Settings settings_;
  health::ViewHealth health_;
  Say say_;
  UtcOf utcOf_;
  bool saved_ = false;
  std::string failure_;
};

} // namespace counting

#endif // QUILLMOR_COUNTING_COUNT_HEALTH_H
