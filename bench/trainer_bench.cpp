// The trainer's split search and table build over every HAAR BASIC feature
// (and every LBP feature) of a 24x24 window for 3,000 samples (1,000
// synthetic vehicle-like positives, 2,000 background windows), on one thread
// and on two. The searches check that they find the split a single-threaded
// search found first, so a fast wrong answer fails.
#include "boost.h"
#include "trainer_fixtures.h"

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>

#include <numeric>

namespace {

// Builds, for each feature type, 3,000 samples of 24x24 (positives first, then background
// windows), their feature table, uneven weights and the split that a one-thread search finds. It
// then times the split search and the table build on the thread count given as the argument. The
// first call of input() builds both the HAAR and the LBP inputs, outside any timed loop. Each
// split search must match the reference feature, cut and score exactly, and each table build must
// store every feature of the set.
struct SearchInput {
  training::FeatureSet set;
  std::unique_ptr<training::SampleSet> samples;
  training::FeatureTable table;
  std::vector<double> weights;
  std::vector<int> pos, neg;
  training::Split reference;
};

SearchInput* makeInput(training::FeatureType type) {
  auto* in = new SearchInput;
  in->set = training::makeFeatureSet(type, training::HaarMode::Basic, cv::Size(24, 24));
  in->samples = std::make_unique<training::SampleSet>(in->set);
  for (const cv::Mat& s : fixtures::motifSamples(1000, cv::Size(24, 24), 3))
    in->samples->add(s, true);
  cv::RNG rng(4);
  // Each 240x180 picture gives 14 rows by 19 columns of windows on a 12-pixel step, 266 in all, so
  // eight pictures fill the 2,000 negatives, the last one only in part; the inner test stops at
  // exactly 3,000 samples.
  while (in->samples->count() < 3000) {
    const cv::Mat picture = fixtures::backgroundPicture(cv::Size(240, 180), rng);
    for (int y = 0; y + 24 <= picture.rows; y += 12)
      for (int x = 0; x + 24 <= picture.cols && in->samples->count() < 3000; x += 12)
        in->samples->add(picture(cv::Rect(x, y, 24, 24)).clone(), false);
  }
  in->table.build(*in->samples, size_t(1) << 30);
  const int n = in->samples->count();
  // Uneven weights, as after a few boosting rounds.
  for (int i = 0; i < n; ++i) {
    // Weights run from 1 to 13: i = 0 gives 1, and i = 1 gives 1 + 7919 mod 13 = 3. Splitting by
    // index into positives and negatives works because every positive was added before any
    // background window.
    in->weights.push_back(1. + (i * 7919) % 13);
    (i < in->samples->positives() ? in->pos : in->neg).push_back(i);
  }
  // The reference search runs on one thread, and every threaded run is compared with its result.
  cv::setNumThreads(1);
  in->reference = training::findSplit(in->table, *in->samples, in->weights, in->pos, in->neg);
  return in;
}

const SearchInput& input(training::FeatureType type) {
  static const SearchInput* haar = makeInput(training::FeatureType::Haar);
  static const SearchInput* lbp = makeInput(training::FeatureType::Lbp);
  return type == training::FeatureType::Haar ? *haar : *lbp;
}

void splitSearch(benchmark::State& state, training::FeatureType type) {
  const SearchInput& in = input(type);
  // This is set after input() because building the input forces one thread, which would otherwise
  // override this count on the first call; the count is not restored afterwards.
  cv::setNumThreads(static_cast<int>(state.range(0)));
  training::Split split;
  for (auto _ : state) {
    split = training::findSplit(in.table, *in.samples, in.weights, in.pos, in.neg);
    benchmark::DoNotOptimize(split);
  }
  // The score is compared exactly, so a threaded search must reproduce the one-thread result
  // exactly, not just pick the same feature.
  if (split.feature < 0 || split.feature != in.reference.feature ||
      split.cut != in.reference.cut || split.score != in.reference.score)
    state.SkipWithError(("the split differs from the single-threaded search: feature " +
                         std::to_string(split.feature) + " cut " + std::to_string(split.cut) +
                         " score " + std::to_string(split.score) + ", first " +
                         std::to_string(in.reference.feature) + " cut " +
                         std::to_string(in.reference.cut) + " score " +
                         std::to_string(in.reference.score))
                            .c_str());
  state.counters["features"] = in.set.count();
  state.counters["samples"] = in.samples->count();
}
void SplitSearch(benchmark::State& state) { splitSearch(state, training::FeatureType::Haar); }
void LbpSplitSearch(benchmark::State& state) { splitSearch(state, training::FeatureType::Lbp); }
// The argument is the thread count passed to cv::setNumThreads.
BENCHMARK(SplitSearch)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LbpSplitSearch)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Building the table of binned values for the same samples.
void tableBuild(benchmark::State& state, training::FeatureType type) {
  const SearchInput& in = input(type);
  cv::setNumThreads(static_cast<int>(state.range(0)));
  training::FeatureTable table;
  // Each iteration rebuilds the same table object from the shared samples, with the same second
  // argument that makeInput used.
  for (auto _ : state)
    table.build(*in.samples, size_t(1) << 30);
  // stored() must equal the set's feature count, so a build that leaves features out fails.
  if (table.stored() != in.set.count())
    state.SkipWithError("the table does not hold every feature");
}
void TableBuild(benchmark::State& state) { tableBuild(state, training::FeatureType::Haar); }
void LbpTableBuild(benchmark::State& state) { tableBuild(state, training::FeatureType::Lbp); }
BENCHMARK(TableBuild)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LbpTableBuild)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
BENCHMARK_MAIN();
