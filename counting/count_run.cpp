#include "count_run.h"

#include <opencv2/imgproc.hpp>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <tuple>

namespace counting {
namespace {

// One frame in flight; the slots are reused round the ring.
struct Slot {
  cv::Mat frame, working;
  int index = 0;
  double time_s = 0;
  bool followsBreak = false;
  std::vector<cv::Rect> boxes;
};

// A cascade of its own for each worker thread: a classifier keeps working
// buffers inside and cannot search two pictures at once.
struct WorkerCascade {
  cv::CascadeClassifier cascade;
  bool loaded = false;
};

// Restores the library's thread count when the run ends, however it ends.
class LibraryThreads {
public:
  explicit LibraryThreads(int n) : saved_(cv::getNumThreads()) { cv::setNumThreads(n); }
  ~LibraryThreads() { cv::setNumThreads(saved_); }
  LibraryThreads(const LibraryThreads&) = delete;
  LibraryThreads& operator=(const LibraryThreads&) = delete;

private:
  int saved_;
};

} // namespace

void detectInFrame(cv::CascadeClassifier& cascade, const DetectionSettings& detection,
                   const cv::Mat& frame, cv::Mat& working, std::vector<cv::Rect>& boxes) {
  if (detection.percent == 100) {
    vehicles::findVehicles(cascade, frame, boxes, detection.search);
  } else {
    const std::optional<cv::Size> size = vehicles::workingSize(frame.size(), detection.percent);
    if (!size)
      throw std::runtime_error("the frame size gives no working picture at this scale");
    cv::resize(frame, working, *size, 0, 0, cv::INTER_LINEAR);
    vehicles::findVehicles(cascade, working, boxes, detection.search);
    const double sx = static_cast<double>(frame.cols) / size->width;
    const double sy = static_cast<double>(frame.rows) / size->height;
    for (cv::Rect& r : boxes) {
      const int x0 = static_cast<int>(std::lround(r.x * sx));
      const int y0 = static_cast<int>(std::lround(r.y * sy));
      const int x1 = static_cast<int>(std::lround((r.x + r.width) * sx));
      const int y1 = static_cast<int>(std::lround((r.y + r.height) * sy));
      r = cv::Rect(x0, y0, x1 - x0, y1 - y0);
    }
  }
  std::sort(boxes.begin(), boxes.end(), [](const cv::Rect& a, const cv::Rect& b) {
    return std::tie(a.y, a.x, a.height, a.width) < std::tie(b.y, b.x, b.height, b.width);
  });
}

RunOutcome runCounting(FrameSource& source, const std::string& cascadePath,
                       const DetectionSettings& detection, int threads, TrafficCounter& counter,
                       CountSink* sink, const FrameObserver& observer,
                       const std::atomic<bool>* stop) {
  RunOutcome outcome;
  threads = std::max(1, threads);
  const std::size_t tokens = static_cast<std::size_t>(threads) * 2;
  std::vector<Slot> slots(tokens);
  tbb::enumerable_thread_specific<WorkerCascade> cascades;
  std::vector<Crossing> counted;
  int next = 0;
  bool ended = false;

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };

  const LibraryThreads single(1);
  try {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      tbb::parallel_pipeline(
          tokens,
          tbb::make_filter<void, Slot*>(
              tbb::filter_mode::serial_in_order,
              [&](tbb::flow_control& fc) -> Slot* {
                if (ended || (stop && stop->load())) {
                  outcome.stopped = !ended;
                  fc.stop();
                  return nullptr;
                }
                Slot& slot = slots[static_cast<std::size_t>(next) % tokens];
                if (!source.read(slot.frame, slot.time_s)) {
                  ended = true;
                  fc.stop();
                  return nullptr;
                }
                slot.index = next++;
                slot.followsBreak = source.followsBreak();
                return &slot;
              }) &
              tbb::make_filter<Slot*, Slot*>(
                  tbb::filter_mode::parallel,
                  [&](Slot* slot) {
                    WorkerCascade& worker = cascades.local();
                    if (!worker.loaded) {
                      if (!vehicles::loadCascade(worker.cascade, cascadePath))
                        throw std::runtime_error("the cascade \"" + cascadePath +
                                                 "\" could not be loaded again");
                      worker.loaded = true;
                    }
                    detectInFrame(worker.cascade, detection, slot->frame, slot->working,
                                  slot->boxes);
                    return slot;
                  }) &
              tbb::make_filter<Slot*, void>(
                  tbb::filter_mode::serial_in_order, [&](Slot* slot) {
                    counted.clear();
                    if (slot->followsBreak)
                      counter.breakTracks();
                    counter.addFrame(slot->index, slot->time_s, slot->boxes, counted);
                    if (sink)
                      for (const Crossing& c : counted)
                        sink->crossing(c, counter);
                    ++outcome.frames;
                    if (observer) {
                      const double seconds = elapsed();
                      observer(FrameView{slot->frame, slot->index, slot->time_s, slot->boxes,
                                         counted, counter,
                                         seconds > 0 ? outcome.frames / seconds : 0.0});
                    }
                  }));
    });
  } catch (const cv::Exception& e) {
    outcome.error = "the vehicle search failed: " + e.err;
  } catch (const std::bad_alloc&) {
    outcome.error = "out of memory while searching for vehicles";
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  outcome.seconds = elapsed();
  return outcome;
}

} // namespace counting
