// Choosing detectors: the --detector texts, several detectors merged by
// class, and the mask.
#include "detector_set.h"
#include "detector_choice.h"
#include "mask.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

using namespace detection;

// Each text is parsed and then written back; the written form always names the cascade's class, so
// "cascade:models/cars.xml" comes back with "=cars" added.
TEST(DetectorChoice, ReadsEachKind) {
  const struct {
    const char* text;
    DetectorChoice::Kind kind;
    const char* path;
    const char* extra;
    const char* written;
  } cases[] = {
      {"cascade:models/cars.xml", DetectorChoice::Cascade, "models/cars.xml", "cars",
       "cascade:models/cars.xml=cars"},
      {"cascade:cars.xml=vans", DetectorChoice::Cascade, "cars.xml", "vans", "cascade:cars.xml=vans"},
      // A folder named with "=": split at the last one.
      {"cascade:run=2/bus.xml=bus", DetectorChoice::Cascade, "run=2/bus.xml", "bus",
       "cascade:run=2/bus.xml=bus"},
      {"motion", DetectorChoice::Motion, "", "", "motion"},
      {"dnn:yolo.onnx", DetectorChoice::Dnn, "yolo.onnx", "", "dnn:yolo.onnx"},
      {"dnn:x.weights=x.cfg", DetectorChoice::Dnn, "x.weights", "x.cfg", "dnn:x.weights=x.cfg"},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto choice = parseDetectorChoice(c.text, error);
    ASSERT_TRUE(choice) << c.text << ": " << error;
    EXPECT_EQ(choice->kind, c.kind) << c.text;
    EXPECT_EQ(choice->path, c.path) << c.text;
    EXPECT_EQ(choice->extra, c.extra) << c.text;
    EXPECT_EQ(formatDetectorChoice(*choice), c.written) << c.text;
  }
}

// Every refusal must start with the quoted text, contain the given phrase and hold no line break.
TEST(DetectorChoice, RefusesMalformedTextsNamingThem) {
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"", "expected cascade:FILE[=CLASS], motion or dnn:MODEL[=CONFIG]"},
      {"cars.xml", "expected cascade:FILE"},
      {"Motion", "expected cascade:FILE"},
      {"haar:cars.xml", "expected cascade:FILE"},
      {"cascade", "no cascade file"},
      {"cascade:", "no cascade file"},
      {"cascade:=cars", "no cascade file before"},
      {"cascade:cars.xml=", "no class after"},
      {"cascade:models/", "gives no class"},
      {"motion:fast", "motion takes nothing after it"},
      {"dnn", "no model file"},
      {"dnn:", "no model file"},
      {"dnn:=x.cfg", "no model file before"},
      {"dnn:x.weights=", "no config file after"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parseDetectorChoice(c.text, error)) << c.text;
    // rfind from position 0 returns 0 only when the error begins with the prefix.
    EXPECT_EQ(error.rfind(std::string("--detector \"") + c.text + "\": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

// The first file mixes surrounding spaces, a carriage return before a line end and a blank line;
// the second file holds only blank lines.
TEST(ClassNames, ReadsOneALine) {
  const std::string dir = support::scratchDir();
  support::writeFile(dir + "/names.txt", "car\n  bus \r\n\nheavy truck\n");
  support::writeFile(dir + "/empty.txt", "\n \n");
  std::vector<std::string> names;
  std::string error;
  ASSERT_TRUE(readClassNames(dir + "/names.txt", names, error)) << error;
  EXPECT_EQ(names, (std::vector<std::string>{"car", "bus", "heavy truck"}));
  // `names` still holds the three names from the first read here; only the return value and the
  // message are checked.
  EXPECT_FALSE(readClassNames(dir + "/empty.txt", names, error));
  EXPECT_NE(error.find("empty.txt\" name no class"), std::string::npos) << error;
  EXPECT_FALSE(readClassNames(dir + "/missing.txt", names, error));
  // The reason given is the system's own text for errno after the failed open.
  EXPECT_NE(error.find("missing.txt\": No such file"), std::string::npos) << error;
}

namespace {

// Gives the same detections for every picture.
class FixedDetector : public Detector {
public:
  // With `sequential` set, it stands in for a detector that must see every frame in order, which a
  // set or mask wrapper must then report.
  explicit FixedDetector(std::vector<Detection> found, bool sequential = false)
      : found_(std::move(found)), sequential_(sequential) {}
  // It copies its fixed list over `found`, replacing whatever the caller left there.
  void detect(const cv::Mat&, std::vector<Detection>& found) override { found = found_; }
  bool sequential() const override { return sequential_; }

private:
  std::vector<Detection> found_;
  bool sequential_;
};

// Each detection is written as label@x,y:score with one decimal, so a whole list compares as one
// string and shows in full when a check fails.
std::string shown(const std::vector<Detection>& found) {
  std::string text;
  for (const Detection& d : found)
    text += d.label + "@" + std::to_string(d.box.x) + "," + std::to_string(d.box.y) + ":" +
            cv::format("%.1f", d.score) + " ";
  return text;
}

} // namespace

TEST(DetectorSet, ClassesOverlappingByHalfKeepTheSurerBox) {
  // Two detectors: cars from the first, buses from the second. Box overlaps
  // of 100 x 100 boxes: shifted by 33 pixels, IoU = 67 / 133 = 0.504;
  // shifted by 34, IoU = 66 / 134 = 0.493.
  const auto at = [](int x, int y) { return cv::Rect(x, y, 100, 100); };
  // In each case the cars come from the first member and the buses from the second, and that order
  // settles ties.
  const struct {
    const char* name;
    std::vector<Detection> cars, buses;
    std::string kept;
  } cases[] = {
      {"apart, both kept", {{at(0, 0), "cars", 0.5}}, {{at(300, 0), "buses", 0.9}},
       "cars@0,0:0.5 buses@300,0:0.9 "},
      {"same place, surer bus", {{at(0, 0), "cars", 0.5}}, {{at(0, 0), "buses", 0.9}},
       "buses@0,0:0.9 "},
      {"same place, surer car", {{at(0, 0), "cars", 0.9}}, {{at(0, 0), "buses", 0.5}},
       "cars@0,0:0.9 "},
      {"IoU just over a half", {{at(0, 0), "cars", 0.5}}, {{at(33, 0), "buses", 0.9}},
       "buses@33,0:0.9 "},
      {"IoU just under a half", {{at(0, 0), "cars", 0.5}}, {{at(34, 0), "buses", 0.9}},
       "cars@0,0:0.5 buses@34,0:0.9 "},
      {"equal scores: the first detector's", {{at(0, 0), "cars", 0.7}}, {{at(0, 0), "buses", 0.7}},
       "cars@0,0:0.7 "},
      {"one class overlapping itself is left alone",
       {{at(0, 0), "cars", 0.5}, {at(10, 0), "cars", 0.4}}, {},
       "cars@0,0:0.5 cars@10,0:0.4 "},
      // The bus beats the first car; the second car overlaps only the
      // dropped first car and the bus by less than half: kept.
      {"a dropped box drops nothing", {{at(0, 0), "cars", 0.5}, {at(60, 0), "cars", 0.3}},
       {{at(20, 0), "buses", 0.9}}, "buses@20,0:0.9 cars@60,0:0.3 "},
      // The surer car drops both buses at its place; the weaker car is
      // kept beside it (its own detector's business).
      {"one box drops several", {{at(0, 0), "cars", 0.9}, {at(5, 0), "cars", 0.2}},
       {{at(2, 0), "buses", 0.6}, {at(4, 0), "buses", 0.8}}, "cars@0,0:0.9 cars@5,0:0.2 "},
  };
  const cv::Mat picture(200, 400, CV_8UC1, cv::Scalar(0));
  // In "a dropped box drops nothing", the bus at x = 20 overlaps the car at 0 by 80 / 120 = 0.67
  // and drops it, but it overlaps the car at 60 by only 60 / 140 = 0.43, so that car stays.
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<Detector>> members;
    members.push_back(std::make_unique<FixedDetector>(c.cars));
    members.push_back(std::make_unique<FixedDetector>(c.buses));
    // In "one box drops several", the car at 0 overlaps the bus at 2 by 98 / 102 and the bus at 4
    // by 96 / 104; with equal scores the stable ranking puts the first member's box first.
    DetectorSet set(std::move(members));
    // The stale box must not survive, because detect replaces `found` whole.
    std::vector<Detection> found{{at(1, 1), "stale", 0.1}};
    set.detect(picture, found);
    EXPECT_EQ(shown(found), c.kept) << c.name;
    // The same again from the set's reused buffers.
    set.detect(picture, found);
    EXPECT_EQ(shown(found), c.kept) << c.name;
  }
}

// `made` counts the detectors built across all the factories below, which shows that each call
// builds one detector per factory.
TEST(DetectorSet, FactoryMakesOneOfEachAndIsSequentialWhenAMemberIs) {
  int made = 0;
  const auto fixed = [&](std::string label, bool sequential) -> DetectorFactory {
    return [&made, label, sequential] {
      ++made;
      return std::make_unique<FixedDetector>(
          std::vector<Detection>{{cv::Rect(0, 0, 10, 10), label, 1}}, sequential);
    };
  };
  // One factory comes back unwrapped, so the detector is the FixedDetector itself and not a
  // DetectorSet.
  const auto one = detectorSetFactory({fixed("cars", false)})();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(dynamic_cast<DetectorSet*>(one.get()), nullptr);
  // Two factories build two members, which takes the count from 1 to 3.
  const auto two = detectorSetFactory({fixed("cars", false), fixed("buses", false)})();
  EXPECT_EQ(made, 3);
  EXPECT_FALSE(two->sequential());
  // A set is sequential as soon as one of its members is.
  EXPECT_TRUE(detectorSetFactory({fixed("cars", false), fixed("motion", true)})()->sequential());
}

TEST(Mask, ReadsAnyPictureBlackMeaningNothing) {
  const std::string dir = support::scratchDir();
  // Grey: left half black. Colour: black except one pixel that is only
  // blue, which is not black. 16-bit grey: a dark value that is not zero.
  cv::Mat grey(4, 6, CV_8UC1, cv::Scalar(200));
  grey.colRange(0, 3).setTo(0);
  cv::Mat colour(4, 6, CV_8UC3, cv::Scalar(0, 0, 0));
  // Only the blue channel is set, to 1, so the smallest nonzero value must still count as not
  // black.
  colour.at<cv::Vec3b>(2, 5) = cv::Vec3b(1, 0, 0);
  cv::Mat deep(4, 6, CV_16UC1, cv::Scalar(0));
  // A 16-bit value of 1 must come out as 255, so the mask keeps any nonzero pixel rather than
  // scaling the depth down to 8 bits.
  deep.at<unsigned short>(0, 0) = 1;
  ASSERT_TRUE(cv::imwrite(dir + "/grey.png", grey));
  ASSERT_TRUE(cv::imwrite(dir + "/colour.bmp", colour));
  ASSERT_TRUE(cv::imwrite(dir + "/deep.png", deep));
  std::string error;

  cv::Mat mask = readMask(dir + "/grey.png", error);
  ASSERT_EQ(mask.size(), cv::Size(6, 4)) << error;
  // Whatever the file's depth and channels, the mask comes back as one 8-bit channel.
  EXPECT_EQ(mask.type(), CV_8UC1);
  EXPECT_EQ(cv::countNonZero(mask.colRange(0, 3)), 0);
  EXPECT_EQ(cv::countNonZero(mask.colRange(3, 6)), 12);

  mask = readMask(dir + "/colour.bmp", error);
  ASSERT_EQ(mask.size(), cv::Size(6, 4)) << error;
  EXPECT_EQ(cv::countNonZero(mask), 1);
  EXPECT_EQ(mask.at<uchar>(2, 5), 255);

  mask = readMask(dir + "/deep.png", error);
  ASSERT_EQ(mask.size(), cv::Size(6, 4)) << error;
  EXPECT_EQ(cv::countNonZero(mask), 1);
  EXPECT_EQ(mask.at<uchar>(0, 0), 255);

  // An empty text means the sizes agree; otherwise one line gives both sizes as width x height.
  EXPECT_EQ(maskSizeProblem(mask, "m.png", {6, 4}), "");
  EXPECT_EQ(maskSizeProblem(mask, "m.png", {640, 360}),
            "the mask \"m.png\" is 6 x 4 but the video is 640 x 360");

  support::writeFile(dir + "/words.png", "not a picture\n");
  const std::string png = support::readFile(dir + "/grey.png");
  // Half of a valid PNG is a file that starts right but ends early, and it must be refused too.
  support::writeFile(dir + "/cut.png", png.substr(0, png.size() / 2));
  for (const std::string name : {"missing.png", "words.png", "cut.png"}) {
    error.clear();
    EXPECT_TRUE(readMask(dir + "/" + name, error).empty()) << name;
    // Every failure leaves an empty mask and a message that starts with the path in quotes.
    EXPECT_EQ(error.rfind("cannot read the mask \"" + dir + "/" + name + "\": ", 0), 0u) << error;
  }
}

TEST(Mask, DropsDetectionsCentredOnBlack) {
  // 100 x 100, black left of x = 50 and in the bottom row.
  cv::Mat mask(100, 100, CV_8UC1, cv::Scalar(255));
  mask.colRange(0, 50).setTo(0);
  mask.row(99).setTo(0);
  // The kept flags fix the centre at x + width / 2 and y + height / 2 with integer division, and a
  // centre off the picture counts as black.
  const struct {
    cv::Rect box;
    bool kept;
  } cases[] = {
      {{40, 10, 20, 20}, true},    // centre x = 50: the first white column
      {{39, 10, 20, 20}, false},   // centre x = 49
      {{40, 10, 19, 20}, false},   // centre x = 40 + 9
      {{0, 0, 98, 10}, false},     // mostly white, centre on black
      {{60, 89, 10, 20}, false},   // centre on the black bottom row
      {{60, 88, 10, 20}, true},
      {{90, 90, 30, 30}, false},   // centre outside the picture
  };
  std::vector<Detection> found;
  for (const auto& c : cases)
    found.push_back({c.box, "cars", 1});
  std::vector<Detection> expected;
  for (const auto& c : cases)
    if (c.kept)
      expected.push_back({c.box, "cars", 1});
  // applyMask filters in place, and the survivors must keep their order.
  applyMask(mask, found);
  EXPECT_EQ(shown(found), shown(expected));

  // The factory's detectors pass every picture's detections through it.
  std::vector<Detection> all;
  for (const auto& c : cases)
    all.push_back({c.box, "cars", 1});
  // The factory wraps the inner detector, and the inner detector's `sequential` answer passes
  // through.
  const auto masked =
      maskedFactory([&] { return std::make_unique<FixedDetector>(all, true); }, mask)();
  EXPECT_TRUE(masked->sequential());
  // Two rounds show that the wrapper's result does not depend on an earlier call.
  for (int round = 0; round < 2; ++round) {
    masked->detect(mask, found);
    EXPECT_EQ(shown(found), shown(expected));
  }

  // A moving mask: nothing dropped until it is set, then as by the mask.
  const auto moving = std::make_shared<MovingMask>();
  const auto follows = movingMaskFactory([&] { return std::make_unique<FixedDetector>(all, true); }, moving)();
  EXPECT_TRUE(follows->sequential());
  // Before any mask is set, every detection passes.
  follows->detect(mask, found);
  EXPECT_EQ(shown(found), shown(all));
  moving->set(mask);
  follows->detect(mask, found);
  EXPECT_EQ(shown(found), shown(expected));
}
