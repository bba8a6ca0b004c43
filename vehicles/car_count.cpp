// car_count: counts the vehicles that a cascade classifier finds in every
// frame of a road video, prints each frame's count and shows the frame with
// the vehicles outlined in red.
//
//   car_count cascade.xml video.avi [percentage]
//
// Space pauses until the next key (saying so on standard error); Esc, or
// closing the window, ends.
#include "display.h"
#include "keys.h"
#include "quiet.h"
#include "car_count_work.h"
#include "cascade_search.h"
#include "video_io.h"
#include "window_wait.h"

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include <iostream>
#include <new>
#include <string>
#include <vector>

namespace {

const char* const kWindow = "video";

// The classifier, and the list that every frame's detections are written
// into; both are made once and reused for every frame.
cv::CascadeClassifier cascade;
std::vector<cv::Rect> storage;

// Searches the picture, prints its count, outlines what was found and shows it.
void detect(cv::Mat& picture) {
  detection::findVehicles(cascade, picture, storage);
  std::cout << "Total: " << storage.size() << " cars" << std::endl;
  vehicles::drawVehicleBoxes(picture, storage);
  cv::imshow(kWindow, picture);
}

// The one failure line for inputs that cannot be used, naming which failed
// and, for the cascade, why.
void reportOpenFailure(bool cascadeLoaded, bool videoOpened, const char* cascadePath,
                       const std::string& cascadeProblem, const char* videoPath) {
  std::cerr << "car_count: cascade && storage && capture failed: ";
  if (!cascadeLoaded)
    std::cerr << "the cascade \"" << cascadePath << "\" could not be loaded (" << cascadeProblem
              << ")";
  if (!cascadeLoaded && !videoOpened)
    std::cerr << " and ";
  if (!videoOpened)
    std::cerr << "the video \"" << videoPath << "\" could not be opened";
  std::cerr << std::endl;
}

} // namespace

int main(int argc, char** argv) {
  runtime::silenceLibraryLogs();

  int percent = 100;
  if (argc < 3) {
    std::cout << "Usage " << argv[0] << " cascade.xml video.avi" << std::endl;
    return 0;
  }
  if (argc == 4) {
    percent = vehicles::readPercentage(argv[3]);
    std::cout << "Resizing to: " << percent << "%" << std::endl;
  }

  std::string cascadeProblem;
  const bool loaded = detection::loadCascade(cascade, argv[1], &cascadeProblem);
  cv::VideoCapture capture;
  const bool opened = video::openFile(capture, argv[2]);
  if (!(loaded && opened)) {
    reportOpenFailure(loaded, opened, argv[1], cascadeProblem, argv[2]);
    return -1;
  }

  // The first frame only gives the working picture its size and type.
  cv::Mat frame;
  if (!video::readFrame(capture, frame)) {
    std::cerr << "car_count: the video \"" << argv[2] << "\" has no frame to read" << std::endl;
    return -1;
  }
  const std::optional<cv::Size> size = detection::workingSize(frame.size(), percent);
  if (!size) {
    std::cerr << "car_count: the percentage " << percent << " gives no usable working picture for "
              << frame.cols << " x " << frame.rows << " frames (each side must be 1 to "
              << detection::kMaxWorkingSide << " pixels, the whole at most "
              << detection::kMaxWorkingArea << " pixels)" << std::endl;
    return -1;
  }

  if (!runtime::displayAvailable()) {
    std::cerr << runtime::noDisplayMessage("car_count") << std::endl;
    return -1;
  }
  cv::namedWindow(kWindow, cv::WINDOW_AUTOSIZE);

  int status = 0;
  try {
    cv::Mat working(*size, frame.type());
    int key = 0;
    // A frame that cannot be read, the decoder failing on a damaged one
    // among them, ends the count as the end of the video does.
    // A closed window would be opened again by showing the next picture.
    while (!runtime::isEscapeKey(key) && key != runtime::kWindowClosed && !runtime::windowClosed(kWindow) &&
           video::readFrame(capture, frame)) {
      cv::resize(frame, working, working.size(), 0, 0, cv::INTER_LINEAR);
      detect(working);
      key = runtime::waitKeyOrClose({kWindow}, 10);
      if (key == ' ') {
        // Said on standard error: standard output holds the counts alone.
        std::cerr << "car_count: paused; any key goes on" << std::endl;
        key = runtime::waitKeyOrClose({kWindow}, 0);
      }
    }
  } catch (const cv::Exception& error) {
    std::cerr << "car_count: the search of the video \"" << argv[2] << "\" at " << size->width
              << " x " << size->height << " failed: "
              << (error.code == cv::Error::StsNoMem ? std::string("out of memory") : error.err)
              << std::endl;
    status = -1;
  } catch (const std::bad_alloc&) {
    std::cerr << "car_count: the search of the video \"" << argv[2] << "\" at " << size->width
              << " x " << size->height << " failed: out of memory" << std::endl;
    status = -1;
  }

  cv::destroyAllWindows();
  capture.release();
  cascade = cv::CascadeClassifier();
  storage = std::vector<cv::Rect>();
  return status;
}
