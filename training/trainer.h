// The stage loop of cascade training: fills each stage's positives from the
// sample file and its negatives from windows of the background pictures that
// the stages so far still accept, trains the stage, and writes the training
// folder's files as it goes, so that a stopped run resumes after its last
// finished stage.
#ifndef QUILLMOR_TRAINING_TRAINER_H
#define QUILLMOR_TRAINING_TRAINER_H

#include "cascade_writer.h"
#include "cascade_model.h"
#include "feature_set.h"

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace training {

struct TrainOptions {
  std::string dataDir;
  std::string vecPath;
  std::string bgPath;
  int numStages = 20;
  CascadeParams cascade;
  int valBufMB = 1024;
  int idxBufMB = 1024;
  double acceptanceRatioBreakValue = -1.;
  int numThreads = 0; // 0: all cores
};

// The background pictures and the reader's place among their windows.
// Windows are W x H cut from each picture at the scales from the one where
// the picture shrinks to the window up to full size (steps of sqrt 2), half a
// window apart; every pass over all pictures starts one pixel further (x
// first, then y), so after (W/2)(H/2) passes every position has been read
// once and the pool is exhausted.
class NegativeSource {
public:
  // Decoded pictures are kept in memory up to `keptBytes`; the others are
  // decoded again whenever the search comes back to them.
  explicit NegativeSource(const FeatureSet& set, size_t keptBytes = size_t(128) << 20);
  ~NegativeSource();

  // Reads the list (one picture a line, relative to the list's folder;
  // blank lines and # comments skipped) and checks every picture's size. False
  // with one line in `error` when no picture can serve; `warnings` gets one
  // phrase per picture that cannot be read or is smaller than the window.
  bool open(const std::string& listPath, std::string& error,
            std::vector<std::string>& warnings);

  // Adds to `samples` the next windows that `model` accepts (never flat
  // ones) until it holds `wanted` negatives. Returns how many were added;
  // `tried` counts the windows looked at. Fewer than wanted: exhausted.
  int fill(const CascadeModel& model, SampleSet& samples, int wanted, long long& tried);
  // One phrase per picture found by the filling so far not to decode after
  // all (each said once); they are passed over.
  std::vector<std::string> takeProblems();

  std::vector<long long> place() const;
  bool setPlace(const std::vector<long long>& place);
  int pictures() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The samples a .vec must hold for `numPos` positives over `numStages`
// stages at `minHitRate`.
int samplesNeeded(int numPos, int numStages, double minHitRate);

// Runs the whole training, holding the training folder against a second
// run meanwhile (cascade_train.lock in it). Progress lines go to `out`,
// problems to `err` (one line each); a progress bar goes to `err` while a
// stage trains when `progressBar` is set. Returns the process status: 0
// when a cascade was written (also after an early stop, which `out`
// explains), 1 otherwise.
int runTraining(const TrainOptions& options, std::ostream& out, std::ostream& err,
                bool progressBar);

} // namespace training

#endif // QUILLMOR_TRAINING_TRAINER_H
