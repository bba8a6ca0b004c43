#include "count_run.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

namespace counting {
namespace {

// One frame in flight; the slots are reused round the ring.
struct Slot {
  cv::Mat frame;
  long long index = 0;
  double time_s = 0;
  bool followsBreak = false;
  std::vector<detection::Detection> found;
  std::vector<cv::Rect> boxes;  // the boxes of `found`, for the tracker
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

RunOutcome runCounting(FrameSource& source, const detection::DetectorFactory& makeDetector,
                       int threads, TrafficCounter& counter, CountSink* sink,
                       const FrameObserver& observer, const std::atomic<bool>* stop) {
  RunOutcome outcome;
  threads = std::max(1, threads);
  const std::size_t tokens = static_cast<std::size_t>(threads) * 2;
  std::vector<Slot> slots(tokens);
  // A detector of its own for each worker thread, made when it first searches.
  tbb::enumerable_thread_specific<std::unique_ptr<detection::Detector>> detectors;
  std::vector<Crossing> counted;
  long long next = 0;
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
                    std::unique_ptr<detection::Detector>& detector = detectors.local();
                    if (!detector)
                      detector = makeDetector();
                    detector->detect(slot->frame, slot->found);
                    slot->boxes.resize(slot->found.size());
                    for (std::size_t i = 0; i < slot->found.size(); ++i)
                      slot->boxes[i] = slot->found[i].box;
                    return slot;
                  }) &
              tbb::make_filter<Slot*, void>(
                  tbb::filter_mode::serial_in_order, [&](Slot* slot) {
                    counted.clear();
                    if (slot->followsBreak)
                      counter.breakTracks();
                    counter.addFrame(slot->index, slot->time_s, slot->found, counted);
                    if (sink)
                      for (const Crossing& c : counted)
                        sink->crossing(c, counter);
                    ++outcome.frames;
                    if (observer) {
                      const double seconds = elapsed();
                      observer(FrameView{slot->frame, slot->index, slot->time_s, slot->boxes,
                                         counted, counter,
                                         seconds > 0 ? static_cast<double>(outcome.frames) / seconds : 0.0});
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
