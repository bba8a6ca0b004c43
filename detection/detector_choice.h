// Which detector a run uses, as `--detector` names it:
//   cascade:FILE[=CLASS]   a cascade classifier; its detections are CLASS
//                          (default: the file's name without folder and
//                          extension)
//   motion                 background subtraction
//   dnn:MODEL[=CONFIG]     a neural network (CONFIG: a Darknet .cfg)
// A file name may hold "=": the text is split at the last one.
#ifndef QUILLMOR_DETECTION_DETECTOR_CHOICE_H
#define QUILLMOR_DETECTION_DETECTOR_CHOICE_H

#include <optional>
#include <string>
#include <vector>

namespace detection {

struct DetectorChoice {
  enum Kind { Cascade, Motion, Dnn } kind = Cascade;
  std::string path;   // the cascade or the model; empty for motion
  std::string extra;  // the class of a cascade (always set), the config of a network
};

// The detector `text` names; nothing, with one line in `error` naming the
// text and what is wrong, when it is malformed.
std::optional<DetectorChoice> parseDetectorChoice(const std::string& text, std::string& error);

// The choice written out whole, the cascade's class included:
// "cascade:cars.xml=cars", "motion", "dnn:yolo.onnx".
std::string formatDetectorChoice(const DetectorChoice& choice);

// The class names of a file, one a line (blank lines and surrounding
// spaces dropped); false with a line in `error` naming the file when it
// cannot be read or names no class.
bool readClassNames(const std::string& path, std::vector<std::string>& names, std::string& error);

} // namespace detection

#endif // QUILLMOR_DETECTION_DETECTOR_CHOICE_H
