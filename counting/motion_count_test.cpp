// The counting run with the motion detector on the synthetic outdoor scenes
// (changing light, cast shadows, a long wait at a stop line, vehicles that
// separate, one in view from the first frame, masked leaves, rain, night
// on a wet road): exact totals on every line, one track per vehicle, and
// the run's overlapped steps see exactly what a plain loop over the
// detector sees.
#include "count_run.h"
#include "motion_detector.h"
#include "motion_scenes.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <map>

namespace {

using sample_data::MotionScene;

// The folder of the scene `name`: the test case's scratch folder, where the
// scene is written on first use.
std::string sceneDir(const std::string& name) {
  static std::map<std::string, bool> written;
  const std::string dir = support::scratchDir();
  bool& done = written[dir + "/" + name];
  if (!done)
    for (const MotionScene& scene : sample_data::motionScenes())
      if (scene.scene.name == name)
        sample_data::writeMotionScene(scene, dir);
  done = true;
  return dir;
}

struct Truth {
  std::vector<counting::CountingLine> lines;
  std::vector<std::pair<int, int>> totals;  // in, out per line
  int vehicles = 0;
  cv::Mat mask;
};

Truth readTruth(const std::string& name) {
  const std::string dir = sceneDir(name);
  const auto json = nlohmann::json::parse(support::readFile(dir + "/" + name + ".truth.json"));
  Truth truth;
  truth.vehicles = json["vehicles"].get<int>();
  for (const auto& text : json["lines"]) {
    const auto parsed = counting::parseLine(text.get<std::string>(), 1);
    truth.lines.push_back(std::get<counting::CountingLine>(parsed));
    const auto& totals = json["totals"][truth.lines.back().name];
    truth.totals.emplace_back(totals["in"].get<int>(), totals["out"].get<int>());
  }
  if (json.contains("mask"))
    truth.mask = cv::imread(dir + "/" + json["mask"].get<std::string>(), cv::IMREAD_GRAYSCALE);
  return truth;
}

struct Counted {
  std::vector<std::pair<int, int>> totals;
  int tracks = 0;
  std::vector<std::vector<cv::Rect>> boxes;  // per frame
};

Counted count(const std::string& name, const Truth& truth, const detection::MotionSettings& settings,
              int threads, bool withMask = true) {
  std::string error;
  auto source = counting::VideoFileSource::open(sceneDir(name) + "/" + name + ".avi", error);
  EXPECT_TRUE(source) << error;
  Counted counted;
  if (!source)
    return counted;
  counting::TrafficCounter counter(truth.lines, {});
  const counting::RunOutcome outcome = counting::runCounting(
      *source, detection::motionFactory(settings, withMask ? truth.mask : cv::Mat()), threads, counter,
      nullptr,
      [&](const counting::FrameView& view) {
        std::vector<cv::Rect>& boxes = counted.boxes.emplace_back();
        for (const detection::Detection& d : view.detections)
          boxes.push_back(d.box);
      },
      nullptr);
  EXPECT_EQ(outcome.error, "");
  for (const counting::LineTotals& t : counter.totals())
    counted.totals.emplace_back(t.in, t.out);
  counted.tracks = counter.confirmedTracks();
  return counted;
}

std::string text(const std::vector<std::pair<int, int>>& totals) {
  std::string s;
  for (const auto& [in, out] : totals)
    s += std::to_string(in) + " in " + std::to_string(out) + " out; ";
  return s;
}

TEST(MotionCounting, ExactTotalsAndOneTrackPerVehicleOnEveryScene) {
  for (const MotionScene& scene : sample_data::motionScenes()) {
    const std::string& name = scene.scene.name;
    const Truth truth = readTruth(name);
    ASSERT_EQ(truth.mask.empty(), !scene.masked) << name;
    detection::MotionSettings settings;
    settings.night = scene.night;
    const Counted counted = count(name, truth, settings, 2);
    EXPECT_EQ(text(counted.totals), text(truth.totals)) << name;
    // A vehicle taken into the background while it waits, a ghost left
    // behind, a vehicle split in two or the leaves would each add a track.
    EXPECT_EQ(counted.tracks, truth.vehicles) << name;
  }
}

// What the scenes hold is what the detector's defaults are for: without
// them the same scenes are miscounted.
TEST(MotionCounting, ScenesMiscountWithoutWhatTheDefaultsHandle) {
  struct Case {
    const char* scene;
    detection::MotionSettings settings;
    bool withMask;
  };
  detection::MotionSettings noShadows;
  noShadows.shadows = false;
  detection::MotionSettings shortMemory;
  shortMemory.history = 100;  // a standing vehicle fades in about 70 frames
  detection::MotionSettings atOnce;
  atOnce.persist = 1;  // drops and splashes reach the tracker
  const Case cases[] = {
      {"motion_shadows", noShadows, true},
      {"motion_stop", shortMemory, true},
      {"motion_platoon", atOnce, false},  // the leaves, unmasked, their sway reported at once
      {"motion_rain", atOnce, true},
      {"motion_night", {}, true},  // by day: beams, reflections, lamps' pools
  };
  for (const Case& c : cases) {
    const Truth truth = readTruth(c.scene);
    const Counted counted = count(c.scene, truth, c.settings, 1, c.withMask);
    EXPECT_TRUE(text(counted.totals) != text(truth.totals) || counted.tracks != truth.vehicles)
        << c.scene << ": " << text(counted.totals) << counted.tracks << " tracks";
  }
}

// By day and at night.
TEST(MotionCounting, OverlappedRunSeesWhatAPlainLoopSees) {
  for (const auto& [name, night] : {std::pair<std::string, bool>{"motion_platoon", false}, {"motion_night", true}}) {
    const Truth truth = readTruth(name);
    const std::vector<cv::Mat> frames = support::decodeAllFrames(sceneDir(name) + "/" + name + ".avi");
    ASSERT_FALSE(frames.empty());
    detection::MotionSettings settings;
    settings.night = night;
    detection::MotionDetector plain(settings, truth.mask);
    std::vector<std::vector<cv::Rect>> expected;
    std::vector<detection::Detection> found;
    for (const cv::Mat& frame : frames) {
      plain.detect(frame, found);
      expected.emplace_back();
      for (const auto& d : found)
        expected.back().push_back(d.box);
    }
    for (const int threads : {1, 2}) {
      const Counted counted = count(name, truth, settings, threads);
      ASSERT_EQ(counted.boxes.size(), expected.size()) << name << ", " << threads << " threads";
      for (std::size_t f = 0; f < expected.size(); ++f)
        ASSERT_EQ(counted.boxes[f], expected[f]) << name << ", " << threads << " threads, frame " << f;
    }
  }
}

// A stateful detector of another kind: the run makes one and feeds it every
// frame once, in order, on any number of workers.
TEST(MotionCounting, ASequentialDetectorIsMadeOnceAndSeesEveryFrameInOrder) {
  const std::string video = support::samplePath("road.avi");
  const std::vector<cv::Mat> frames = support::decodeAllFrames(video);
  ASSERT_FALSE(frames.empty());
  struct Seen {
    int made = 0;
    std::size_t frames = 0;
    int wrong = 0;  // frames not the next of the video
  };
  struct Recorder : detection::Detector {
    Recorder(const std::vector<cv::Mat>& v, Seen& s) : video(v), seen(s) {}
    const std::vector<cv::Mat>& video;
    Seen& seen;
    void detect(const cv::Mat& picture, std::vector<detection::Detection>& found) override {
      found.clear();
      seen.wrong += seen.frames >= video.size() || cv::norm(picture, video[seen.frames], cv::NORM_INF) != 0;
      ++seen.frames;
    }
    bool sequential() const override { return true; }
  };
  for (const int threads : {1, 2}) {
    Seen seen;
    const detection::DetectorFactory factory = [&]() -> std::unique_ptr<detection::Detector> {
      ++seen.made;
      return std::make_unique<Recorder>(frames, seen);
    };
    std::string error;
    auto source = counting::VideoFileSource::open(video, error);
    ASSERT_TRUE(source) << error;
    counting::TrafficCounter counter({}, {});
    const auto outcome = counting::runCounting(*source, factory, threads, counter, nullptr, {}, nullptr);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(seen.made, 1) << threads << " threads";
    EXPECT_EQ(seen.frames, frames.size()) << threads << " threads";
    EXPECT_EQ(seen.wrong, 0) << threads << " threads";
  }
}

} // namespace
