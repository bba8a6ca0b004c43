// cascade_samples and cascade_eval as a person runs them: messages, statuses,
// the files they leave, and the window of cascade_eval -show.
#include "detection_scoring.h"
#include "road_scene.h"
#include "vehicle_cascade.h"
#include "window_harness.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

using namespace harness;

namespace {

// The folder holding the trained sample cascade and its vehicle set, given by the build.
const std::string kSamples = QUILLMOR_SAMPLE_DIR;

// Space-separated x y w h, as in the annotation list and in the tools' messages.
std::string boxText(const cv::Rect& r) {
  return std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " +
         std::to_string(r.height);
}

// Writes road frame `frame` as a PNG into `dir` and returns its list line:
// the whole vehicles of the frame plus `extra` boxes.
std::string roadPicture(const std::string& dir, const std::string& name, int frame,
                        std::vector<cv::Rect> extra = {}) {
  cv::Mat picture;
  sample_data::renderRoadFrame(frame, picture);
  EXPECT_TRUE(cv::imwrite(dir + "/" + name, picture));
  // Only vehicles wholly inside the frame are listed, so cascade_samples skips none of them.
  // `extra` boxes go in unchecked, which lets a test place one outside the picture or where no
  // vehicle is.
  std::vector<cv::Rect> boxes;
  const cv::Rect whole(0, 0, picture.cols, picture.rows);
  for (const sample_data::VehicleView& v : sample_data::roadVehicles(frame))
    if ((v.box & whole) == v.box)
      boxes.push_back(v.box);
  boxes.insert(boxes.end(), extra.begin(), extra.end());
  // The line format is name, box count, then x y w h per box, as cascade_samples -info reads it.
  std::string line = name + " " + std::to_string(boxes.size());
  for (const cv::Rect& b : boxes)
    line += " " + boxText(b);
  return line;
}

// Runs cascade_samples or cascade_eval (no window) to its end.
Outcome tool(const char* path, std::vector<std::string> args) {
  // The program path goes first, as argv[0].
  args.insert(args.begin(), path);
  return support::run(args);
}

std::string writeCascade(const std::string& dir) {
  const std::string path = dir + "/cars.xml";
  // The hand-made vehicle cascade from the fixtures, written fresh into the scratch folder.
  support::writeFile(path, fixtures::vehicleCascadeXml());
  return path;
}

} // namespace

// The sample file holds every box of the list, and the line says how many.
TEST(CascadeSamples, WritesEveryBoxAndSaysHowMany) {
  const std::string dir = support::scratchDir();
  // The comment line and the blank line are accepted silently: the summary below reports no
  // skipped box and no unreadable line.
  std::ofstream(dir + "/info.txt") << "# two frames\n"
                                   << roadPicture(dir, "a.png", 30) << "\n\n"
                                   << roadPicture(dir, "b.png", 60) << "\n";
  const Outcome outcome = tool(CASCADE_SAMPLES_PATH,
                              {"-info", dir + "/info.txt", "-vec", dir + "/cars.vec",
                                        "-w", "28", "-h", "14"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  const int n = sample_data::vehiclesFullyInPicture(30) + sample_data::vehiclesFullyInPicture(60);
  EXPECT_EQ(outcome.out, "wrote " + std::to_string(n) + " samples of 28 x 14 to " + dir +
                             "/cars.vec; skipped 0 box(es)\n");
  // The .vec file holds a 12-byte header, then per sample one byte plus two bytes per pixel. With
  // n = 3 at 28 x 14, that is 12 + 3 x 785 = 2367 bytes.
  EXPECT_EQ(std::filesystem::file_size(dir + "/cars.vec"), 12u + n * (1u + 2u * 28u * 14u));

  // Without -w and -h the samples are 24 x 24, so two of them make 12 + 2 x 1153 = 2318 bytes,
  // however many boxes the list has.
  const Outcome capped = tool(CASCADE_SAMPLES_PATH,
                             {"-info", dir + "/info.txt", "-vec", dir + "/two.vec",
                                       "-num", "2"});
  EXPECT_EQ(capped.status, 0);
  EXPECT_EQ(std::filesystem::file_size(dir + "/two.vec"), 12u + 2u * (1u + 2u * 24u * 24u));
}

// Unreadable pictures and boxes outside are named one line each; the rest is
// written and the run succeeds.
TEST(CascadeSamples, NamesWhatItSkipsAndGoesOn) {
  const std::string dir = support::scratchDir();
  support::writeFile(dir + "/broken.jpg", "no picture");
  // The extra box reaches x = 660 on a 640-wide picture. The list also has a missing picture, an
  // unreadable one and a line whose count is not a number.
  std::ofstream(dir + "/info.txt") << roadPicture(dir, "a.png", 30, {{620, 10, 40, 20}}) << "\n"
                                   << "missing.png 1 0 0 10 10\n"
                                   << "broken.jpg 2 0 0 10 10 5 5 10 10\n"
                                   << "a.png x\n";
  const Outcome outcome = tool(CASCADE_SAMPLES_PATH,
                              {"-info", dir + "/info.txt", "-vec", dir + "/cars.vec"});
  EXPECT_EQ(outcome.status, 0);
  // The list reader's line comes first, then the harvest's lines in list order, which is the order
  // main meets them in.
  EXPECT_EQ(lines(outcome.err),
            (std::vector<std::string>{
                "cascade_samples: " + dir + "/info.txt line 4: expected a picture path and a box "
                "count (line skipped)",
                "cascade_samples: skipped the box 620 10 40 20 of " + dir + "/a.png (line 1): it "
                "reaches outside the 640 x 360 picture",
                "cascade_samples: cannot read the picture " + dir + "/missing.png (line 2): "
                "skipped its 1 box(es)",
                "cascade_samples: cannot read the picture " + dir + "/broken.jpg (line 3): "
                "skipped its 2 box(es)"}));
  // Four boxes are skipped: the one outside, the one of missing.png and the two of broken.jpg.
  EXPECT_EQ(outcome.out, "wrote " + std::to_string(sample_data::vehiclesFullyInPicture(30)) +
                             " samples of 24 x 24 to " + dir +
                             "/cars.vec; skipped 4 box(es) and 1 unreadable list line(s)\n");
}

// With -class only the boxes labels.csv gives that class become samples:
// the same file as from a list of those boxes alone.
TEST(CascadeSamples, ClassTakesThatClassAlone) {
  const std::string dir = support::scratchDir();
  std::vector<std::string> lines = {roadPicture(dir, "a.png", 30), roadPicture(dir, "b.png", 60)};
  std::ofstream(dir + "/info.txt") << lines[0] << "\n" << lines[1] << "\n";
  std::string labels = "picture,x,y,width,height,class\n", vans;
  int count = 0;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string name, van;
    int n = 0, taken = 0;
    in >> name >> n;
    for (int b = 0; b < n; ++b) {
      cv::Rect r;
      in >> r.x >> r.y >> r.width >> r.height;
      // Every other box a van; the last of each picture without a class.
      const std::string label = b + 1 == n ? "" : b % 2 ? "car" : "van";
      labels += name + "," + std::to_string(r.x) + "," + std::to_string(r.y) + "," +
                std::to_string(r.width) + "," + std::to_string(r.height) + "," + label + "\n";
      if (label == "van") {
        van += " " + boxText(r);
        ++taken;
      }
    }
    ASSERT_GE(taken, 1);
    // vans.txt lists the van boxes alone, in the order labels.csv gives them, as a list of its
    // own.
    vans += name + " " + std::to_string(taken) + van + "\n";
    count += taken;
  }
  support::writeFile(dir + "/labels.csv", labels);
  support::writeFile(dir + "/vans.txt", vans);
  const Outcome outcome = tool(CASCADE_SAMPLES_PATH, {"-info", dir + "/info.txt", "-vec",
                                                      dir + "/van.vec", "-class", "van"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "wrote " + std::to_string(count) + " samples of 24 x 24 to " + dir +
                             "/van.vec (the " + std::to_string(count) +
                             " box(es) of class van); skipped 0 box(es)\n");
  const Outcome alone = tool(CASCADE_SAMPLES_PATH,
                             {"-info", dir + "/vans.txt", "-vec", dir + "/vans.vec"});
  ASSERT_EQ(alone.status, 0) << alone.err;
  // Byte-equal files show that -class keeps the van boxes in their list order and drops every
  // other box.
  EXPECT_EQ(support::readFile(dir + "/van.vec"), support::readFile(dir + "/vans.vec"));

  // A class no box has, no labels file, a row that cannot be read: one
  // line, no sample file.
  const Outcome bus = tool(CASCADE_SAMPLES_PATH, {"-info", dir + "/info.txt", "-vec",
                                                  dir + "/bus.vec", "-class", "bus"});
  EXPECT_EQ(bus.status, 1);
  // The classes appear in first-seen order (van from box 0, car from box 1), and the blank class
  // is not among them.
  EXPECT_EQ(bus.err, "cascade_samples: -class bus: no box of " + dir + "/info.txt has that class "
                     "in " + dir + "/labels.csv (its classes: van, car)\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/bus.vec"));
  // One row has width 0, so readLabels fails, and the message carries the file's line number.
  support::writeFile(dir + "/labels.csv", "picture,x,y,width,height,class\na.png,1,1,0,5,van\n");
  const Outcome bad = tool(CASCADE_SAMPLES_PATH, {"-info", dir + "/info.txt", "-vec",
                                                  dir + "/bad.vec", "-class", "van"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "cascade_samples: -class van: " + dir + "/labels.csv line 2: width \"0\" is "
                     "not a whole pixel size of 1 or more (cascade_annotate -classes writes it "
                     "beside the list)\n");
  std::filesystem::remove(dir + "/labels.csv");
  // With the labels file gone, the error carries the system's text for the missing file.
  const Outcome none = tool(CASCADE_SAMPLES_PATH, {"-info", dir + "/info.txt", "-vec",
                                                   dir + "/none.vec", "-class", "van"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "cascade_samples: -class van: cannot read \"" + dir +
                      "/labels.csv\": No such file or directory (cascade_annotate -classes "
                      "writes it beside the list)\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/none.vec"));
}

TEST(CascadeSamples, BadInputStopsWithOneLineAndNoFile) {
  const std::string dir = support::scratchDir();
  // substr(0, 5) keeps just "a.png", the picture roadPicture writes. Its one box reaches x = 700
  // on a 640-wide picture, so no sample is left.
  std::ofstream(dir + "/outside.txt") << roadPicture(dir, "a.png", 30).substr(0, 5)
                                      << " 1 600 300 100 100\n";
  const std::string vec = dir + "/out.vec";
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-info", dir + "/none.txt", "-vec", vec},
       "cascade_samples: cannot open the annotation list " + dir + "/none.txt"},
      {{"-info", dir + "/outside.txt", "-vec", vec},
       "cascade_samples: skipped the box 600 300 100 100 of " + dir + "/a.png (line 1): it "
       "reaches outside the 640 x 360 picture\n"
       "cascade_samples: no sample to write: " + dir +
           "/outside.txt gives no box that lies inside a readable picture"},
      {{"-info", dir + "/outside.txt"}, "cascade_samples: -vec is required (see cascade_samples --help)"},
      {{"-info", dir + "/outside.txt", "-vec", vec, "-w", "0"},
       "cascade_samples: -w \"0\" is not usable: sample width in pixels (1 to 1000)"},
      {{"-info", dir + "/outside.txt", "-vec", vec, "-num", "many"},
       "cascade_samples: -num \"many\" is not usable: write at most N samples"},
      {{"-info", dir + "/outside.txt", "-vec", vec, "-bg", "x"},
       "cascade_samples: unknown argument \"-bg\" (see cascade_samples --help)"},
  };
  // Each bad input must end with status 1, exactly its lines on stderr and no file at `vec`.
  for (const auto& c : cases) {
    const Outcome outcome = tool(CASCADE_SAMPLES_PATH, c.args);
    EXPECT_EQ(outcome.status, 1) << c.line;
    EXPECT_EQ(outcome.err, c.line + "\n");
    EXPECT_FALSE(std::filesystem::exists(vec));
  }
  // A folder that cannot take the file: nothing half-written is left.
  std::ofstream(dir + "/info.txt") << roadPicture(dir, "b.png", 30) << "\n";
  // The folder `no` does not exist, so writing fails after the samples were cut.
  const Outcome unwritable =
      tool(CASCADE_SAMPLES_PATH, {"-info", dir + "/info.txt", "-vec", dir + "/no/out.vec"});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.err, "cascade_samples: cannot write the sample file " + dir +
                                "/no/out.vec: No such file or directory\n");
}

// The hand-made cascade finds every whole vehicle of road frames: a box
// marked where no vehicle is counts as missed, a road without vehicles gives
// no false alarm.
TEST(CascadeEval, CountsHitsMissesAndFalseAlarms) {
  const std::string dir = support::scratchDir();
  // A flat grey road listed with no box: any detection on it would be a false alarm.
  cv::Mat empty(360, 640, CV_8UC3, cv::Scalar(96, 96, 96));
  ASSERT_TRUE(cv::imwrite(dir + "/empty.png", empty));
  std::ofstream(dir + "/test.txt") << roadPicture(dir, "a.png", 30) << "\n"
                                   << roadPicture(dir, "b.png", 150, {{300, 5, 60, 30}}) << "\n"
                                   << "empty.png 0\n";
  // The box at (300,5) in b.png marks no vehicle, so it is the one miss. With `whole` hits, recall
  // is whole / (whole + 1), for example 6 / 7 = 0.8571.
  const Outcome outcome = tool(CASCADE_EVAL_PATH,
                              {"-cascade", writeCascade(dir), "-info", dir + "/test.txt",
                                        "-minNeighbors", "1"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  // Only vehicles wholly inside the picture are listed, as roadPicture writes them, so those are
  // the ones counted.
  const int whole = sample_data::vehiclesFullyInPicture(30) + sample_data::vehiclesFullyInPicture(150);
  const double recall = double(whole) / (whole + 1);
  char recallText[16];
  // Four decimals, as the tool prints its rates.
  std::snprintf(recallText, sizeof recallText, "%.4f", recall);
  EXPECT_EQ(outcome.out, "pictures: 3\ntrue positives: " + std::to_string(whole) +
                             "\nfalse positives: 0\nmissed: 1\nrecall: " + recallText +
                             "\nprecision: 1.0000\nfalse positives per picture: 0.0000\n");
}

// The sample cascade, trained on the vehicle set, on the set's held-out test
// pictures with the search car_count makes (one neighbour): the figures it
// was trained to reach.
TEST(CascadeEval, SampleCascadeFindsTheHeldOutVehicles) {
  const Outcome outcome =
      tool(CASCADE_EVAL_PATH, {"-cascade", kSamples + "/cars.xml", "-info",
                                        kSamples + "/vehicles/test.txt", "-minNeighbors", "1"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::cout << "held-out vehicle pictures:\n" << outcome.out << std::flush;
  // A figure missing from the output reads as -1, which fails both the recall bound and the
  // false-alarm floor below.
  const auto figure = [&](const std::string& name) {
    const size_t at = outcome.out.find(name + ": ");
    return at == std::string::npos ? -1. : std::stod(outcome.out.substr(at + name.size() + 2));
  };
  EXPECT_GE(figure("recall"), 0.95);
  // The floor of 0 catches a missing figure.
  EXPECT_GE(figure("false positives per picture"), 0.);
  EXPECT_LE(figure("false positives per picture"), 0.1);
}

TEST(CascadeEval, BadInputIsNamed) {
  const std::string dir = support::scratchDir();
  const std::string cascade = writeCascade(dir);
  support::writeFile(dir + "/words.xml", "no cascade\n");
  // The extra box reaches x = 650 on a 640-wide picture, and gone.png does not exist.
  std::ofstream(dir + "/some.txt") << roadPicture(dir, "a.png", 30, {{630, 0, 20, 10}}) << "\n"
                                   << "gone.png 1 0 0 10 10\n";
  std::ofstream(dir + "/none.txt") << "gone.png 1 0 0 10 10\n";
  // The sample cascade with a feature index far beyond its list: the library
  // loads it and then crashes in the search.
  std::string farFeature = fixtures::vehicleCascadeXml();
  // The first node's text "0 -1 0 " (7 characters) gets feature 2000000000. The expected message
  // counts the features as the number of <rects> in the file.
  const std::size_t firstNode = farFeature.find("0 -1 0 ");
  ASSERT_NE(firstNode, std::string::npos);
  farFeature.replace(firstNode, 7, "0 -1 2000000000 ");
  support::writeFile(dir + "/far.xml", farFeature);
  int features = 0;
  for (std::size_t at = farFeature.find("<rects>"); at != std::string::npos;
       at = farFeature.find("<rects>", at + 1))
    ++features;
  // The last case only skips a box and a picture, so the run goes on and ends with status 0. Every
  // other case stops with status 1.
  const struct {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> err;
  } cases[] = {
      {{"-cascade", dir + "/words.xml", "-info", dir + "/some.txt"}, 1,
       {"cascade_eval: cannot load the cascade " + dir +
        "/words.xml (not a well-formed cascade classifier)"}},
      {{"-cascade", dir + "/far.xml", "-info", dir + "/some.txt"}, 1,
       {"cascade_eval: cannot load the cascade " + dir + "/far.xml (damaged: stage 0, weak "
        "classifier 0, node 0: its feature 2000000000 is not one of the " + std::to_string(features) +
        " features listed)"}},
      {{"-cascade", cascade, "-info", dir + "/missing.txt"}, 1,
       {"cascade_eval: cannot open the annotation list " + dir + "/missing.txt"}},
      {{"-cascade", cascade, "-info", dir + "/none.txt"}, 1,
       {"cascade_eval: cannot read the picture " + dir + "/gone.png (line 1): left out",
        "cascade_eval: no picture of " + dir + "/none.txt could be measured"}},
      {{"-cascade", cascade, "-info", dir + "/some.txt", "-minSize", "20"}, 1,
       {"cascade_eval: -minSize \"20\" is not usable: smallest detection searched for"}},
      {{"-cascade", cascade, "-info", dir + "/some.txt", "-iou", "1.5"}, 1,
       {"cascade_eval: -iou \"1.5\" is not usable: least intersection over union for a hit (0.01 "
        "to 1)"}},
      {{"-cascade", cascade, "-info", dir + "/some.txt"}, 0,
       {"cascade_eval: skipped the box 630 0 20 10 of " + dir + "/a.png (line 1): it reaches "
        "outside the 640 x 360 picture",
        "cascade_eval: cannot read the picture " + dir + "/gone.png (line 2): left out"}},
  };
  for (const auto& c : cases) {
    const Outcome outcome = tool(CASCADE_EVAL_PATH, c.args);
    // The first expected line labels a failing status check.
    EXPECT_EQ(outcome.status, c.status) << c.err[0];
    EXPECT_EQ(lines(outcome.err), c.err);
  }
}

// -show: each picture with hits green, misses red, false alarms yellow; a
// key shows the next, and one on the last ends the showing. (How Esc and the
// close button end it is in testing/programs.)
TEST(CascadeEval, ShowsEachPictureMarked) {
  const std::string dir = support::scratchDir();
  const std::string cascade = writeCascade(dir);
  // A box where no vehicle is, which must show as a miss in frame 30.
  const cv::Rect nowhere(300, 5, 60, 30);
  std::ofstream(dir + "/test.txt") << roadPicture(dir, "a.png", 30, {nowhere}) << "\n"
                                   << roadPicture(dir, "b.png", 60) << "\n";
  Program program(CASCADE_EVAL_PATH,
                  withArgs({"-cascade", cascade, "-info", dir + "/test.txt", "-minNeighbors", "1",
                            "-show"}));
  // Waits for the tool's window by its title; 0 means it never appeared.
  const WindowId window = waitForWindow("cascade_eval");
  ASSERT_NE(window, 0u);

  // The expected pictures are made here with the same cascade, scale step 1.1, one neighbour and
  // an overlap of 0.5, then marked by drawMatching.
  cv::CascadeClassifier classifier(cascade);
  for (const int frame : {30, 60}) {
    cv::Mat expected;
    sample_data::renderRoadFrame(frame, expected);
    std::vector<cv::Rect> marked, found;
    for (const sample_data::VehicleView& v : sample_data::roadVehicles(frame))
      if ((v.box & cv::Rect(0, 0, 640, 360)) == v.box)
        marked.push_back(v.box);
    if (frame == 30)
      marked.push_back(nowhere);
    cv::Mat grey;
    cv::cvtColor(expected, grey, cv::COLOR_BGR2GRAY);
    classifier.detectMultiScale(grey, found, 1.1, 1);
    // m.hits pairs marked and found boxes; .second indexes into `found`.
    const training::Matching m = training::matchDetections(marked, found, 0.5);
    // A hit is needed for the green check below.
    ASSERT_FALSE(m.hits.empty());
    training::drawMatching(expected, marked, found, m);
    EXPECT_TRUE(waitForPicture(window, expected)) << "frame " << frame;
    const cv::Mat seen = grabPicture(window, expected.size());
    // Colours are in BGR: green at the top-left corner of the first hit's detection, and red at
    // the corner of the box with no vehicle.
    EXPECT_EQ(seen.at<cv::Vec3b>(found[m.hits[0].second].tl()), cv::Vec3b(0, 255, 0));
    if (frame == 30) {
      EXPECT_EQ(seen.at<cv::Vec3b>(nowhere.tl()), cv::Vec3b(0, 0, 255));
    }
    // Any key shows the next picture. On frame 60, the last, it ends the showing, so the program
    // should exit.
    pressKey(window, "a");
  }
  const Outcome outcome = program.wait();
  EXPECT_EQ(outcome.status, 0);
  // 0 means the window is gone.
  EXPECT_EQ(findWindow("cascade_eval"), 0u);
  const auto out = lines(outcome.out);
  ASSERT_FALSE(out.empty());
  // The figures are still printed after the showing, starting with the picture count.
  EXPECT_EQ(out[0], "pictures: 2");
}
