// cascade_annotate as a person uses it: real mouse drags, clicks and keys in
// its window on the virtual display; what the window shows is checked
// against its pixels, what it leaves against the files.
#include "annotation_session.h"
#include "annotator.h"
#include "box_edits.h"
#include "class_labels.h"
#include "cascade_detector.h"
#include "motion_detector.h"
#include "road_scene.h"
#include "window_harness.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <csignal>
#include <filesystem>
#include <optional>
#include <sstream>

using namespace harness;

namespace {

const std::string kSamples = QUILLMOR_SAMPLE_DIR;
const char* const kTitle = "cascade_annotate";

// The window of the program: the top line, then the picture at (0, top line).
cv::Point at(int x, int y) { return {x, y + training::kTopLineHeight}; }

cv::Mat view(const cv::Mat& picture, const std::vector<cv::Rect>& boxes,
             const std::vector<cv::Rect>& proposals, std::size_t index, std::size_t count,
             std::size_t done) {
  training::SessionPicture marks;
  marks.boxes = boxes;
  marks.proposals = proposals;
  cv::Mat canvas;
  training::drawAnnotationView(picture, marks, training::annotationStatusLine(index, count, done),
                               {}, canvas);
  return canvas;
}

// The window with classes: a taller top line.
cv::Point atClasses(int x, int y) { return {x, y + training::kClassTopLineHeight}; }

const std::vector<std::string> kClasses = {"car", "van", "lorry", "bus", "bicycle", "person"};

// What the window shows with the six classes.
struct ClassMarks {
  std::vector<cv::Rect> boxes;
  std::vector<std::string> labels;
  std::vector<cv::Rect> proposals;
  std::vector<std::string> proposalLabels;
};

cv::Mat classView(const cv::Mat& picture, const ClassMarks& m, std::size_t index,
                  std::size_t count, std::size_t done, std::size_t current,
                  std::optional<training::BoxRef> selected = std::nullopt) {
  training::SessionPicture marks;
  marks.boxes = m.boxes;
  marks.labels = m.labels;
  marks.proposals = m.proposals;
  marks.proposalLabels = m.proposalLabels;
  training::ClassView classes;
  classes.classes = kClasses;
  classes.current = current;
  classes.selected = selected;
  cv::Mat canvas;
  training::drawAnnotationView(picture, marks,
                               training::annotationStatusLine(index, count, done, kClasses.size()),
                               {}, classes, canvas);
  return canvas;
}

// How many pixels of the class row of the top line are drawn in `ink`, or
// nearly: the class name is written in its class's colour, smoothed at the
// edges of the strokes.
int inkInClassRow(WindowId window, const cv::Vec3b& ink) {
  const cv::Mat row = grabWindow(window).rowRange(0, training::kClassTopLineHeight / 2);
  int count = 0;
  for (auto it = row.begin<cv::Vec3b>(); it != row.end<cv::Vec3b>(); ++it)
    count += cv::norm(cv::Vec3i(*it) - cv::Vec3i(ink), cv::NORM_L1) < 60;
  return count;
}

bool shows(WindowId window, const cv::Mat& expected) {
  return waitUntil(
      [&] {
        const cv::Mat seen = grabWindow(window);
        return !seen.empty() && seen.size() == expected.size() && seen.type() == expected.type() &&
               cv::norm(seen, expected, cv::NORM_INF) == 0;
      },
      Seconds(15));
}

cv::Vec3b pixel(WindowId window, cv::Point p) { return grabWindow(window).at<cv::Vec3b>(p); }

cv::Vec3b colour(const cv::Scalar& s) {
  return {static_cast<uchar>(s[0]), static_cast<uchar>(s[1]), static_cast<uchar>(s[2])};
}

cv::Mat videoFrame(const std::string& path, int frame) {
  cv::VideoCapture video(path);
  cv::Mat picture;
  for (int f = 0; f <= frame; ++f)
    video.read(picture);
  return picture;
}

std::vector<std::string> fileLines(const std::string& path) {
  return lines(support::readFile(path));
}

void expectNear(const cv::Rect& seen, const cv::Rect& dragged) {
  EXPECT_LE(std::abs(seen.x - dragged.x), 1) << seen << " vs " << dragged;
  EXPECT_LE(std::abs(seen.y - dragged.y), 1) << seen << " vs " << dragged;
  EXPECT_LE(std::abs(seen.br().x - dragged.br().x), 1) << seen << " vs " << dragged;
  EXPECT_LE(std::abs(seen.br().y - dragged.br().y), 1) << seen << " vs " << dragged;
}

std::vector<cv::Rect> boxesOf(const std::string& line) {
  std::istringstream in(line);
  std::string name;
  int count = 0;
  in >> name >> count;
  std::vector<cv::Rect> boxes;
  for (int x, y, w, h; in >> x >> y >> w >> h;)
    boxes.emplace_back(x, y, w, h);
  EXPECT_EQ(static_cast<int>(boxes.size()), count) << line;
  return boxes;
}

// What the motion detector, fed every frame of `video` up to frame 100,
// finds in that frame; `first` and `frame` get frames 0 and 100.
std::vector<cv::Rect> motionProposals(const std::string& video, cv::Mat& first, cv::Mat& frame) {
  detection::MotionDetector motion{detection::MotionSettings{}};
  std::vector<detection::Detection> found;
  cv::VideoCapture capture(video);
  for (int f = 0; f <= 100; ++f) {
    if (!capture.read(frame)) {
      ADD_FAILURE() << "cannot read frame " << f << " of " << video;
      return {};
    }
    if (f == 0)
      frame.copyTo(first);
    motion.detect(frame, found);
  }
  std::vector<cv::Rect> proposals;
  for (const detection::Detection& d : found)
    proposals.push_back(d.box);
  return proposals;
}

} // namespace

// Boxes drawn by dragging either way, one removed by a right click and
// brought back by undo, a picture accepted, one marked empty; a crash loses
// only the picture on screen; a second run shows what was drawn, starts at
// the first picture not done, goes back with b, and ends when the window is
// closed.
TEST(CascadeAnnotate, DrawRemoveUndoAcceptEmptyCrashResumeClose) {
  const std::string dir = support::scratchDir();
  cv::Mat pictures[3];
  for (int i = 0; i < 3; ++i) {
    sample_data::renderRoadFrame(30 * (i + 1), pictures[i]);
    ASSERT_TRUE(cv::imwrite(dir + "/" + std::string(1, char('a' + i)) + ".png", pictures[i]));
  }
  support::writeFile(dir + "/list.txt", "a.png\n# a note\n\nb.png\nc.png\n");
  const std::string out = dir + "/out";
  const std::vector<std::string> args = {"-images", dir + "/list.txt", "-out", out};
  const cv::Rect first(100, 100, 100, 60), second(260, 50, 40, 40);
  {
    Program program(CASCADE_ANNOTATE_PATH, withArgs(args));
    const WindowId window = waitForWindow(kTitle);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(shows(window, view(pictures[0], {}, {}, 0, 3, 0)));
    dragMouse(window, at(100, 100), at(200, 160));
    dragMouse(window, at(300, 90), at(260, 50));  // up and to the left
    ASSERT_TRUE(shows(window, view(pictures[0], {first, second}, {}, 0, 3, 0)));
    EXPECT_EQ(pixel(window, at(first.x, first.y + 30)), colour(training::kAcceptedColour));
    EXPECT_EQ(pixel(window, at(first.x + 1, first.y + 30)), colour(training::kAcceptedColour));

    clickMouse(window, at(150, 130), 3);
    ASSERT_TRUE(shows(window, view(pictures[0], {second}, {}, 0, 3, 0)));
    pressKey(window, "u");
    ASSERT_TRUE(shows(window, view(pictures[0], {first, second}, {}, 0, 3, 0)));
    clickMouse(window, at(280, 70), 3);
    clickMouse(window, at(500, 20), 3);  // on no box: nothing happens
    ASSERT_TRUE(shows(window, view(pictures[0], {first}, {}, 0, 3, 0)));

    pressKey(window, "space");
    ASSERT_TRUE(shows(window, view(pictures[1], {}, {}, 1, 3, 1)));
    dragMouse(window, at(10, 10), at(60, 40));  // dropped: the picture is marked empty
    pressKey(window, "n");
    ASSERT_TRUE(shows(window, view(pictures[2], {}, {}, 2, 3, 2)));
    dragMouse(window, at(400, 200), at(450, 230));  // on screen when the program dies
    program.signal(SIGKILL);
    program.wait();
  }
  const std::vector<std::string> info = fileLines(out + "/info.txt");
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[1].substr(0, 19), "pictures/0001-a.png");
  const std::vector<cv::Rect> saved = boxesOf(info[1]);
  ASSERT_EQ(saved.size(), 1u);
  expectNear(saved[0], first);
  EXPECT_EQ(fileLines(out + "/bg.txt"), std::vector<std::string>{"pictures/0002-b.png"});
  for (int i = 0; i < 2; ++i) {
    const cv::Mat png = cv::imread(out + "/pictures/000" + std::to_string(i + 1) + "-" +
                                   std::string(1, char('a' + i)) + ".png");
    ASSERT_FALSE(png.empty());
    EXPECT_EQ(cv::norm(png, pictures[i], cv::NORM_INF), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(out + "/pictures/0003-c.png"));

  Program again(CASCADE_ANNOTATE_PATH, withArgs(args));
  const WindowId window = waitForWindow(kTitle);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(shows(window, view(pictures[2], {}, {}, 2, 3, 2)));
  pressKey(window, "b");
  ASSERT_TRUE(shows(window, view(pictures[1], {}, {}, 1, 3, 2)));
  pressKey(window, "b");
  ASSERT_TRUE(shows(window, view(pictures[0], {saved[0]}, {}, 0, 3, 2)));
  pressKey(window, "b");  // at the first picture: stays
  dragMouse(window, at(400, 200), at(450, 230));  // not accepted: lost with the window
  closeWindow(window);
  const Outcome outcome = again.wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "cascade_annotate: 2 of 3 pictures done (1 with 1 boxes, 1 with no "
                         "vehicle) in " + out + "\n");
  EXPECT_EQ(fileLines(out + "/info.txt"), info);
  EXPECT_EQ(fileLines(out + "/bg.txt"), std::vector<std::string>{"pictures/0002-b.png"});
}

// A cascade's proposals are drawn in their own colour until accepted; the
// corrections of the picture are counted against them.
TEST(CascadeAnnotate, CascadeProposalsAndTheirCorrections) {
  const std::string dir = support::scratchDir();
  const std::string video = kSamples + "/road.avi", cascade = kSamples + "/cars.xml";
  const cv::Mat frame = videoFrame(video, 0);
  std::string error;
  auto detector = detection::CascadeDetector::open(cascade, {}, "cars", error);
  ASSERT_TRUE(detector) << error;
  std::vector<cv::Rect> proposals;
  detector->detectBoxes(frame, proposals);
  ASSERT_GE(proposals.size(), 2u);

  Program program(CASCADE_ANNOTATE_PATH,
                  withArgs({"-video", video, "-every", "100", "-out", dir + "/out", "-propose",
                            "cascade:" + cascade}));
  const WindowId window = waitForWindow(kTitle);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(shows(window, view(frame, {}, proposals, 0, 2, 0)));
  const cv::Rect p = proposals[0];
  EXPECT_EQ(pixel(window, at(p.x, p.y + p.height / 2)), colour(training::kProposalColour));
  clickMouse(window, at(p.x + p.width / 2, p.y + p.height / 2), 3);
  const cv::Rect added(4, 4, 30, 16);
  dragMouse(window, at(4, 4), at(34, 20));
  std::vector<cv::Rect> rest(proposals.begin() + 1, proposals.end());
  ASSERT_TRUE(shows(window, view(frame, {added}, rest, 0, 2, 0)));
  pressKey(window, "Return");
  const cv::Mat next = videoFrame(video, 100);
  std::vector<cv::Rect> nextProposals;
  detector->detectBoxes(next, nextProposals);
  ASSERT_TRUE(shows(window, view(next, {}, nextProposals, 1, 2, 1)));
  pressKey(window, "Escape");
  const Outcome outcome = program.wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;

  const std::vector<std::string> info = fileLines(dir + "/out/info.txt");
  ASSERT_EQ(info.size(), 2u);
  const std::vector<cv::Rect> saved = boxesOf(info[1]);
  ASSERT_EQ(saved.size(), proposals.size());
  expectNear(saved[0], added);
  EXPECT_EQ(std::vector<cv::Rect>(saved.begin() + 1, saved.end()), rest);
  const std::vector<std::string> corrections = fileLines(dir + "/out/corrections.csv");
  ASSERT_EQ(corrections.size(), 2u);
  // proposed, kept, moved, added, removed
  const std::string counts = "pictures/frame-000000.png," + std::to_string(proposals.size()) + "," +
                             std::to_string(proposals.size() - 1) + ",0,1,1,";
  EXPECT_EQ(corrections[1].rfind(counts, 0), 0u) << corrections[1];
}

// Motion proposals come from a detector that has learnt every frame before
// the one shown: one fed only the pictures shown would still be warming up
// at frame 100 and propose nothing.
TEST(CascadeAnnotate, MotionProposalsLearnEveryFrame) {
  const std::string dir = support::scratchDir();
  const std::string video = kSamples + "/road.avi";
  cv::Mat frame, first;
  const std::vector<cv::Rect> proposals = motionProposals(video, first, frame);
  ASSERT_FALSE(proposals.empty());

  Program program(CASCADE_ANNOTATE_PATH,
                  withArgs({"-video", video, "-every", "100", "-out", dir, "-propose", "motion"}));
  const WindowId window = waitForWindow(kTitle);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(shows(window, view(first, {}, {}, 0, 2, 0)));
  pressKey(window, "space");
  ASSERT_TRUE(shows(window, view(frame, {}, proposals, 1, 2, 1)));
  pressKey(window, "Return");  // the last picture: accepted, and the session ends
  const Outcome outcome = program.wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const std::vector<std::string> info = fileLines(dir + "/info.txt");
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(boxesOf(info[2]), proposals);
  EXPECT_EQ(info[2].substr(0, 26), "pictures/frame-000100.png ");
  // Done: a further run says so and opens no window.
  const Outcome done = run(CASCADE_ANNOTATE_PATH, withArgs({"-video", video, "-every", "100",
                                                            "-out", dir}));
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.out, "cascade_annotate: all 2 pictures of " + dir + " are done\n");
}

// Number keys choose the class of the boxes drawn next, shown in the top
// line; each box is drawn in its class's colour; a click on a box and a
// number key change its class. labels.csv holds the classes beside an
// info.txt of the usual form, and a second run shows them again.
TEST(CascadeAnnotate, ClassesByKeyAndByClick) {
  const std::string dir = support::scratchDir();
  cv::Mat pictures[2];
  for (int i = 0; i < 2; ++i) {
    sample_data::renderRoadFrame(40 * (i + 1), pictures[i]);
    ASSERT_TRUE(cv::imwrite(dir + "/" + std::string(1, char('a' + i)) + ".png", pictures[i]));
  }
  support::writeFile(dir + "/list.txt", "a.png\nb.png\n");
  const std::string out = dir + "/out";
  const std::vector<std::string> args = {"-images", dir + "/list.txt", "-out", out, "-classes",
                                         "car,van,lorry,bus,bicycle,person"};
  const cv::Rect first(100, 100, 100, 60), second(300, 60, 50, 40);
  const cv::Vec3b car = colour(training::classColour(kClasses, "car"));
  const cv::Vec3b van = colour(training::classColour(kClasses, "van"));
  const cv::Vec3b lorry = colour(training::classColour(kClasses, "lorry"));
  {
    Program program(CASCADE_ANNOTATE_PATH, withArgs(args));
    const WindowId window = waitForWindow(kTitle);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(shows(window, classView(pictures[0], {}, 0, 2, 0, 0)));
    EXPECT_GT(inkInClassRow(window, car), 10);
    EXPECT_EQ(inkInClassRow(window, van), 0);
    pressKey(window, "2");
    ASSERT_TRUE(shows(window, classView(pictures[0], {}, 0, 2, 0, 1)));
    EXPECT_GT(inkInClassRow(window, van), 10);
    EXPECT_EQ(inkInClassRow(window, car), 0);
    dragMouse(window, atClasses(100, 100), atClasses(200, 160));
    pressKey(window, "3");
    dragMouse(window, atClasses(300, 60), atClasses(350, 100));
    pressKey(window, "9");  // no ninth class: nothing happens
    ASSERT_TRUE(shows(window, classView(pictures[0], {{first, second}, {"van", "lorry"}, {}, {}},
                                        0, 2, 0, 2)));
    EXPECT_EQ(pixel(window, atClasses(first.x, first.y + 30)), van);
    EXPECT_EQ(pixel(window, atClasses(second.x, second.y + 20)), lorry);

    clickMouse(window, atClasses(150, 130), 1);
    ASSERT_TRUE(shows(window, classView(pictures[0], {{first, second}, {"van", "lorry"}, {}, {}},
                                        0, 2, 0, 2, training::BoxRef{false, 0})));
    pressKey(window, "1");
    ASSERT_TRUE(shows(window, classView(pictures[0], {{first, second}, {"car", "lorry"}, {}, {}},
                                        0, 2, 0, 2)));
    EXPECT_EQ(pixel(window, atClasses(first.x, first.y + 30)), car);
    pressKey(window, "u");  // takes back the change of class
    ASSERT_TRUE(shows(window, classView(pictures[0], {{first, second}, {"van", "lorry"}, {}, {}},
                                        0, 2, 0, 2)));
    clickMouse(window, atClasses(150, 130), 1);
    pressKey(window, "1");
    pressKey(window, "space");
    ASSERT_TRUE(shows(window, classView(pictures[1], {}, 1, 2, 1, 2)));
    pressKey(window, "Escape");
    const Outcome outcome = program.wait();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "cascade_annotate: 1 of 2 pictures done (1 with 2 boxes, 0 with no "
                           "vehicle) in " + out + "; boxes by class: car 1, van 0, lorry 1, bus "
                           "0, bicycle 0, person 0\n");
  }
  EXPECT_EQ(fileLines(out + "/info.txt"),
            (std::vector<std::string>{
                "# cascade_annotate: picture, number of boxes, x y w h per box",
                "pictures/0001-a.png 2 100 100 100 60 300 60 50 40"}));
  EXPECT_EQ(support::readFile(out + "/labels.csv"),
            "picture,x,y,width,height,class\n"
            "pictures/0001-a.png,100,100,100,60,car\n"
            "pictures/0001-a.png,300,60,50,40,lorry\n");

  Program again(CASCADE_ANNOTATE_PATH, withArgs(args));
  const WindowId window = waitForWindow(kTitle);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(shows(window, classView(pictures[1], {}, 1, 2, 1, 0)));
  pressKey(window, "b");
  ASSERT_TRUE(shows(window, classView(pictures[0], {{first, second}, {"car", "lorry"}, {}, {}},
                                      0, 2, 1, 0)));
  closeWindow(window);
  EXPECT_EQ(again.wait().status, 0);
}

// Motion proposals come without a class, drawn as such, and are written
// with an empty class unless a click and a number key give them one.
TEST(CascadeAnnotate, ProposalsComeWithoutAClass) {
  const std::string dir = support::scratchDir();
  const std::string video = kSamples + "/road.avi";
  cv::Mat frame, first;
  const std::vector<cv::Rect> proposals = motionProposals(video, first, frame);
  ASSERT_GE(proposals.size(), 2u);

  Program program(CASCADE_ANNOTATE_PATH,
                  withArgs({"-video", video, "-every", "100", "-out", dir, "-propose", "motion",
                            "-classes", "car,van,lorry,bus,bicycle,person"}));
  const WindowId window = waitForWindow(kTitle);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(shows(window, classView(first, {}, 0, 2, 0, 0)));
  pressKey(window, "space");
  const std::vector<std::string> none(proposals.size());
  ASSERT_TRUE(shows(window, classView(frame, {{}, {}, proposals, none}, 1, 2, 1, 0)));
  const cv::Rect p = proposals[1];
  EXPECT_EQ(pixel(window, atClasses(p.x, p.y + p.height / 2)),
            colour(training::kProposalColour));
  clickMouse(window, atClasses(p.x + p.width / 2, p.y + p.height / 2), 1);
  pressKey(window, "4");
  std::vector<std::string> given = none;
  given[1] = "bus";
  ASSERT_TRUE(shows(window, classView(frame, {{}, {}, proposals, given}, 1, 2, 1, 0)));
  EXPECT_EQ(pixel(window, atClasses(p.x, p.y + p.height / 2)),
            colour(training::classColour(kClasses, "bus")));
  pressKey(window, "Return");
  const Outcome outcome = program.wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  std::vector<training::LabelledBox> rows;
  std::string error;
  ASSERT_TRUE(training::readLabels(dir + "/labels.csv", rows, error)) << error;
  ASSERT_EQ(rows.size(), proposals.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    EXPECT_EQ(rows[k].picture, "pictures/frame-000100.png");
    EXPECT_EQ(rows[k].box, proposals[k]);
    EXPECT_EQ(rows[k].label, given[k]);
  }
}

TEST(CascadeAnnotate, BadInputStopsWithOneLine) {
  const std::string dir = support::scratchDir();
  support::writeFile(dir + "/empty.txt", "# nothing\n");
  support::writeFile(dir + "/one.txt", "a.png\n");
  support::writeFile(dir + "/bad.xml", "<opencv_storage></opencv_storage>");
  const std::string video = kSamples + "/road.avi";
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-video", video}, "cascade_annotate: -out is required (see cascade_annotate --help)"},
      {{"-out", dir + "/o"},
       "cascade_annotate: give either -video FILE or -images LIST (see cascade_annotate --help)"},
      {{"-video", video, "-images", dir + "/empty.txt", "-out", dir + "/o"},
       "cascade_annotate: give either -video FILE or -images LIST (see cascade_annotate --help)"},
      {{"-video", dir + "/none.avi", "-out", dir + "/o"},
       "cascade_annotate: cannot read the video " + dir + "/none.avi"},
      {{"-images", dir + "/none.txt", "-out", dir + "/o"},
       "cascade_annotate: cannot open the picture list " + dir + "/none.txt"},
      {{"-images", dir + "/empty.txt", "-out", dir + "/o"},
       "cascade_annotate: the picture list " + dir + "/empty.txt names no picture"},
      {{"-video", video, "-every", "0", "-out", dir + "/o"},
       "cascade_annotate: -every \"0\" is not usable: show every Nth frame of the video (1 to "
       "1000000)"},
      {{"-video", video, "-out", dir + "/o", "-propose", "dnn:x.onnx"},
       "cascade_annotate: -propose \"dnn:x.onnx\": proposals come from \"motion\" or "
       "\"cascade:FILE\""},
      {{"-images", dir + "/one.txt", "-out", dir + "/o", "-propose", "motion"},
       "cascade_annotate: -propose motion needs a -video: the motion detector learns from the "
       "frames before"},
      {{"-images", dir + "/one.txt", "-out", dir + "/o", "-classes", "car,,van"},
       "cascade_annotate: -classes \"car,,van\" is not usable: label each box with one of up to "
       "9 different class names (keys 1-9), e.g. car,van,lorry,bus,bicycle,person"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = run(CASCADE_ANNOTATE_PATH, withArgs(c.args));
    EXPECT_EQ(outcome.status, 1) << c.line;
    EXPECT_EQ(outcome.err, c.line + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/o"));
  }
  // A cascade that does not load: one line naming it. (Without a display:
  // testing/programs.)
  const Outcome cascade = run(CASCADE_ANNOTATE_PATH,
                              withArgs({"-video", video, "-out", dir + "/o", "-propose",
                                        "cascade:" + dir + "/bad.xml"}));
  EXPECT_EQ(cascade.status, 1);
  EXPECT_EQ(lines(cascade.err).size(), 1u) << cascade.err;
  EXPECT_NE(cascade.err.find(dir + "/bad.xml"), std::string::npos) << cascade.err;
  // A line of the folder's list that cannot be read (an older run's copy of
  // "IMG 0001.jpg") stops the program before it starts; the list is kept.
  const std::string unreadable = "pictures/0001-IMG 0001.png 1 1 2 3 4\n";
  std::filesystem::create_directories(dir + "/kept");
  support::writeFile(dir + "/kept/info.txt", unreadable);
  const Outcome kept =
      run(CASCADE_ANNOTATE_PATH, withArgs({"-images", dir + "/one.txt", "-out", dir + "/kept"}));
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(kept.err, "cascade_annotate: " + dir + "/kept/info.txt line 1: expected a picture "
                      "path and a box count: it would be lost at the next save; correct or "
                      "remove that line and run again\n");
  EXPECT_EQ(support::readFile(dir + "/kept/info.txt"), unreadable);
  // A picture list kept where the annotation list goes would be written over.
  std::filesystem::create_directories(dir + "/lists");
  support::writeFile(dir + "/lists/info.txt", "a.png\n");
  const Outcome over = run(CASCADE_ANNOTATE_PATH,
                           withArgs({"-images", dir + "/lists/info.txt", "-out", dir + "/lists"}));
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.err, "cascade_annotate: -out's info.txt \"" + dir + "/lists/info.txt\" is the "
                      "picture list; refusing to write over an input\n");
  EXPECT_EQ(support::readFile(dir + "/lists/info.txt"), "a.png\n");
}
