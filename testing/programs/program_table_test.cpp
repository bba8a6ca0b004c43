// What every window program of the suite shares, as two tables run against
// the real programs: how each one ends (the keys that end it, the keys that
// must not, its window's close button, its exit status and output), and
// what each one does where there is no display (one line on standard error
// and its status, after whatever it prints before opening a window).
#include "cluster_cycles.h"
#include "corner_marks.h"
#include "display.h"
#include "enclosing.h"
#include "feature_flow.h"
#include "road_scene.h"
#include "window_harness.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

using namespace harness;

namespace {

const std::string kSamples = QUILLMOR_SAMPLE_DIR;
const std::string kPhoto = kSamples + "/street.jpg";
const std::string kPicture = kSamples + "/picture_view/MyPic.JPG";
const std::string kRoad = kSamples + "/road.avi";
const std::string kCascade = kSamples + "/cars.xml";
const std::string kCars = kSamples + "/cars.avi";
const std::string kArrowsInput = kSamples + "/flow_arrows/optical_flow_input.avi";
const std::string kFlowEnd = "Error: Hmm. The end came sooner than we thought.\n";
const cv::Size kShapesPicture(500, 500);

// What the programs show first, worked out here with their own libraries --

// corner_pick: the street photograph with its first 23 corners marked.
cv::Mat markedStreet() {
  const cv::Mat colour = corners::readColourPicture(kPhoto);
  cv::Mat grey, result;
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  cv::RNG rng(12345);
  corners::markCorners(colour, corners::findCorners(grey, 23), rng, result);
  return result;
}

std::string shapesHelp() {
  std::ostringstream out;
  shapes::help(out);
  return out.str();
}

// enclose_shapes: the first point set, from the state the library's own
// generator starts every process in.
cv::Mat firstEnclosure() {
  cv::RNG rng;
  const std::vector<cv::Point> points = shapes::scatterPoints(rng, kShapesPicture);
  cv::Mat picture(kShapesPicture, CV_8UC3);
  shapes::drawEnclosure(points, shapes::enclose(points), picture);
  return picture;
}

// cluster_boxes: the first cycle's text and both its pictures.
fixtures::ClusterCycle firstCycle() { return fixtures::firstClusterCycles(1)[0]; }

// flow_track and flow_arrows: the first pair of their video, tracked.
cv::Mat firstPair(const std::string& video, int capacity) {
  const std::vector<cv::Mat> frames = support::decodeAllFrames(video);
  if (frames.size() < 2)
    return {};
  flow::FlowBuffers buffers;
  flow::takeFirstFrame(buffers, frames[0], frames[0].size());
  flow::takeSecondFrame(buffers, frames[1], frames[0].size());
  flow::trackFramePair(buffers, capacity);
  return buffers.frame1.clone();
}

// cascade_eval -show: four road pictures, listed without boxes.
std::string writeRoadList(const std::string& dir) {
  std::ofstream list(dir + "/road.txt");
  for (const int frame : {30, 60, 90, 150}) {
    cv::Mat picture;
    sample_data::renderRoadFrame(frame, picture);
    const std::string name = "frame" + std::to_string(frame) + ".png";
    cv::imwrite(dir + "/" + name, picture);
    list << name << " 0\n";
  }
  return dir + "/road.txt";
}

// cascade_annotate: the same four road pictures as a picture list.
std::string writeRoadPictureList(const std::string& dir) {
  writeRoadList(dir);
  std::ofstream list(dir + "/pictures.txt");
  for (const int frame : {30, 60, 90, 150})
    list << "frame" << frame << ".png\n";
  return dir + "/pictures.txt";
}

std::size_t countLines(const std::string& out) {
  std::size_t count = 0;
  for (const std::string& line : lines(out))
    count += line.rfind("Total: ", 0) == 0;
  return count;
}

// How ending one program looks ------------------------------------------------

// What shows that a key which must not end the program was taken.
enum class GoneOn {
  NewPicture,    // the window shows another picture after each such key (it
                 // changes on a key alone)
  PlaysToTheEnd, // the program plays its source to the end and ends by itself
};

// What a test of an ending has to hand while it runs.
struct Session {
  std::string dir;  // the program's working folder, in the scratch folder
  std::vector<WindowId> windows;
  std::size_t keysGoneOn = 0;  // keys taken that did not end it
};

struct Ending {
  const char* name;
  std::string path;
  // The arguments, given the working folder (which the function may fill).
  std::function<std::vector<std::string>(const std::string& dir)> args;
  std::vector<std::string> windows;  // their titles; keys go to the first
  // Checks what the program shows before any key (EXPECTs).
  std::function<void(Program&, const Session&)> shown;
  std::vector<std::string> endKeys;   // each ends it, in a run of its own
  bool closeEnds;                     // closing any of its windows ends it
  std::vector<std::string> goOnKeys;  // none ends it: all in one run
  GoneOn goneOn;
  int status;  // when it ends by a key or the close button
  // What it wrote by then (EXPECTs).
  std::function<void(const Outcome&, const Session&)> wrote;
  std::string ownEnd = {};  // with PlaysToTheEnd: standard output at its own end
};

std::vector<std::string> noArgs(const std::string&) { return {}; }

// Waits until the window shows a picture (not one flat colour): the program
// has its picture up and waits for the person, who only then can close it.
void showsAPicture(Program&, const Session& session) {
  EXPECT_TRUE(waitUntil([&] {
    const cv::Mat shown = grabWindow(session.windows.at(0));
    if (shown.empty())
      return false;
    cv::Scalar mean, deviation;
    cv::meanStdDev(shown, mean, deviation);
    return deviation[0] + deviation[1] + deviation[2] > 10;
  })) << "no picture was shown";
}

// Waits until the window shows `picture` with at most a tenth of its pixels
// drawn over (boxes, marks): the program has its picture up and waits for
// the person, who only then can close it.
std::function<void(Program&, const Session&)> showsMostly(std::function<cv::Mat()> picture) {
  return [picture](Program&, const Session& session) {
    const cv::Mat expected = picture();
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(waitUntil([&] {
      const cv::Mat shown = grabPicture(session.windows.at(0), expected.size());
      if (shown.empty())
        return false;
      cv::Mat differs;
      cv::compare(shown.reshape(1), expected.reshape(1), differs, cv::CMP_NE);
      return cv::countNonZero(differs) * 10 < static_cast<int>(differs.total());
    })) << "the first picture was not shown";
  };
}

std::function<void(const Outcome&, const Session&)> wroteExactly(std::string out) {
  return [out](const Outcome& outcome, const Session&) {
    EXPECT_EQ(outcome.out, out);
    EXPECT_EQ(outcome.err, "");
  };
}

std::function<void(Program&, const Session&)> showsFirst(std::function<cv::Mat()> picture) {
  return [picture](Program&, const Session& session) {
    const cv::Mat expected = picture();
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(waitForPicture(session.windows.at(0), expected));
  };
}

std::vector<std::string> inScratchWithMyPic(const std::string& dir) {
  std::filesystem::copy_file(kPicture, dir + "/MyPic.JPG");
  return {};
}

struct Player {
  const char* name;
  std::string path;
  const char* window;
  std::string opening;  // the line printed once the source is open
  std::string readFailure;
};

Ending playerEnding(const Player& player) {
  return {player.name, player.path, noArgs, {player.window}, {}, {"Escape"}, false,
          {"a", "space", "Return", "shift", "Left"}, GoneOn::PlaysToTheEnd, 0,
          wroteExactly(player.opening + "esc key is pressed by user\n"),
          player.opening + player.readFailure};
}

Ending flowEnding(const char* name, const std::string& path, const std::string& video,
                  const char* title, int capacity) {
  return {name, path, noArgs, {title},
          showsFirst([video, capacity] { return firstPair(video, capacity); }), {}, true,
          // Esc and q step forward as any key does.
          {"Escape", "q", "space"}, GoneOn::NewPicture, 255,
          [](const Outcome& outcome, const Session&) {
            EXPECT_EQ(outcome.err, kFlowEnd);
            EXPECT_EQ(outcome.out, "");
          }};
}

const std::vector<Ending>& endings() {
  static const std::vector<Ending> table = [] {
    const std::string fileReadFailure = "Cannot read the frame from video file\n";
    std::vector<Ending> rows = {
        {"corner_pick", CORNER_PICK_PATH,
         [](const std::string&) { return std::vector<std::string>{kPhoto}; }, {"Image"},
         [](Program&, const Session& session) {
           cv::Mat grey;
           cv::cvtColor(corners::readColourPicture(kPhoto), grey, cv::COLOR_BGR2GRAY);
           // Plenty of corners to choose from.
           ASSERT_EQ(corners::findCorners(grey, 100).size(), 100u);
           const cv::Mat expected = markedStreet();
           ASSERT_FALSE(expected.empty()) << kPhoto;
           EXPECT_TRUE(waitForPicture(session.windows[0], expected));
           EXPECT_EQ(trackbarCount(session.windows[0], expected.size()), 1);
         },
         {"space", "x", "Escape"}, true, {}, GoneOn::NewPicture, 0,
         wroteExactly("** Number of corners detected: 23\n")},
        {"enclose_shapes", ENCLOSE_SHAPES_PATH, noArgs, {"rect & circle"},
         [](Program& program, const Session& session) {
           EXPECT_TRUE(program.waitForOut([](const std::string& out) { return out == shapesHelp(); }))
               << program.out();
           EXPECT_TRUE(waitForPicture(session.windows[0], firstEnclosure()));
         },
         // Special keys whose low byte looks like a quit key (Left is 0xFF51, 'Q').
         {"Escape", "q", "Q"}, true, {"space", "Left", "F1", "Shift_L"}, GoneOn::NewPicture, 0,
         wroteExactly(shapesHelp())},
        {"cluster_boxes", CLUSTER_BOXES_PATH, noArgs, {"clusters", "Contours"},
         [](Program& program, const Session& session) {
           const fixtures::ClusterCycle first = firstCycle();
           cv::Mat outlines;
           cv::cvtColor(first.contours, outlines, cv::COLOR_BGR2GRAY);
           ASSERT_GT(cv::countNonZero(outlines), 0);  // the cycle has outlines to compare
           EXPECT_TRUE(program.waitForOut([&](const std::string& out) { return out == first.out; }))
               << program.out();
           EXPECT_TRUE(waitForPicture(session.windows[0], first.clusters));
           EXPECT_TRUE(waitForPicture(session.windows[1], first.contours));
           EXPECT_EQ(trackbarCount(session.windows[0], kShapesPicture), 1);
         },
         {"Escape", "q", "Q"}, true, {"space", "Left", "F1", "Shift_L"}, GoneOn::NewPicture, 0,
         [](const Outcome& outcome, const Session& session) {
           // The first cycle's centres, then those of a cycle for each key
           // that went on.
           const std::string first = firstCycle().out;
           if (session.keysGoneOn == 0) {
             EXPECT_EQ(outcome.out, first);
           }
           EXPECT_EQ(outcome.out.substr(0, first.size()), first);
           std::size_t cycles = 0;
           for (const std::string& line : lines(outcome.out))
             cycles += line == "Center: ";
           EXPECT_EQ(cycles, 1 + session.keysGoneOn);
           EXPECT_EQ(outcome.err, "");
         }},
        {"picture_view", PICTURE_VIEW_PATH, inScratchWithMyPic, {"MyWindow"},
         showsFirst([] { return cv::imread(kPicture); }), {"Escape", "q", "Left"}, true, {},
         GoneOn::NewPicture, 0, wroteExactly("")},
        {"canvas_view", CANVAS_VIEW_PATH, noArgs, {"MyWindow"},
         showsFirst([] { return cv::Mat(500, 1000, CV_8UC3, cv::Scalar(0, 0, 100)); }),
         {"Escape", "x", "Return"}, true, {}, GoneOn::NewPicture, 0, wroteExactly("")},
        playerEnding({"clip_play", CLIP_PLAY_SAMPLED_PATH, "MyVideo", "Frame per seconds : 29.97\n",
                      fileReadFailure}),
        playerEnding({"road_play", ROAD_PLAY_SAMPLED_PATH, "Quillmor Original",
                      "Frame per seconds : 29.97\n", fileReadFailure}),
        playerEnding({"camera_play_on_the_clip", CAMERA_PLAY_FROM_FILE_PATH, "MyVideo",
                      "Frame size : 640 x 480\n", "Cannot read a frame from video file\n"}),
        flowEnding("flow_track", FLOW_TRACK_SAMPLED_PATH, kCars, "QuillmorTEST", 100),
        flowEnding("flow_arrows", FLOW_ARROWS_SAMPLED_PATH, kArrowsInput, "Optical Flow", 400),
        {"car_count", CAR_COUNT_PATH,
         [](const std::string&) { return std::vector<std::string>{kCascade, kRoad}; }, {"video"},
         [](Program& program, const Session&) { EXPECT_TRUE(program.waitForLines(5)); },
         {"Escape"}, true, {}, GoneOn::NewPicture, 0,
         [](const Outcome& outcome, const Session&) {
           // Ended early: a count line for each frame shown, and no more.
           const std::size_t counted = countLines(outcome.out);
           EXPECT_GE(counted, 5u);
           EXPECT_LT(counted, static_cast<std::size_t>(sample_data::kRoadFrames - 1));
           EXPECT_EQ(lines(outcome.out).size(), counted);
           EXPECT_EQ(outcome.err, "");
         }},
        {"cascade_eval_show", CASCADE_EVAL_PATH,
         [](const std::string& dir) {
           return std::vector<std::string>{"-cascade", kCascade, "-info", writeRoadList(dir),
                                           "-minNeighbors", "1", "-show"};
         },
         {"cascade_eval"}, showsMostly([] {
           cv::Mat frame;
           sample_data::renderRoadFrame(30, frame);
           return frame;
         }),
         {"Escape"}, true, {"a", "space"}, GoneOn::NewPicture, 0,
         [](const Outcome& outcome, const Session& session) {
           // The window closed, the rest is measured as a run without it.
           const support::Outcome plain = support::run(
               {CASCADE_EVAL_PATH, "-cascade", kCascade, "-info", session.dir + "/road.txt",
                "-minNeighbors", "1"});
           ASSERT_EQ(plain.status, 0) << plain.err;
           EXPECT_EQ(lines(plain.out).at(0), "pictures: 4");
           EXPECT_EQ(outcome.out, plain.out);
           EXPECT_EQ(outcome.err, "");
         }},
        {"cascade_annotate", CASCADE_ANNOTATE_PATH,
         [](const std::string& dir) {
           return std::vector<std::string>{"-images", writeRoadPictureList(dir), "-out",
                                           dir + "/out"};
         },
         {"cascade_annotate"}, showsAPicture, {"Escape"}, true, {"space", "n"}, GoneOn::NewPicture, 0,
         [](const Outcome& outcome, const Session& session) {
           // Space accepted the first picture, n marked the second empty.
           const bool keys = session.keysGoneOn == 2;
           EXPECT_EQ(outcome.out, std::string("cascade_annotate: ") + (keys ? "2" : "0") +
                                      " of 4 pictures done (" + (keys ? "1" : "0") +
                                      " with 0 boxes, " + (keys ? "1" : "0") +
                                      " with no vehicle) in " + session.dir + "/out\n");
           EXPECT_EQ(outcome.err, "");
         }},
    };
    return rows;
  }();
  return table;
}

class ProgramEnds : public ::testing::TestWithParam<std::size_t> {
protected:
  const Ending& ending() const { return endings().at(GetParam()); }

  // Starts the program in a folder of its own and waits for its windows and
  // what it shows first.
  std::unique_ptr<Program> start(const std::string& action, Session& session) {
    static int serial = 0;
    session.dir = support::scratchDir() + "/run" + std::to_string(++serial);
    std::filesystem::create_directories(session.dir);
    LaunchOptions options = withArgs(ending().args(session.dir));
    options.workingDir = session.dir;
    auto program = std::make_unique<Program>(ending().path, options);
    for (const std::string& title : ending().windows) {
      session.windows.push_back(waitForWindow(title));
      EXPECT_NE(session.windows.back(), 0u) << title << " (" << action << ")";
    }
    if (ending().shown)
      ending().shown(*program, session);
    return program;
  }
};

// Each key that ends the program, and the close button of each window where
// that ends it, in a run of its own.
TEST_P(ProgramEnds, OnItsKeysAndTheCloseButton) {
  const Ending& e = ending();
  std::vector<std::string> actions = e.endKeys;
  if (e.closeEnds)
    for (const std::string& title : e.windows)
      actions.push_back("close " + title);
  for (const std::string& action : actions) {
    SCOPED_TRACE(action);
    Session session;
    const auto program = start(action, session);
    if (::testing::Test::HasFatalFailure())
      return;
    const auto closed = std::find_if(e.windows.begin(), e.windows.end(), [&](const auto& title) {
      return action == "close " + title;
    });
    if (closed != e.windows.end())
      closeWindow(session.windows.at(static_cast<std::size_t>(closed - e.windows.begin())));
    else
      pressKey(session.windows.at(0), action);
    const Outcome outcome = program->wait();
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, e.status);
    e.wrote(outcome, session);
  }
}

// The programs that end on some keys only.
class ProgramGoesOn : public ProgramEnds {};

// The keys that must not end the program: each is taken and the program goes
// on, to end afterwards as it should.
TEST_P(ProgramGoesOn, OnOtherKeys) {
  const Ending& e = ending();
  Session session;
  const auto program = start("other keys", session);
  if (::testing::Test::HasFatalFailure())
    return;
  const WindowId window = session.windows.at(0);
  for (const std::string& key : e.goOnKeys) {
    SCOPED_TRACE(key);
    const cv::Mat before = grabWindow(window);
    pressKey(window, key);
    if (e.goneOn == GoneOn::NewPicture) {
      EXPECT_TRUE(waitUntil([&] {
        const cv::Mat now = grabWindow(window);
        return !now.empty() && (now.size() != before.size() ||
                                cv::norm(now, before, cv::NORM_INF) != 0);
      })) << "no new picture after the key";
      EXPECT_TRUE(program->running());
      ++session.keysGoneOn;
    }
  }
  if (e.goneOn == GoneOn::PlaysToTheEnd) {
    const Outcome outcome = program->wait();
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, e.ownEnd);
    EXPECT_EQ(outcome.err, "");
    return;
  }
  if (e.endKeys.empty())
    closeWindow(window);
  else
    pressKey(window, e.endKeys[0]);
  const Outcome outcome = program->wait();
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.status, e.status);
  e.wrote(outcome, session);
}

std::vector<std::size_t> rowsOf(std::size_t count) {
  std::vector<std::size_t> rows(count);
  for (std::size_t i = 0; i < count; ++i)
    rows[i] = i;
  return rows;
}

std::vector<std::size_t> rowsWithOtherKeys() {
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < endings().size(); ++i)
    if (!endings()[i].goOnKeys.empty())
      rows.push_back(i);
  return rows;
}

std::string endingName(const ::testing::TestParamInfo<std::size_t>& row) {
  return endings().at(row.param).name;
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramEnds, ::testing::ValuesIn(rowsOf(endings().size())),
                         endingName);
INSTANTIATE_TEST_SUITE_P(Programs, ProgramGoesOn, ::testing::ValuesIn(rowsWithOtherKeys()),
                         endingName);

// Without a display --------------------------------------------------------

struct NoDisplay {
  const char* name;
  std::string path;
  std::vector<std::string> args;
  std::string argv0;  // empty: the path
  bool myPic;         // MyPic.JPG in the working folder
  std::string out;    // all of standard output
  std::string err;    // all of standard error
  int status;
};

std::string noDisplay(const char* program) { return runtime::noDisplayMessage(program) + "\n"; }

const std::vector<NoDisplay>& noDisplayCases() {
  static const std::vector<NoDisplay> table = {
      {"corner_pick", CORNER_PICK_PATH, {kPhoto}, "", false, "", noDisplay("corner_pick"), 255},
      // A missing argument is still answered with the usage line.
      {"corner_pick_usage", CORNER_PICK_PATH, {}, "corner_pick", false,
       "Usage: corner_pick image\n", "", 255},
      {"enclose_shapes", ENCLOSE_SHAPES_PATH, {}, "", false, shapesHelp(),
       noDisplay("enclose_shapes"), 255},
      {"cluster_boxes", CLUSTER_BOXES_PATH, {}, "", false, "", noDisplay("cluster_boxes"), 255},
      {"picture_view", PICTURE_VIEW_PATH, {}, "", true, "", noDisplay("picture_view"), 255},
      // A missing picture is still reported first.
      {"picture_view_without_its_picture", PICTURE_VIEW_PATH, {}, "", false,
       "Error : Image cannot be loaded..!!\n", "", 255},
      {"canvas_view", CANVAS_VIEW_PATH, {}, "", false, "", noDisplay("canvas_view"), 255},
      {"clip_play", CLIP_PLAY_SAMPLED_PATH, {}, "", false, "Frame per seconds : 29.97\n",
       noDisplay("clip_play"), 255},
      {"road_play", ROAD_PLAY_SAMPLED_PATH, {}, "", false, "Frame per seconds : 29.97\n",
       noDisplay("road_play"), 255},
      {"camera_play", CAMERA_PLAY_FROM_FILE_PATH, {}, "", false, "Frame size : 640 x 480\n",
       noDisplay("camera_play"), 255},
      {"flow_track", FLOW_TRACK_SAMPLED_PATH, {}, "", false, "", noDisplay("flow_track"), 255},
      {"flow_arrows", FLOW_ARROWS_SAMPLED_PATH, {}, "", false, "", noDisplay("flow_arrows"), 255},
      // A video that cannot be opened (no data/ folder here) is still
      // reported first.
      {"flow_track_without_its_video", FLOW_TRACK_LOCAL_PATH, {}, "", false, "",
       "Error: Can't open video.\n", 255},
      {"car_count", CAR_COUNT_PATH, {kCascade, kRoad}, "", false, "", noDisplay("car_count"), 255},
      {"car_count_resized", CAR_COUNT_PATH, {kCascade, kRoad, "50"}, "", false,
       "Resizing to: 50%\n", noDisplay("car_count"), 255},
      {"car_count_without_its_video", CAR_COUNT_PATH, {kCascade, "missing.avi"}, "", false, "",
       "car_count: cascade && storage && capture failed: the video \"missing.avi\" could not be "
       "opened\n",
       255},
      {"cascade_eval_show", CASCADE_EVAL_PATH,
       {"-cascade", kCascade, "-info", kSamples + "/vehicles/test.txt", "-show"}, "", false, "",
       noDisplay("cascade_eval"), 1},
      {"cascade_annotate", CASCADE_ANNOTATE_PATH, {"-video", kRoad, "-out", "annotations"}, "",
       false, "", noDisplay("cascade_annotate"), 1},
  };
  return table;
}

class WithoutADisplay : public ::testing::TestWithParam<std::size_t> {};

// One line and the program's status where its window would open; what comes
// before stays as it is.
TEST_P(WithoutADisplay, SaysOneLineAndFails) {
  const NoDisplay& c = noDisplayCases().at(GetParam());
  LaunchOptions options = withoutDisplay(c.args);
  options.argv0 = c.argv0;
  if (c.myPic)
    std::filesystem::copy_file(kPicture, support::scratchDir() + "/MyPic.JPG");
  const Outcome outcome = run(c.path, options);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_EQ(outcome.out, c.out);
  EXPECT_EQ(outcome.err, c.err);
}

std::string noDisplayName(const ::testing::TestParamInfo<std::size_t>& row) {
  return noDisplayCases().at(row.param).name;
}

INSTANTIATE_TEST_SUITE_P(Programs, WithoutADisplay,
                         ::testing::ValuesIn(rowsOf(noDisplayCases().size())), noDisplayName);

} // namespace
