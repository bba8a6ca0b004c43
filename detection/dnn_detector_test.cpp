// The neural network detector on tiny models whose outputs are known
// (testing/support/make_test_models.py builds them with python3-onnx): the
// decoding of each layout, the letterbox and its mapping back to the
// frame, thresholds, suppression per class, the classes kept, and the
// models refused before any work.
#include "dnn_detector.h"
#include "process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <opencv2/core/utils/logger.hpp>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

using namespace detection;

namespace {

const std::vector<std::string> kVehicles = {"car", "bus", "truck"};

std::string describe(const std::vector<Detection>& found) {
  std::ostringstream text;
  for (const Detection& d : found)
    text << d.label << " " << d.box << " " << d.score << "\n";
  return text.str();
}

struct Expected {
  cv::Rect box;
  std::string label;
  double score;
};

void expectDetections(const std::vector<Detection>& found, const std::vector<Expected>& expected,
                      double boxSlack = 0) {
  ASSERT_EQ(found.size(), expected.size()) << describe(found);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("detection " + std::to_string(i) + "\n" + describe(found));
    EXPECT_EQ(found[i].label, expected[i].label);
    EXPECT_NEAR(found[i].score, expected[i].score, 1e-4);
    if (boxSlack == 0) {
      EXPECT_EQ(found[i].box, expected[i].box);
    } else {
      EXPECT_NEAR(found[i].box.x, expected[i].box.x, boxSlack);
      EXPECT_NEAR(found[i].box.y, expected[i].box.y, boxSlack);
      EXPECT_NEAR(found[i].box.br().x, expected[i].box.br().x, boxSlack);
      EXPECT_NEAR(found[i].box.br().y, expected[i].box.br().y, boxSlack);
    }
  }
}

class DnnDetectorTest : public ::testing::Test {
protected:
  // The models are built once for the test program, in its own scratch
  // folder, by one run of the script.
  static void SetUpTestSuite() {
    dir_ = new std::string(support::scratchDir());
    const std::string& d = *dir_;
    // Four boxes in the network's pixels (size 640): a bus at 0.9 x 0.8, a
    // car at 0.5 x 1, a truck at 0.5 x 0.6 (under the default confidence),
    // a car at 1 x 0.9 reaching out of the picture's top-left corner.
    const std::string v5 =
        " --box 320,320,100,50,0.9,0.1,0.8,0.2 --box 100,200,40,40,0.5,1,0,0"
        " --box 500,400,60,60,0.5,0,0,0.6 --box 20,150,60,40,1,0.9,0,0";
    const std::string v8 =
        " --box 320,320,100,50,0.09,0.72,0.18 --box 100,200,40,40,0.5,0,0"
        " --box 500,400,60,60,0,0,0.3 --box 20,150,60,40,0.9,0,0";
    const std::string darknet =
        " --box 0.5,0.5,0.15625,0.078125,0.9,0.1,0.8,0.2"
        " --box 0.15625,0.3125,0.0625,0.0625,0.5,1,0,0"
        " --box 0.78125,0.625,0.09375,0.09375,0.5,0,0,0.6"
        " --box 0.03125,0.234375,0.09375,0.0625,1,0.9,0,0";
    // Three cars in the pixels of a 320 input, apart from each other.
    const std::string letterboxed =
        " --box 120,110,40,20,0.9,1 --box 10,70,20,20,0.9,1 --box 315,250,30,20,0.9,1";
    // Overlapping boxes of three classes (scores: A car .9, B car .8
    // overlapping A, C bus .7 on A, D truck .6, E truck .5 a third over
    // D, F car .35 alone).
    const std::string crowd =
        " --box 150,230,100,60,1,0.9,0,0 --box 160,235,100,60,1,0.8,0,0"
        " --box 155,230,100,60,1,0,0.7,0 --box 450,330,100,60,1,0,0,0.6"
        " --box 500,330,100,60,1,0,0,0.5 --box 320,410,40,20,1,0.35,0,0";
    const std::string commands =
        "onnx " + d + "/v5.onnx --layout v5 --classes 3" + v5 + "\n" +
        "onnx " + d + "/v8.onnx --layout v8 --classes 3" + v8 + "\n" +
        "darknet " + d + "/yolo.cfg " + d + "/yolo.weights --classes 3" + darknet + "\n" +
        "onnx " + d + "/letterbox.onnx --layout v5 --classes 1 --size 320" + letterboxed + "\n" +
        "onnx " + d + "/crowd.onnx --layout v5 --classes 3" + crowd + "\n" +
        "onnx " + d + "/four_dims.onnx --layout raw --shape 1,2,3,4\n" +
        "onnx " + d + "/three_dims.onnx --layout raw --shape 1,6,9\n" +
        "colour " + d + "/colour.onnx\n" +
        "speed " + d + "/speed640.onnx --size 640 --classes 80\n";
    support::writeFile(d + "/models.txt", commands);
    const support::Outcome made =
        support::run({PYTHON3_PATH, MAKE_TEST_MODELS, "list", d + "/models.txt"}, {},
                     support::Seconds(120));
    if (!made.exited || made.status != 0)
      failure_ = new std::string("the models could not be made: " + made.err);
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete failure_;
    dir_ = failure_ = nullptr;
  }
  void SetUp() override { ASSERT_FALSE(failure_) << *failure_; }

  static std::string model(const std::string& name) { return *dir_ + "/" + name; }

  static std::unique_ptr<DnnDetector> open(const std::string& name, const DnnSettings& settings,
                                           const std::string& config = "") {
    std::string error;
    auto detector = DnnDetector::open(model(name), config.empty() ? "" : model(config),
                                      settings, error);
    EXPECT_TRUE(detector) << error;
    return detector;
  }

  static std::string* dir_;
  static std::string* failure_;
};

std::string* DnnDetectorTest::dir_ = nullptr;
std::string* DnnDetectorTest::failure_ = nullptr;

DnnSettings vehicles() {
  DnnSettings settings;
  settings.classes = kVehicles;
  return settings;
}

} // namespace

// The same four boxes from each layout: confidence is objectness x class
// score where the layout has objectness, the class the best one, the boxes
// in the 640x360 frame (a 140-pixel margin above and below in the network's
// input), the one reaching out of the frame clipped, the truck under the
// confidence left out.
TEST_F(DnnDetectorTest, DecodesEachLayoutToTheSameDetections) {
  const struct {
    const char* model;
    const char* config;
  } cases[] = {{"v5.onnx", ""}, {"v8.onnx", ""}, {"yolo.weights", "yolo.cfg"}};
  const std::vector<Expected> expected = {{{0, 0, 50, 30}, "car", 0.9},
                                          {{80, 40, 40, 40}, "car", 0.5},
                                          {{270, 155, 100, 50}, "bus", 0.72}};
  const cv::Mat frame(360, 640, CV_8UC3, cv::Scalar(40, 80, 120));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto detector = open(c.model, vehicles(), c.config);
    ASSERT_TRUE(detector);
    std::vector<Detection> found;
    detector->detect(frame, found);
    expectDetections(found, expected);
    // Again on the same buffers: the same answer.
    detector->detect(frame, found);
    expectDetections(found, expected);
  }
}

// Boxes given in a 320 input's pixels come back to frames of every shape:
// scaled by 2 or 4, the margin above (or beside) taken off, an odd margin's
// extra row below the picture, boxes in the margin gone, boxes over the
// edge clipped.
TEST_F(DnnDetectorTest, MapsLetterboxedBoxesBackToTheFrame) {
  const struct {
    cv::Size frame;
    int size;
    std::vector<cv::Rect> boxes;
  } cases[] = {
      {{640, 360}, 320, {{0, 0, 40, 20}, {200, 60, 80, 40}, {600, 340, 40, 20}}},
      {{1280, 720}, 320, {{0, 0, 80, 40}, {400, 120, 160, 80}, {1200, 680, 80, 40}}},
      {{360, 640}, 320, {{60, 200, 80, 40}}},
      {{640, 350}, 320, {{0, 0, 40, 16}, {200, 56, 80, 40}, {600, 336, 40, 14}}},
      {{640, 360}, 640, {{300, 100, 30, 20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.frame.width) + "x" + std::to_string(c.frame.height) +
                 " at " + std::to_string(c.size));
    DnnSettings settings;
    settings.size = c.size;
    settings.classes = {"car"};
    auto detector = open("letterbox.onnx", settings);
    ASSERT_TRUE(detector);
    std::vector<Detection> found;
    detector->detect(cv::Mat(c.frame, CV_8UC3, cv::Scalar::all(0)), found);
    std::vector<Expected> expected;
    for (const cv::Rect& box : c.boxes)
      expected.push_back({box, "car", 0.9});
    expectDetections(found, expected);
  }
}

// What the network is fed: the colour model's box moves with the mean of
// the input's red and blue channels (scaled to 0..1, red first), the grey
// margin counting in it.
TEST_F(DnnDetectorTest, FeedsTheNetworkRgbScaledToOneWithGreyMargins) {
  const struct {
    const char* what;
    cv::Mat frame;
    cv::Rect box;
  } cases[] = {
      {"red", cv::Mat(640, 640, CV_8UC3, cv::Scalar(0, 0, 255)), {275, 275, 50, 50}},
      {"blue", cv::Mat(640, 640, CV_8UC3, cv::Scalar(255, 0, 0)), {125, 475, 50, 50}},
      {"white, one channel", cv::Mat(640, 640, CV_8UC1, cv::Scalar(255)), {325, 475, 50, 50}},
      // Half margin: red mean (1 + 114/255) / 2, blue 114/255 / 2; the box
      // is 160 rows higher in the frame than in the input.
      {"red between margins", cv::Mat(320, 640, CV_8UC3, cv::Scalar(0, 0, 255)),
       {231, 160, 50, 50}},
  };
  DnnSettings settings;
  settings.classes = {"car"};
  auto detector = open("colour.onnx", settings);
  ASSERT_TRUE(detector);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Detection> found;
    detector->detect(c.frame, found);
    // The network sums 400,000 floats for its mean: a fraction of a pixel.
    expectDetections(found, {{c.box, "car", 1.0}}, 1);
  }
}

// Suppression within a class only, the overlap and confidence settings,
// and the classes kept, on one crowd of boxes (A car .9, B car .8 over A,
// C bus .7 over A, D truck .6, E truck .5 a third over D, F car .35).
TEST_F(DnnDetectorTest, SuppressesPerClassAndKeepsWhatIsAsked) {
  const std::map<char, Expected> crowd = {
      {'A', {{100, 200, 100, 60}, "car", 0.9}},  {'B', {{110, 205, 100, 60}, "car", 0.8}},
      {'C', {{105, 200, 100, 60}, "bus", 0.7}},  {'D', {{400, 300, 100, 60}, "truck", 0.6}},
      {'E', {{450, 300, 100, 60}, "truck", 0.5}}, {'F', {{300, 400, 40, 20}, "car", 0.35}},
  };
  const struct {
    const char* what;
    float confidence, nms;
    std::vector<std::string> keep;
    std::string expected;  // in the order found
  } cases[] = {
      {"defaults: B under A, C beside it", 0.4f, 0.45f, {}, "ACDE"},
      {"a lower overlap takes E too", 0.4f, 0.3f, {}, "ACD"},
      {"no suppression at overlap 1", 0.4f, 1.0f, {}, "ACBDE"},
      {"a lower confidence lets F in", 0.3f, 0.45f, {}, "ACDEF"},
      {"B above the confidence but under A", 0.75f, 0.45f, {}, "A"},
      {"trucks only", 0.4f, 0.45f, {"truck"}, "DE"},
      {"cars and buses", 0.4f, 0.45f, {"car", "bus"}, "AC"},
  };
  const cv::Mat frame(640, 640, CV_8UC3, cv::Scalar::all(0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DnnSettings settings = vehicles();
    settings.confidence = c.confidence;
    settings.nms = c.nms;
    settings.keep = c.keep;
    auto detector = open("crowd.onnx", settings);
    ASSERT_TRUE(detector);
    std::vector<Detection> found;
    detector->detect(frame, found);
    std::vector<Expected> expected;
    for (char letter : c.expected)
      expected.push_back(crowd.at(letter));
    expectDetections(found, expected);
  }
}

// Every model or setting that cannot work is refused at once with one line
// naming it, and nothing of OpenCV's own reports reaches standard error.
TEST_F(DnnDetectorTest, RefusesModelsThatCannotWorkWithOneLine) {
  const std::string d = *dir_;
  const std::string onnx = support::readFile(model("v5.onnx"));
  support::writeFile(d + "/cut.onnx", onnx.substr(0, onnx.size() / 2));
  support::writeFile(d + "/text.onnx", "not a model\n");
  const std::string weights = support::readFile(model("yolo.weights"));
  support::writeFile(d + "/cut.weights", weights.substr(0, weights.size() - 8));
  support::writeFile(d + "/long.weights", weights + std::string(64, '\0'));
  support::writeFile(d + "/noise.cfg", "[net]\nwidth=640\n[wobble]\nsize=3\n");
  support::writeFile(d + "/model.pb", onnx);
  const DnnSettings coco;
  DnnSettings two = vehicles();
  two.classes.pop_back();
  DnnSettings tram = vehicles();
  tram.keep = {"car", "tram"};
  DnnSettings small = coco;
  small.size = 320;
  DnnSettings zero = vehicles();
  zero.size = 0;

  const struct {
    const char* what;
    std::string model, config;
    DnnSettings settings;
    std::vector<std::string> said;  // in the line
  } cases[] = {
      {"four dimensions", "four_dims.onnx", "", coco, {"four_dims.onnx", "1x2x3x4"}},
      {"three dimensions of no layout", "three_dims.onnx", "", coco, {"three_dims.onnx", "1x6x9"}},
      {"80 class names for a YOLOv5 of 3", "v5.onnx", "", coco, {"v5.onnx", "1x4x8", "80"}},
      {"2 class names for a YOLOv8 of 3", "v8.onnx", "", two, {"v8.onnx", "1x7x4", "C = 2"}},
      {"80 class names for a Darknet of 3", "yolo.weights", "yolo.cfg", coco,
       {"yolo.weights", "80 classes"}},
      {"exported at another size", "speed640.onnx", "", small,
       {"speed640.onnx", "does not run on a 320x320"}},
      {"cut ONNX", "cut.onnx", "", vehicles(), {"cut.onnx", "could not be read"}},
      {"text as ONNX", "text.onnx", "", vehicles(), {"text.onnx", "could not be read"}},
      {"missing ONNX", "missing.onnx", "", vehicles(), {"missing.onnx", "cannot be read"}},
      {"cut weights", "cut.weights", "yolo.cfg", vehicles(), {"cut.weights", "126 values", "128"}},
      {"weights of another network", "long.weights", "yolo.cfg", vehicles(),
       {"long.weights", "144 values"}},
      {"damaged cfg", "yolo.weights", "noise.cfg", vehicles(), {"noise.cfg", "wobble"}},
      {"weights without their cfg", "yolo.weights", "", vehicles(), {"yolo.weights", ".cfg"}},
      {"ONNX with a config", "v5.onnx", "yolo.cfg", vehicles(), {"v5.onnx", "no config"}},
      {"no known format", "model.pb", "", vehicles(), {"model.pb", "neither"}},
      {"an unknown class to keep", "v5.onnx", "", tram, {"\"tram\"", "3 class names"}},
      {"size 0", "v5.onnx", "", zero, {"size 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    testing::internal::CaptureStderr();
    auto detector = DnnDetector::open(model(c.model), c.config.empty() ? "" : model(c.config),
                                      c.settings, error);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(detector);
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    for (const std::string& part : c.said)
      EXPECT_NE(error.find(part), std::string::npos) << error;
    EXPECT_EQ(printed, "");
  }
  // The quiet spell is over: OpenCV's log level is as it was.
  EXPECT_NE(cv::utils::logging::getLogLevel(), cv::utils::logging::LOG_LEVEL_SILENT);
}

// The margins are repainted when the next picture lies elsewhere in the
// square, so nothing of a former picture is fed to the network.
TEST_F(DnnDetectorTest, LetterboxLeavesNothingOfTheFormerPicture) {
  cv::Mat square, colour;
  const cv::Mat wide(360, 640, CV_8UC3, cv::Scalar(0, 0, 255));
  const cv::Mat tall(640, 360, CV_8UC3, cv::Scalar(255, 0, 0));
  letterbox(wide, 320, square, colour);
  const Letterbox placed = letterbox(tall, 320, square, colour);
  EXPECT_EQ(placed.placed, cv::Rect(70, 0, 180, 320));
  cv::Mat expected(320, 320, CV_8UC3, cv::Scalar::all(114));
  expected(placed.placed).setTo(cv::Scalar(255, 0, 0));
  EXPECT_EQ(cv::norm(square, expected, cv::NORM_INF), 0);
}

// One network per worker: each detector made by the factory works on its
// own; a model that cannot work throws the line open() gives.
TEST_F(DnnDetectorTest, FactoryMakesIndependentDetectorsOrThrowsTheLine) {
  const DetectorFactory factory = dnnFactory(model("v8.onnx"), "", vehicles());
  auto first = factory();
  auto second = factory();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.get(), second.get());
  const cv::Mat frame(360, 640, CV_8UC3, cv::Scalar::all(0));
  std::vector<Detection> a, b;
  first->detect(frame, a);
  second->detect(frame, b);
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  for (std::size_t i = 0; i < a.size(); ++i)
    EXPECT_EQ(a[i].box, b[i].box);

  const DetectorFactory broken = dnnFactory(model("four_dims.onnx"), "", vehicles());
  try {
    broken();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("four_dims.onnx"), std::string::npos) << e.what();
  }
}
