// Frames per second of the counting run with the motion detector on the
// 640 x 360, 25 frames a second road seen from a mast, without and with a
// track classifier (a support vector machine learnt here from a few frames
// of the street of six kinds): the classifier's votes, a few a second of
// each track, must cost little beside the detector. Both runs must count
// the same crossings, and the classified run must give each a class.
#include "box_features.h"
#include "class_model.h"
#include "counted_run.h"
#include "model_voter.h"
#include "motion_detector.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace {

const std::string kVideo = QUILLMOR_SAMPLE_DIR "/mast_road.avi";
const std::string kStreet = QUILLMOR_SAMPLE_DIR "/class_street";

// The mast road's line, as its truth gives it.
std::vector<counting::CountingLine> mastLine() {
  std::ifstream in(QUILLMOR_SAMPLE_DIR "/mast_road.truth.json");
  const auto truth = nlohmann::json::parse(in);
  std::vector<counting::CountingLine> lines;
  counting::parseLines({truth["lines"][0].get<std::string>()}, lines);
  return lines;
}

// A model from every box of every 50th frame of the street's video.
const classify::ClassModel& model() {
  static const classify::ClassModel made = [] {
    std::ifstream in(kStreet + ".truth.json");
    const auto truth = nlohmann::json::parse(in);
    std::map<int, std::vector<std::pair<cv::Rect, std::string>>> boxes;
    for (const auto& o : truth["objects"]) {
      int f = o["first_frame"].get<int>();
      for (const auto& b : o["boxes"]) {
        if (f % 50 == 0 && b[2].get<int>() > 0)
          boxes[f].push_back({{b[0].get<int>(), b[1].get<int>(), b[2].get<int>(), b[3].get<int>()},
                              o["kind"].get<std::string>()});
        ++f;
      }
    }
    classify::FeatureSettings settings;
    classify::BoxFeatures features(settings, nullptr);
    classify::Examples examples;
    cv::VideoCapture video(kStreet + ".avi");
    cv::Mat picture, row;
    for (const auto& [f, at] : boxes) {
      video.set(cv::CAP_PROP_POS_FRAMES, f);
      if (video.read(picture))
        for (const auto& [box, kind] : at)
          if (features.compute(picture, box, row)) {
            const auto known = std::find(examples.classes.begin(), examples.classes.end(), kind);
            examples.labels.push_back(static_cast<int>(known - examples.classes.begin()));
            if (known == examples.classes.end())
              examples.classes.push_back(kind);
            examples.rows.push_back(row);
          }
    }
    return classify::ClassModel::train(examples, settings, classify::ModelKind::Svm);
  }();
  return made;
}

// The crossings the run counts without a classifier, counted once.
int plainCrossings() {
  static const int crossings = countVideo(kVideo, detection::motionFactory({}), 1, mastLine()).crossings;
  return crossings;
}

void MotionCountWithoutClassifier(benchmark::State& state) {
  CountedRun run;
  if (!timeCountingRuns(state, kVideo, detection::motionFactory({}), static_cast<int>(state.range(0)), mastLine(),
                        run))
    return;
  if (run.crossings == 0)
    state.SkipWithError("the run counted nothing");
}

void MotionCountWithClassifier(benchmark::State& state) {
  classify::ModelVoter voter(model(), nullptr);
  const int plain = plainCrossings();
  CountedRun run;
  if (!timeCountingRuns(state, kVideo, detection::motionFactory({}), static_cast<int>(state.range(0)), mastLine(),
                        run, &voter, classify::kVotesPerSecond))
    return;
  if (run.crossings == 0 || run.crossings != plain || run.classed != run.crossings)
    state.SkipWithError("the classified run counted other crossings, or some without a class");
}

BENCHMARK(MotionCountWithoutClassifier)->ArgName("workers")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MotionCountWithClassifier)->ArgName("workers")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
