// cascade_eval: measures a cascade classifier on the pictures of an
// annotation list. Every detection is matched to a marked box by overlap;
// the totals of hits, false alarms and misses are printed with recall,
// precision and false positives per picture. With -show each picture is
// shown with hits in green, misses in red and false alarms in yellow; any key
// shows the next, Esc or closing the window stops showing (the rest is still
// measured).
//
//   cascade_eval -cascade XML -info LIST [-scaleFactor 1.1] [-minNeighbors 3]
//                [-minSize W,H] [-iou 0.5] [-show]
#include "cascade_evaluation.h"
#include "command_line.h"
#include "display.h"
#include "keys.h"
#include "quiet.h"
#include "window_wait.h"

#include <opencv2/highgui.hpp>

#include <iostream>
#include <optional>
#include <string>

namespace {

bool readSize(const std::string& text, cv::Size& size) {
  const std::size_t comma = text.find(',');
  long long w = 0, h = 0;
  if (comma == std::string::npos || !training::parseWhole(text.substr(0, comma), w) ||
      !training::parseWhole(text.substr(comma + 1), h) || w < 0 || h < 0 || w > 100000 ||
      h > 100000)
    return false;
  size = cv::Size(static_cast<int>(w), static_cast<int>(h));
  return true;
}

const char* const kWindow = "cascade_eval";

// Shows one measured picture and waits for a key; false once Esc is pressed
// or the window closed, when the window goes and the rest is measured
// without it.
bool showPicture(cv::Mat& colour, const std::vector<cv::Rect>& marked,
                 const std::vector<cv::Rect>& found, const training::Matching& m) {
  training::drawMatching(colour, marked, found, m);
  cv::imshow(kWindow, colour);
  int key = runtime::waitKeyOrClose({kWindow}, 0);
  while (runtime::isModifierKey(key)) // Shift alone is no key press
    key = runtime::waitKeyOrClose({kWindow}, 0);
  if (key != runtime::kWindowClosed && !runtime::isEscapeKey(key))
    return true;
  cv::destroyWindow(kWindow);
  cv::waitKey(1);
  return false;
}

} // namespace

int main(int argc, char** argv) {
  runtime::silenceLibraryLogs();
  training::EvaluationOptions o;
  bool show = false;
  training::CommandLine cli(
      "cascade_eval",
      "cascade_eval: runs a cascade classifier over the pictures of an annotation list and\n"
      "prints true positives, false positives, missed boxes, recall, precision and false\n"
      "positives per picture.");
  cli.text("cascade", "XML", &o.cascadePath, "cascade classifier file (XML)", true);
  cli.text("info", "LIST", &o.listPath, "annotation list of the pictures and their boxes", true);
  cli.decimal("scaleFactor", &o.scaleFactor, "scale step of the search", 1.0001, 10);
  cli.whole("minNeighbors", &o.minNeighbors, "hits a detection needs round it", 0, 1000);
  cli.custom("minSize", "W,H", "smallest detection searched for", [&](const std::string& v) {
    return readSize(v, o.minSize);
  }, "the cascade's window");
  cli.decimal("iou", &o.minOverlap, "least intersection over union for a hit", 0.01, 1);
  cli.flag("show", &show,
           "show each picture: hits green, misses red, false alarms yellow; any key next, Esc "
           "stops showing");

  if (const std::optional<int> status = cli.parseOrStatus(argc, argv))
    return *status;
  if (show && !runtime::displayAvailable()) {
    std::cerr << runtime::noDisplayMessage("cascade_eval") << std::endl;
    return 1;
  }

  training::EvaluationReport report;
  const bool measured = training::evaluateCascade(o, report, std::cerr,
                                                  show ? training::PictureShown(showPicture)
                                                       : training::PictureShown());
  if (show)
    cv::destroyAllWindows();
  if (!measured)
    return 1;
  training::printEvaluation(report, std::cout);
  return 0;
}
