/*
 * Counts the vehicles in a frame source with a TBB pipeline. A serial reader fills a ring of
 * slots, a search stage puts each slot's detections in `found`, and a serial in-order stage feeds
 * them to the TrafficCounter and passes crossings, ended tracks and finished frames to the sink
 * and the observer. The token count equals the number of slots, and frames leave the last stage in
 * order, so a slot is read into again only after its previous frame has been counted. The detector
 * the factory returns first decides which search stage is built, and any exception ends the run as
 * a message in the outcome.
 */
#include "count_run.h"

#include "motion_detector.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

namespace counting {
namespace {

// One frame in flight; the slots are reused round the ring.
struct Slot {
  // Read into in place by the source, over the frame that used this slot `tokens` frames earlier.
  cv::Mat frame;
  long long index = 0;
  double time_s = 0;
  // Set from the source after each read; the counting stage breaks off all tracks before a frame
  // that has it.
  bool followsBreak = false;
  std::vector<detection::Detection> found;
  detection::MotionWork motion;  // the motion detector's pictures of this frame
};

// Restores the library's thread count when the run ends, however it ends.
class LibraryThreads {
public:
  // The current count is saved before it is changed, so the destructor puts back whatever was set
  // before the run.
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
  // Two tokens a worker: 4 threads give 8 frames in flight and 8 slots.
  const std::size_t tokens = static_cast<std::size_t>(threads) * 2;
  std::vector<Slot> slots(tokens);
  // A detector of its own for each worker thread, made when it first
  // searches; a sequential one is made once and sees every frame in order.
  tbb::enumerable_thread_specific<std::unique_ptr<detection::Detector>> detectors;
  // Made first so that its sequential() answer can choose the search stage; in the parallel case
  // it is moved to the first worker, so the factory is not called for that worker.
  std::unique_ptr<detection::Detector> spare;
  std::mutex spareLock;
  std::vector<Crossing> counted;
  long long next = 0;
  // Set only when the source runs dry, so a later pass through the reader does not report a stop.
  bool ended = false;

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };

  const auto handOutEnded = [&] {
    if (sink)
      for (const TrackRecord& record : counter.endedTracks())
        sink->trackEnded(record, counter);
  };

  // Declared outside the try, so the single-thread setting also holds for finishTracks() and is
  // restored on return however the run ended.
  const LibraryThreads single(1);
  try {
    spare = makeDetector();
    detection::Detector* const sequential = spare->sequential() ? spare.get() : nullptr;
    // Null unless the sequential detector is a MotionDetector, whose steps are then split into
    // stages of their own.
    auto* const motion = dynamic_cast<detection::MotionDetector*>(sequential);
    tbb::filter<Slot*, Slot*> search;
    if (motion) {
      // The background model's steps in order, each on a stage of its own
      // so that consecutive frames overlap; the blobs of several frames at
      // once; what has lasted, in order again.
      search = tbb::make_filter<Slot*, Slot*>(tbb::filter_mode::serial_in_order, [motion](Slot* slot) {
        motion->level(slot->frame, slot->motion);
        return slot;
      });
      for (int band = 0; band < detection::MotionDetector::kBands; ++band)
        search = search & tbb::make_filter<Slot*, Slot*>(tbb::filter_mode::serial_in_order,
                                                         [motion, band](Slot* slot) {
                                                           motion->model(band, slot->motion);
                                                           return slot;
                                                         });
      // Each frame's blobs use only that slot's motion work, so several frames may be here at
      // once; settle then takes them in order again.
      search = search & tbb::make_filter<Slot*, Slot*>(tbb::filter_mode::parallel, [motion](Slot* slot) {
        motion->blobs(slot->motion, slot->found);
        return slot;
      });
      search = search & tbb::make_filter<Slot*, Slot*>(tbb::filter_mode::serial_in_order, [motion](Slot* slot) {
        motion->settle(slot->motion, slot->found);
        return slot;
      });
    } else if (sequential) {
      search = tbb::make_filter<Slot*, Slot*>(tbb::filter_mode::serial_in_order,
                                              [sequential](Slot* slot) {
                                                sequential->detect(slot->frame, slot->found);
                                                return slot;
                                              });
    } else {
      search = tbb::make_filter<Slot*, Slot*>(tbb::filter_mode::parallel, [&](Slot* slot) {
        std::unique_ptr<detection::Detector>& detector = detectors.local();
        if (!detector) {
          {
            // The detector made to ask goes to the first worker.
            const std::lock_guard<std::mutex> lock(spareLock);
            // Only one worker finds `spare` set; every later worker gets null here and calls the
            // factory.
            detector = std::move(spare);
          }
          if (!detector)
            detector = makeDetector();
        }
        detector->detect(slot->frame, slot->found);
        return slot;
      });
    }

    // Limits the pipeline to `threads` threads, whatever the global scheduler has.
    tbb::task_arena arena(threads);
    arena.execute([&] {
      tbb::parallel_pipeline(
          tokens,
          tbb::make_filter<void, Slot*>(
              tbb::filter_mode::serial_in_order,
              [&](tbb::flow_control& fc) -> Slot* {
                // `stopped` is true only for the stop flag; once the source has ended it stays
                // false.
                if (ended || (stop && stop->load())) {
                  outcome.stopped = !ended;
                  fc.stop();
                  return nullptr;
                }
                // Frame 9 with 8 tokens goes to slot 1, the slot that frame 1 used.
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
              search &
              tbb::make_filter<Slot*, void>(
                  tbb::filter_mode::serial_in_order, [&](Slot* slot) {
                    // `counted` is reused for every frame and is safe to share because this stage
                    // runs one frame at a time.
                    counted.clear();
                    // The tracks are broken off, and their records handed out, before this frame's
                    // detections are added.
                    if (slot->followsBreak) {
                      counter.breakTracks();
                      handOutEnded();
                    }
                    counter.addFrame(slot->index, slot->time_s, slot->found, counted, &slot->frame);
                    handOutEnded();
                    if (sink) {
                      for (const Crossing& c : counted)
                        sink->crossing(c, counter);
                      sink->frameDone(slot->index, slot->time_s, counter);
                    }
                    ++outcome.frames;
                    if (observer) {
                      // Frames counted over wall time so far: 50 frames in 2 s give 25; 0 before
                      // any time has passed.
                      const double seconds = elapsed();
                      observer(FrameView{slot->frame, slot->index, slot->time_s, counter.followed(),
                                         counted, counter,
                                         seconds > 0 ? static_cast<double>(outcome.frames) / seconds : 0.0});
                    }
                  }));
    });
  } catch (const cv::Exception& e) {
    // An exception from any stage ends the pipeline and arrives here; frames already counted stay
    // counted, and outcome.frames says how many.
    outcome.error = "the vehicle search failed: " + e.err;
  } catch (const std::bad_alloc&) {
    outcome.error = "out of memory while searching for vehicles";
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  // However the run ended, the tracks still followed are handed out too.
  counter.finishTracks();
  handOutEnded();
  // Includes the final hand-out of the tracks.
  outcome.seconds = elapsed();
  return outcome;
}

} // namespace counting
