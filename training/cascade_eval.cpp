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
#include "annotations.h"
#include "command_line.h"
#include "display.h"
#include "detection_scoring.h"
#include "keys.h"
#include "quiet.h"
#include "positive_samples.h"
#include "cascade_search.h"
#include "window_wait.h"

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

namespace {

std::string figure(double value) {
  if (std::isnan(value))
    return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", value);
  return text;
}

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

} // namespace

int main(int argc, char** argv) {
  runtime::silenceLibraryLogs();
  std::string cascadePath, info;
  double scaleFactor = 1.1, minOverlap = 0.5;
  int minNeighbors = 3;
  cv::Size minSize;
  bool show = false;
  training::CommandLine cli(
      "cascade_eval",
      "cascade_eval: runs a cascade classifier over the pictures of an annotation list and\n"
      "prints true positives, false positives, missed boxes, recall, precision and false\n"
      "positives per picture.");
  cli.text("cascade", "XML", &cascadePath, "cascade classifier file (XML)", true);
  cli.text("info", "LIST", &info, "annotation list of the pictures and their boxes", true);
  cli.decimal("scaleFactor", &scaleFactor, "scale step of the search", 1.0001, 10);
  cli.whole("minNeighbors", &minNeighbors, "hits a detection needs round it", 0, 1000);
  cli.custom("minSize", "W,H", "smallest detection searched for", [&](const std::string& v) {
    return readSize(v, minSize);
  }, "the cascade's window");
  cli.decimal("iou", &minOverlap, "least intersection over union for a hit", 0.01, 1);
  cli.flag("show", &show,
           "show each picture: hits green, misses red, false alarms yellow; any key next, Esc "
           "stops showing");

  if (const std::optional<int> status = cli.parseOrStatus(argc, argv))
    return *status;
  if (show && !runtime::displayAvailable()) {
    std::cerr << runtime::noDisplayMessage("cascade_eval") << std::endl;
    return 1;
  }

  cv::CascadeClassifier cascade;
  if (!detection::loadCascade(cascade, cascadePath)) {
    std::cerr << "cascade_eval: cannot load the cascade " << cascadePath << std::endl;
    return 1;
  }
  training::AnnotationList list;
  if (!training::readAnnotationList("cascade_eval", info, list, std::cerr))
    return 1;

  training::Tally tally;
  int unreadable = 0;
  cv::Mat colour, grey;
  std::vector<cv::Rect> marked, found;
  for (const training::AnnotatedPicture& picture : list.pictures) {
    colour = runtime::readPicture(picture.path, cv::IMREAD_COLOR);
    if (colour.empty()) {
      ++unreadable;
      std::cerr << "cascade_eval: cannot read the picture " << picture.path << " (line "
                << picture.line << "): left out" << std::endl;
      continue;
    }
    marked.clear();
    for (const cv::Rect& box : picture.boxes) {
      const std::string why = training::boxProblem(box, colour.size());
      if (why.empty()) {
        marked.push_back(box);
        continue;
      }
      std::cerr << "cascade_eval: skipped the box " << box.x << ' ' << box.y << ' ' << box.width
                << ' ' << box.height << " of " << picture.path << " (line " << picture.line
                << "): it " << why << std::endl;
    }
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    try {
      cascade.detectMultiScale(grey, found, scaleFactor, minNeighbors, 0, minSize);
    } catch (const cv::Exception& e) {
      ++unreadable;
      std::cerr << "cascade_eval: the search failed on " << picture.path << " (" << e.err
                << "): left out" << std::endl;
      continue;
    }
    const training::Matching m = training::matchDetections(marked, found, minOverlap);
    tally.add(m);
    if (show) {
      training::drawMatching(colour, marked, found, m);
      cv::imshow(kWindow, colour);
      int key = runtime::waitKeyOrClose({kWindow}, 0);
      while (runtime::isModifierKey(key)) // Shift alone is no key press
        key = runtime::waitKeyOrClose({kWindow}, 0);
      if (key == runtime::kWindowClosed || runtime::isEscapeKey(key)) {
        show = false; // the rest is measured without the window
        cv::destroyWindow(kWindow);
        cv::waitKey(1);
      }
    }
  }
  if (show)
    cv::destroyAllWindows();

  if (tally.pictures == 0) {
    std::cerr << "cascade_eval: no picture of " << info << " could be measured" << std::endl;
    return 1;
  }
  std::cout << "pictures: " << tally.pictures << "\n"
            << "true positives: " << tally.truePositives << "\n"
            << "false positives: " << tally.falsePositives << "\n"
            << "missed: " << tally.missed << "\n"
            << "recall: " << figure(tally.recall()) << "\n"
            << "precision: " << figure(tally.precision()) << "\n"
            << "false positives per picture: " << figure(tally.falsePositivesPerPicture())
            << std::endl;
  if (unreadable > 0)
    std::cout << "left out: " << unreadable << " picture(s) that could not be read or searched" << std::endl;
  return 0;
}
