// The track classifier on the street of six kinds (tools/class_scenes.h):
// trained by track_classifier_train on 100 frames labelled from the truth,
// it knows the boxes of the frames it did not see, and traffic_count
// --classifier with the motion detector counts each kind on each line and
// in each direction within 5% of the truth. Bad input is refused in one
// line with status 1.
#include "box_features.h"
#include "class_labels.h"
#include "class_model.h"
#include "process.h"
#include "test_support.h"
#include "traffic_count_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

namespace {

const char* const kScene = "class_street";
constexpr std::size_t kLabelledFrames = 100;

// The scene's truth, giving objects with per-frame boxes and kinds, the counting lines and each
// kind's crossings.
nlohmann::json truth() {
  return nlohmann::json::parse(support::readFile(support::samplePath(std::string(kScene) + ".truth.json")));
}

// A box on or past any border counts as touching it, so only boxes whole in the picture are kept.
bool touchesEdge(const cv::Rect& b, cv::Size size) {
  return b.x <= 0 || b.y <= 0 || b.x + b.width >= size.width || b.y + b.height >= size.height;
}

// Per frame, the boxes whole in the picture, with their kinds.
std::map<int, std::vector<training::LabelledBox>> boxesByFrame(const nlohmann::json& t, cv::Size size) {
  std::map<int, std::vector<training::LabelledBox>> frames;
  for (const auto& o : t["objects"]) {
    const int first = o["first_frame"].get<int>();
    // An object's k-th box belongs to frame first_frame + k; an empty box still advances k.
    int k = 0;
    for (const auto& b : o["boxes"]) {
      const cv::Rect box(b[0].get<int>(), b[1].get<int>(), b[2].get<int>(), b[3].get<int>());
      // The kind becomes the label; the picture name is filled in when the frame is written.
      if (!box.empty() && !touchesEdge(box, size))
        frames[first + k].push_back({"", box, o["kind"].get<std::string>(), 0});
      ++k;
    }
  }
  return frames;
}

// 100 frames written with their boxes as DIR/labels.csv, as a person
// labelling the video would choose them: for each kind in turn, frames
// spread evenly over those that show one whole (so that a long lorry,
// whole in few frames, is labelled as often as the people who fill the
// footways); and the frames left out.
struct Labelled {
  std::string dir;
  std::set<int> frames;
};

Labelled labelFrames(const std::map<int, std::vector<training::LabelledBox>>& boxes) {
  Labelled l{support::scratchDir() + "/labels", {}};
  std::map<std::string, std::vector<int>> showing;
  // Each kind's frames in rising order, since the map is walked by frame number; a frame is listed
  // once per kind however many boxes of that kind it holds.
  for (const auto& [frame, b] : boxes)
    for (const training::LabelledBox& box : b)
      if (showing[box.label].empty() || showing[box.label].back() != frame)
        showing[box.label].push_back(frame);
  // Round after round, each kind's next frame; a frame two kinds share
  // is labelled once.
  std::set<int> chosen;
  // With six kinds, perKind is 100 / 6 + 1 = 17.
  const std::size_t perKind = kLabelledFrames / showing.size() + 1;
  for (std::size_t i = 0; chosen.size() < kLabelledFrames; ++i)
    for (const auto& [kind, frames] : showing)
      if (chosen.size() < kLabelledFrames)
        chosen.insert(frames[(frames.size() * (2 * i + 1) / (2 * perKind)) % frames.size()]);
  cv::VideoCapture video(support::samplePath(std::string(kScene) + ".avi"));
  std::vector<training::LabelledBox> rows;
  cv::Mat picture;
  l.frames = chosen;
  for (const int frame : chosen) {
    // Seeks to the frame, so the written picture is the one the truth's boxes describe.
    video.set(cv::CAP_PROP_POS_FRAMES, frame);
    EXPECT_TRUE(video.read(picture));
    char name[64];
    std::snprintf(name, sizeof name, "pictures/frame-%05d.png", frame);
    std::filesystem::create_directories(l.dir + "/pictures");
    EXPECT_TRUE(cv::imwrite(l.dir + "/" + name, picture));
    // A copy of each box, with its picture set to the written file's name relative to the folder.
    for (training::LabelledBox b : boxes.at(frame)) {
      b.picture = name;
      rows.push_back(b);
    }
  }
  std::string error;
  EXPECT_TRUE(training::writeLabels(training::labelsPath(l.dir), rows, error)) << error;
  return l;
}

// The model, trained by the program on the labelled frames.
struct Trained {
  Labelled labelled;
  std::string model;
  support::Outcome run;
};

// Runs the training program as a child process and allows it five minutes.
Trained train(const std::map<int, std::vector<training::LabelledBox>>& boxes) {
  Trained t{labelFrames(boxes), "", {}};
  t.model = support::scratchDir() + "/street.yml";
  t.run = support::run({TRACK_CLASSIFIER_TRAIN_PATH, "-labels", t.labelled.dir, "-out", t.model}, {},
                       support::Seconds(300));
  return t;
}

TEST(TrackClassifier, KnowsEveryKindInTheFramesItWasNotShown) {
  const nlohmann::json t = truth();
  cv::VideoCapture video(support::samplePath(std::string(kScene) + ".avi"));
  const cv::Size size(static_cast<int>(video.get(cv::CAP_PROP_FRAME_WIDTH)),
                      static_cast<int>(video.get(cv::CAP_PROP_FRAME_HEIGHT)));
  // Boxes are judged whole against the video's reported frame size.
  const auto boxes = boxesByFrame(t, size);
  const Trained trained = train(boxes);
  ASSERT_EQ(trained.run.status, 0) << trained.run.err;
  // The program's output must include its confusion matrix.
  EXPECT_NE(trained.run.out.find("confusion matrix"), std::string::npos) << trained.run.out;
  std::string error;
  const auto model = classify::ClassModel::load(trained.model, error);
  ASSERT_TRUE(model) << error;
  std::cout << trained.run.out;

  // Every fifth frame of the rest, each box as the counting run would see it.
  classify::BoxFeatures features(model->settings(), nullptr);
  std::map<std::string, std::pair<int, int>> score;  // kind: right, all
  cv::Mat picture, row;
  for (int frame = 0; video.read(picture); ++frame) {
    const auto at = boxes.find(frame);
    // Every fifth frame that holds boxes and was not among the labelled ones.
    if (frame % 5 != 0 || at == boxes.end() || trained.labelled.frames.count(frame))
      continue;
    for (const training::LabelledBox& b : at->second) {
      ASSERT_TRUE(features.compute(picture, b.box, row));
      double sure = 0;
      const std::string& guess = model->classes()[static_cast<std::size_t>(model->predict(row, sure))];
      score[b.label].first += guess == b.label;
      ++score[b.label].second;
    }
  }
  // All six kinds must appear among the held-out boxes.
  ASSERT_EQ(score.size(), 6u);
  for (const auto& [kind, s] : score) {
    std::printf("%-8s %4d of %4d held-out boxes right\n", kind.c_str(), s.first, s.second);
    // At least 95% right per kind: of 200 boxes, 190.
    EXPECT_GE(s.first, 0.95 * s.second) << kind;
  }
}

TEST(TrackClassifier, CountsEachKindOnEachLineBothWaysWithinFivePerCent) {
  const nlohmann::json t = truth();
  // Here boxes are judged whole against a fixed 480 x 270 picture rather than the video's reported
  // size.
  const Trained trained = train(boxesByFrame(t, {480, 270}));
  ASSERT_EQ(trained.run.status, 0) << trained.run.err;

  counting::TrafficCountOptions o;
  o.detectors = {"motion"};
  o.classifier = trained.model;
  o.source = support::samplePath(std::string(kScene) + ".avi");
  o.noWindow = true;
  o.run.threads = 2;
  for (const auto& line : t["lines"])
    o.lines.push_back(line.get<std::string>());
  o.json = support::scratchDir() + "/s.json";
  std::ostringstream out, err;
  std::atomic<bool> stop{false};
  counting::TrafficCountIo io(out, err, stop);
  ASSERT_EQ(counting::runTrafficCount(o, io), 0) << err.str();
  const auto summary = nlohmann::json::parse(support::readFile(o.json));

  // Keyed by line, kind and direction. The truth lists one entry per crossing; the summary gives
  // totals per class and direction.
  std::map<std::tuple<std::string, std::string, std::string>, int> expected, counted;
  for (const auto& c : t["kind_crossings"])
    ++expected[{c["line"].get<std::string>(), c["kind"].get<std::string>(), c["direction"].get<std::string>()}];
  for (const auto& line : summary["lines"])
    for (const auto& [kind, totals] : line["classes"].items())
      for (const char* direction : {"in", "out"})
        counted[{line["name"].get<std::string>(), kind, direction}] += totals[direction].get<int>();
  for (const auto& [key, n] : expected) {
    const auto& [line, kind, direction] = key;
    const int got = counted[key];
    std::printf("%-5s %-8s %-3s truth %3d counted %3d\n", line.c_str(), kind.c_str(), direction.c_str(), n, got);
    // The allowed error is 5% rounded up: 30 crossings allow 2, and 10 allow 1, so any nonzero
    // truth allows at least 1.
    EXPECT_LE(std::abs(got - n), std::ceil(0.05 * n)) << line << " " << kind << " " << direction;
  }
  // Any count under a key the truth never has must be zero.
  for (const auto& [key, n] : counted)
    EXPECT_TRUE(expected.count(key) || n == 0) << std::get<1>(key) << " counted but never there";
  // How sure the split is stands beside every class.
  for (const auto& [kind, totals] : summary["lines"][0]["classes"].items())
    EXPECT_TRUE(totals.contains("class_share")) << kind;
}

} // namespace

namespace {

TEST(TrackClassifierTrain, RefusesBadInputInOneLineWithStatusOne) {
  const std::string dir = support::scratchDir();
  std::filesystem::create_directories(dir + "/pics");
  cv::imwrite(dir + "/pics/a.png", cv::Mat(64, 64, CV_8UC3, cv::Scalar(90, 100, 110)));
  // Makes a folder holding a copy of the 64 x 64 picture and, unless labels is empty, a labels.csv
  // with its header row; returns the folder's path.
  const auto folder = [&](const std::string& name, const std::string& labels) {
    std::filesystem::create_directories(dir + "/" + name);
    std::filesystem::copy_file(dir + "/pics/a.png", dir + "/" + name + "/a.png",
                               std::filesystem::copy_options::overwrite_existing);
    if (!labels.empty())
      support::writeFile(dir + "/" + name + "/labels.csv", "picture,x,y,width,height,class\n" + labels);
    return dir + "/" + name;
  };
  // Each case gives what is wrong, the arguments, and a text the one-line error must contain.
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {"no labels file", {"-labels", folder("none", "")}, "labels.csv"},
      {"no box with a class", {"-labels", folder("unlabelled", "a.png,1,1,20,20,\n")}, "has no box with a class"},
      {"one class", {"-labels", folder("one", "a.png,1,1,20,20,car\na.png,30,30,20,20,car\n")},
       "one class only (car)"},
      {"a picture it cannot read", {"-labels", folder("missing", "a.png,1,1,20,20,car\nb.png,1,1,20,20,van\n")},
       "b.png"},
      {"a box outside its picture", {"-labels", folder("outside", "a.png,1,1,20,20,car\na.png,50,50,20,20,van\n")},
       "outside"},
      {"an unknown kind", {"-labels", folder("kind", "a.png,1,1,20,20,car\n"), "-kind", "forest"}, "forest"},
  };
  // Each run must exit with 1, write one line on stderr naming the problem, and leave no model
  // file behind.
  for (const auto& c : cases) {
    std::vector<std::string> argv = {TRACK_CLASSIFIER_TRAIN_PATH, "-out", dir + "/m.yml"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const support::Outcome run = support::run(argv);
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_EQ(support::lines(run.err).size(), 1u) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.what << ": " << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir + "/m.yml")) << c.what;
  }
}

TEST(TrackClassifierModel, AFileOfAnotherKindIsRefusedByTrafficCountInOneLine) {
  const std::string dir = support::scratchDir();
  // Has the right kind key and format but only one class and nothing else, so load refuses it as
  // damaged.
  support::writeFile(dir + "/damaged.yml", "%YAML:1.0\n---\nquillmor_track_classifier: 1\nclasses: [car]\n");
  // A sample XML file of another kind, the damaged model and a file that does not exist; each must
  // be refused in one line naming the --classifier option and the path.
  for (const std::string& model : {support::samplePath("cars.xml"), dir + "/damaged.yml", dir + "/none.yml"}) {
    counting::TrafficCountOptions o;
    o.detectors = {"motion"};
    o.classifier = model;
    o.source = support::samplePath(std::string(kScene) + ".avi");
    o.noWindow = true;
    std::ostringstream out, err;
    std::atomic<bool> stop{false};
    counting::TrafficCountIo io(out, err, stop);
    EXPECT_EQ(counting::runTrafficCount(o, io), 1) << model;
    EXPECT_EQ(support::lines(err.str()).size(), 1u) << err.str();
    EXPECT_NE(err.str().find("--classifier"), std::string::npos) << err.str();
    EXPECT_NE(err.str().find(model), std::string::npos) << err.str();
  }
}

} // namespace
