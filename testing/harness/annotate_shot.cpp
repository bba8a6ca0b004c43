// annotate_shot: the README's picture of cascade_annotate labelling vehicles
// by class, taken from the real program on its own virtual display. The
// picture is the mast camera's road (tools/study_scenes.h) with a lorry, a
// van and two cars on it at once; the folder is made as an earlier session
// would have left it, the lorry, the van and one car given their class and
// the other car still a proposal without one. The program opens at the
// picture not yet done, goes back to that one, and chooses the van's class
// for the boxes drawn next, so that the top line shows it.
//
//   annotate_shot OUT.png
#include "annotator.h"
#include "class_labels.h"
#include "study_scenes.h"
#include "whole_file.h"
#include "window_harness.h"

#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

namespace {

const char* const kProgram = "annotate_shot";
const char* const kTitle = "cascade_annotate";

int fail(const std::string& why) {
  std::cerr << kProgram << ": " << why << std::endl;
  return 1;
}

// The mast road at frame 200 (the lorry and the van), with two cars of
// later frames pasted where they drove then: the road behind them does not
// move, so the pictures join without a seam.
cv::Mat roadWithFourVehicles(std::vector<training::LabelledBox>& boxes) {
  const sample_data::TrafficScene& scene = sample_data::mastViewScenes()[0];
  cv::Mat picture, other;
  sample_data::renderMastViewFrame(scene, 200, picture);
  boxes = {{"pictures/0001-road.png", {516, 129, 124, 63}, "lorry", 0},
           {"pictures/0001-road.png", {472, 143, 88, 35}, "van", 0}};
  const struct {
    int frame;
    cv::Rect box;
    const char* label;
  } pasted[] = {{360, {225, 175, 84, 33}, "car"}, {300, {349, 146, 54, 21}, ""}};
  for (const auto& p : pasted) {
    sample_data::renderMastViewFrame(scene, p.frame, other);
    const cv::Rect around(p.box.x - 3, p.box.y - 3, p.box.width + 6, p.box.height + 6);
    other(around).copyTo(picture(around));
    boxes.push_back({"pictures/0001-road.png", p.box, p.label, 0});
  }
  return picture;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2)
    return fail("usage: annotate_shot OUT.png");
  const std::string dir = support::scratchDir();
  std::vector<training::LabelledBox> boxes;
  const cv::Mat road = roadWithFourVehicles(boxes);
  cv::Mat next;
  sample_data::renderMastViewFrame(sample_data::mastViewScenes()[0], 100, next);
  std::filesystem::create_directories(dir + "/marks/pictures");
  if (!cv::imwrite(dir + "/road.png", road) || !cv::imwrite(dir + "/next.png", next) ||
      !cv::imwrite(dir + "/marks/pictures/0001-road.png", road))
    return fail("cannot write the pictures into " + dir);
  std::string info = "pictures/0001-road.png " + std::to_string(boxes.size());
  for (const training::LabelledBox& b : boxes)
    info += " " + std::to_string(b.box.x) + " " + std::to_string(b.box.y) + " " +
            std::to_string(b.box.width) + " " + std::to_string(b.box.height);
  std::string error;
  if (!runtime::writeWholeFile(dir + "/list.txt", "road.png\nnext.png\n", error) ||
      !runtime::writeWholeFile(dir + "/marks/info.txt", info + "\n", error) ||
      !training::writeLabels(dir + "/marks/labels.csv", boxes, error))
    return fail(error);

  harness::Program program(CASCADE_ANNOTATE_PATH,
                           harness::withArgs({"-images", dir + "/list.txt", "-out", dir + "/marks",
                                              "-classes", "car,van,lorry,bus,bicycle,person"}));
  const harness::WindowId window = harness::waitForWindow(kTitle);
  if (window == 0)
    return fail("cascade_annotate showed no window: " + program.err());
  // The window at the first picture's size, then back at it.
  const cv::Size size(road.cols, road.rows + training::kClassTopLineHeight);
  if (!support::waitUntil([&] { return harness::windowSize(window) == size; }, support::Seconds(20)))
    return fail("the window never took the picture's size");
  harness::pressKey(window, "b");
  harness::pressKey(window, "2");
  // Taken once it keeps still for a second.
  cv::Mat shown, before;
  const bool still = support::waitUntil(
      [&] {
        before = shown;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        shown = harness::grabWindow(window);
        return !shown.empty() && !before.empty() && before.size() == shown.size() &&
               cv::norm(before, shown, cv::NORM_INF) == 0 &&
               cv::norm(shown.rowRange(training::kClassTopLineHeight, shown.rows), road,
                        cv::NORM_INF) > 0;
      },
      support::Seconds(30));
  harness::pressKey(window, "Escape");
  program.wait();
  if (!still)
    return fail("the window did not settle");
  if (!cv::imwrite(argv[1], shown))
    return fail(std::string("cannot write ") + argv[1]);
  std::cout << kProgram << ": wrote " << argv[1] << std::endl;
  return 0;
}
