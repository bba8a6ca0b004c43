// A YOLO-family neural network run by OpenCV's dnn module as a detector: the
// user's own ONNX export (YOLOv5 or YOLOv8 output layout) or Darknet model
// (cfg and weights). Each picture is letterboxed to the network's square
// input, the output decoded, thresholded and suppressed per class, and the
// boxes mapped back to the picture's own pixels. Nothing is downloaded:
// the model is the user's file.
#ifndef QUILLMOR_DETECTION_DNN_DETECTOR_H
#define QUILLMOR_DETECTION_DNN_DETECTOR_H

#include "detector.h"
#include "detector_settings.h"
#include "yolo_output.h"

#include <opencv2/dnn.hpp>

#include <memory>
#include <string>
#include <vector>

namespace detection {

// The 80 COCO class names in the order the common YOLO models number them
// ("person", "bicycle", "car", "motorcycle", ...).
const std::vector<std::string>& cocoClassNames();

// Letterboxes `picture` (8-bit, 1, 3 or 4 channels) into `square` (size x
// size, BGR), reusing its memory and that of `colour` (the picture turned
// to BGR when it is not).
Letterbox letterbox(const cv::Mat& picture, int size, cv::Mat& square, cv::Mat& colour);

class DnnDetector : public Detector {
public:
  // Reads `model`: an ONNX file (.onnx, `config` empty) or Darknet weights
  // (.weights) with their network description `config` (.cfg). Runs one
  // blank picture through the network to learn its output layout. Null
  // with one line in `error` naming the file or value when the model is
  // missing, unreadable or damaged, does not run at settings.size, gives an
  // output of none of the layouts read, has another number of classes than
  // the names, or when a class to keep is not among the names.
  static std::unique_ptr<DnnDetector> open(const std::string& model, const std::string& config,
                                           const DnnSettings& settings, std::string& error);

  // Detections labelled with their class name, scored by their confidence
  // (the network's probability of the class, at most 1), boxes in
  // `picture`'s pixels clipped to it.
  void detect(const cv::Mat& picture, std::vector<Detection>& found) override;

  const std::vector<std::string>& classNames() const { return decoding_.classes; }

private:
  DnnDetector() = default;
  void run();

  cv::dnn::Net net_;
  YoloDecoding decoding_;              // the layout, classes and thresholds
  std::vector<std::string> outNames_;  // the outputs decoded
  cv::Mat square_, colour_, blob_;     // reused from picture to picture
  std::vector<cv::Mat> outputs_;
  YoloScratch scratch_;
};

// Makes a DnnDetector (its own network) each time it is called, for each
// worker of a run; throws std::runtime_error with the line of open().
DetectorFactory dnnFactory(const std::string& model, const std::string& config,
                           const DnnSettings& settings);

} // namespace detection

#endif // QUILLMOR_DETECTION_DNN_DETECTOR_H
