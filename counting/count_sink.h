// Where a counter's events go: each crossing as it is counted, each track
// as it ends, each frame once done. The outputs, the study and the live
// report are sinks; a run hands its events to a list of them.
#ifndef QUILLMOR_COUNTING_COUNT_SINK_H
#define QUILLMOR_COUNTING_COUNT_SINK_H

#include "traffic_counter.h"

#include <vector>

namespace counting {

// Receives each crossing as it is counted, in the order counted.
class CountSink {
public:
  virtual ~CountSink() = default;
  virtual void crossing(const Crossing& crossing, const TrafficCounter& counter) = 0;
  // A confirmed track has ended (or the run ends with it alive).
  virtual void trackEnded(const TrackRecord& /*record*/, const TrafficCounter& /*counter*/) {}
  // Frame `frame` (at video time `time_s`) is done: its crossings have all
  // been handed over.
  virtual void frameDone(long long /*frame*/, double /*time_s*/, const TrafficCounter& /*counter*/) {}
};

// Counts on several sinks at once, in the order given.
class SinkList : public CountSink {
public:
  // The sinks in the order they are told; null ones are left out.
  explicit SinkList(std::vector<CountSink*> sinks) {
    for (CountSink* s : sinks)
      if (s)
        sinks_.push_back(s);
  }
  void crossing(const Crossing& crossing, const TrafficCounter& counter) override {
    for (CountSink* s : sinks_)
      s->crossing(crossing, counter);
  }
  void trackEnded(const TrackRecord& record, const TrafficCounter& counter) override {
    for (CountSink* s : sinks_)
      s->trackEnded(record, counter);
  }
  void frameDone(long long frame, double time_s, const TrafficCounter& counter) override {
    for (CountSink* s : sinks_)
      s->frameDone(frame, time_s, counter);
  }

private:
  std::vector<CountSink*> sinks_;
};

} // namespace counting

#endif // QUILLMOR_COUNTING_COUNT_SINK_H
