/*
 * Opens a YOLO network through OpenCV's dnn module, checks it once, and runs it on each picture.
 * open validates the settings and resolves the class list and the kept flags. It then reads an
 * ONNX or Darknet model, checks a Darknet file's weight count, and runs one grey square through
 * the network to settle which output is read and in which layout. detect letterboxes the picture
 * into square_, calls run, and hands the outputs to decodeYolo with the letterbox geometry, then
 * sorts the result. QuietOpenCv silences OpenCV's logging while a model is opened, one opening at
 * a time, and dnnFactory turns open's error into an exception for each worker.
 */
#include "dnn_detector.h"

#include "detections.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace detection {

namespace {

// This padding colour fills the letterbox margins and the blank probe picture alike.
const cv::Scalar kGrey(114, 114, 114);

// OpenCV's importers and shape inference print their own error reports to
// standard error before throwing; the caller gets one line from us instead.
// The log level is the process's, so the quiet spells are taken one at a
// time and the level put back as it was.
class QuietOpenCv {
public:
  // The lock is taken in the member initialiser before the level changes, so a second QuietOpenCv
  // waits; the destructor's body restores the level before lock_ is released.
  QuietOpenCv() : lock_(mutex()) {
    previous_ = cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  }
  ~QuietOpenCv() { cv::utils::logging::setLogLevel(previous_); }
  QuietOpenCv(const QuietOpenCv&) = delete;
  QuietOpenCv& operator=(const QuietOpenCv&) = delete;

private:
  // A function-local static gives one mutex for the whole process, created on first use.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  std::lock_guard<std::mutex> lock_;
  cv::utils::logging::LogLevel previous_;
};

// OpenCV's messages span lines ("> Node ...\n> "); ours are one line.
std::string oneLine(const std::string& text) {
  std::string line;
  bool space = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // '>' counts as spacing only at the start of the text or of a line: "a\n> b" becomes "a b",
    // and no space is ever added at the start or end.
    const bool quote = c == '>' && (i == 0 || text[i - 1] == '\n');
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ' || quote) {
      space = !line.empty();
      continue;
    }
    if (space)
      line += ' ';
    space = false;
    line += c;
  }
  return line;
}

std::string extension(const std::string& path) {
  // The extension is lowercased so that "MODEL.ONNX" is accepted like ".onnx".
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

bool readable(const std::string& path) {
  // The error_code overload never throws; directories and missing paths give false before any open
  // is tried.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    return false;
  std::ifstream in(path, std::ios::binary);
  return static_cast<bool>(in);
}

std::string shapeText(const cv::Mat& m) {
  std::string text;
  // Dimensions are joined with "x", for example "1x25200x85".
  for (int i = 0; i < m.dims; ++i)
    text += (i ? "x" : "") + std::to_string(m.size[i]);
  return text;
}

// The number of values a Darknet weights file holds after its header, or
// -1 when even the header is missing. OpenCV reads a short file without
// complaint and leaves the missing weights undefined, so the count is
// checked against what the network holds.
long long darknetWeightCount(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::int32_t version[3];
  if (!in.read(reinterpret_cast<char*>(version), sizeof version))
    return -1;
  const int major = version[0], minor = version[1];
  // Darknet counts the pictures it was trained on in 64 bits since 0.2.
  const std::streamoff seen =
      (major * 10 + minor >= 2 && major < 1000 && minor < 1000) ? 8 : 4;
  in.seekg(0, std::ios::end);
  const std::streamoff total = in.tellg();
  // For a version 0.2 file of 12 + 8 + 4000 bytes, the body is 4000 bytes; a failed tellg gives
  // -1, which also goes negative.
  const std::streamoff body = total - static_cast<std::streamoff>(sizeof version) - seen;
  if (body < 0)
    return -1;
  // Each weight is read as 4 bytes, so 4000 bytes count as 1000 values and a trailing partial
  // value is dropped.
  return body / 4;
}

long long networkWeightCount(cv::dnn::Net& net) {
  long long count = 0;
  for (const std::string& name : net.getLayerNames()) {
    const cv::Ptr<cv::dnn::Layer> layer = net.getLayer(name);
    // A YOLO layer keeps its anchors as a blob; they come from the cfg.
    if (layer->type == "Region")
      continue;
    for (const cv::Mat& blob : layer->blobs)
      count += static_cast<long long>(blob.total());
  }
  return count;
}

} // namespace

// The names are kept in the order of the model's class indices, since that position decides which
// name a class index gets.
const std::vector<std::string>& cocoClassNames() {
  static const std::vector<std::string> names = {
      "person",        "bicycle",      "car",           "motorcycle",    "airplane",
      "bus",           "train",        "truck",         "boat",          "traffic light",
      "fire hydrant",  "stop sign",    "parking meter", "bench",         "bird",
      "cat",           "dog",          "horse",         "sheep",         "cow",
      "elephant",      "bear",         "zebra",         "giraffe",       "backpack",
      "umbrella",      "handbag",      "tie",           "suitcase",      "frisbee",
      "skis",          "snowboard",    "sports ball",   "kite",          "baseball bat",
      "baseball glove", "skateboard",  "surfboard",     "tennis racket", "bottle",
      "wine glass",    "cup",          "fork",          "knife",         "spoon",
      "bowl",          "banana",       "apple",         "sandwich",      "orange",
      "broccoli",      "carrot",       "hot dog",       "pizza",         "donut",
      "cake",          "chair",        "couch",         "potted plant",  "bed",
      "dining table",  "toilet",       "tv",            "laptop",        "mouse",
      "remote",        "keyboard",     "cell phone",    "microwave",     "oven",
      "toaster",       "sink",         "refrigerator",  "book",          "clock",
      "vase",          "scissors",     "teddy bear",    "hair drier",    "toothbrush"};
  return names;
}

Letterbox letterbox(const cv::Mat& picture, int size, cv::Mat& square, cv::Mat& colour) {
  // An empty picture or any depth other than 8 bits is refused before anything is allocated.
  if (picture.empty() || picture.depth() != CV_8U)
    throw std::invalid_argument("the dnn detector takes 8-bit pictures");
  // bgr points at the picture itself or at its 3-channel copy in the caller's `colour` buffer.
  const cv::Mat* bgr = &picture;
  if (picture.channels() == 1) {
    cv::cvtColor(picture, colour, cv::COLOR_GRAY2BGR);
    bgr = &colour;
  } else if (picture.channels() == 4) {
    cv::cvtColor(picture, colour, cv::COLOR_BGRA2BGR);
    bgr = &colour;
  } else if (picture.channels() != 3) {
    throw std::invalid_argument("the dnn detector takes pictures of 1, 3 or 4 channels");
  }

  // With size 640, a 1920 x 1080 picture scales by 1/3 to 640 x 360 and is placed at y = (640 -
  // 360) / 2 = 140; a height of 361 leaves 139 pixels above and 140 below.
  const double scale = std::min(static_cast<double>(size) / picture.cols,
                                static_cast<double>(size) / picture.rows);
  // Clamping keeps at least a one-pixel strip for an extreme aspect ratio and never exceeds the
  // square.
  const int width = std::clamp(static_cast<int>(std::lround(picture.cols * scale)), 1, size);
  const int height = std::clamp(static_cast<int>(std::lround(picture.rows * scale)), 1, size);
  Letterbox placed;
  // Centred; an odd margin puts its extra pixel after the picture, as the
  // YOLO exports' own letterboxing does.
  placed.placed = cv::Rect((size - width) / 2, (size - height) / 2, width, height);
  // The scales come from the rounded sizes, so they describe the picture exactly as it was placed.
  placed.sx = static_cast<double>(width) / picture.cols;
  placed.sy = static_cast<double>(height) / picture.rows;

  // create reuses square_'s memory while the size and type stay the same.
  square.create(size, size, CV_8UC3);
  // Only the margins are painted: the picture covers the rest every time.
  const cv::Rect& r = placed.placed;
  // Top and bottom strips span the full width; the side strips cover only the picture's rows. A
  // margin of zero gives an empty strip.
  square(cv::Rect(0, 0, size, r.y)).setTo(kGrey);
  square(cv::Rect(0, r.br().y, size, size - r.br().y)).setTo(kGrey);
  square(cv::Rect(0, r.y, r.x, r.height)).setTo(kGrey);
  square(cv::Rect(r.br().x, r.y, size - r.br().x, r.height)).setTo(kGrey);
  cv::Mat inside = square(r);
  // A picture that already has the placed size is copied without resampling.
  if (bgr->size() == r.size())
    bgr->copyTo(inside);
  else
    cv::resize(*bgr, inside, r.size(), 0, 0, cv::INTER_LINEAR);
  return placed;
}

std::unique_ptr<DnnDetector> DnnDetector::open(const std::string& model,
                                               const std::string& config,
                                               const DnnSettings& settings,
                                               std::string& error) {
  // The settings are checked before any file is touched.
  if (settings.size < 32 || settings.size > 4096) {
    error = "the network size " + std::to_string(settings.size) +
            " is not between 32 and 4096 pixels";
    return nullptr;
  }
  // The negated form also refuses NaN, which fails both comparisons.
  if (!(settings.confidence >= 0 && settings.confidence <= 1)) {
    error = "the confidence " + std::to_string(settings.confidence) + " is not between 0 and 1";
    return nullptr;
  }
  if (!(settings.nms >= 0 && settings.nms <= 1)) {
    error = "the overlap " + std::to_string(settings.nms) + " is not between 0 and 1";
    return nullptr;
  }

  std::unique_ptr<DnnDetector> detector(new DnnDetector());
  YoloDecoding& decoding = detector->decoding_;
  decoding.size = settings.size;
  decoding.confidence = settings.confidence;
  decoding.nms = settings.nms;
  decoding.classes = settings.classes.empty() ? cocoClassNames() : settings.classes;
  const std::vector<std::string>& classes = decoding.classes;
  const int count = static_cast<int>(classes.size());
  // Every class is kept when `keep` is empty; otherwise all start dropped and each named class is
  // switched on, and naming one twice does no harm.
  decoding.kept.assign(classes.size(), settings.keep.empty() ? 1 : 0);
  for (const std::string& name : settings.keep) {
    const auto at = std::find(classes.begin(), classes.end(), name);
    if (at == classes.end()) {
      error = "the class \"" + name + "\" to keep is not one of the model's " +
              std::to_string(count) + " class names";
      return nullptr;
    }
    decoding.kept[static_cast<std::size_t>(at - classes.begin())] = 1;
  }

  const std::string ext = extension(model);
  if (ext == ".onnx") {
    // This is provisional: the output check below sets V5 or V8.
    decoding.layout = YoloLayout::V5;  // which one is settled below
    if (!config.empty()) {
      error = "the ONNX model \"" + model + "\" takes no config file (\"" + config + "\")";
      return nullptr;
    }
  } else if (ext == ".weights") {
    decoding.layout = YoloLayout::Darknet;
    // An empty config has an empty extension and is refused without the "(not ...)" part.
    if (extension(config) != ".cfg") {
      error = "the Darknet weights \"" + model + "\" need their network's .cfg file as config" +
              (config.empty() ? std::string() : " (not \"" + config + "\")");
      return nullptr;
    }
  } else {
    error = "the model \"" + model +
            "\" is neither ONNX (.onnx) nor Darknet weights (.weights with their .cfg)";
    return nullptr;
  }
  // The config is checked only when it is given; for ONNX it is empty by this point.
  for (const std::string* path : {&model, &config}) {
    if (!path->empty() && !readable(*path)) {
      error = "the model file \"" + *path + "\" cannot be read";
      return nullptr;
    }
  }
  const bool darknet = decoding.layout == YoloLayout::Darknet;
  const std::string named = darknet ? "\"" + model + "\" with \"" + config + "\""
                                    : "\"" + model + "\"";

  // The quiet spell lasts until open returns, so it covers reading, the probe run and the checks,
  // and it serialises open against other opens.
  QuietOpenCv quiet;
  cv::dnn::Net& net = detector->net_;
  try {
    net = darknet ? cv::dnn::readNetFromDarknet(config, model) : cv::dnn::readNetFromONNX(model);
  } catch (const cv::Exception& e) {
    error = "the model " + named + " could not be read (" + oneLine(e.err) + ")";
    return nullptr;
  } catch (const std::exception& e) {
    error = "the model " + named + " could not be read (" + oneLine(e.what()) + ")";
    return nullptr;
  }
  if (net.empty()) {
    error = "the model " + named + " holds no network";
    return nullptr;
  }
  if (darknet) {
    // -1 for a missing header can never equal a count, so that file is refused with "no header".
    const long long held = darknetWeightCount(model);
    const long long needed = networkWeightCount(net);
    if (held != needed) {
      error = "the Darknet weights \"" + model + "\" hold " +
              (held < 0 ? std::string("no header") : std::to_string(held) + " values") +
              " where the network of \"" + config + "\" needs " + std::to_string(needed) +
              " (damaged, or the weights of another network)";
      return nullptr;
    }
  }

  // One blank picture through the network: a model that does not run at
  // this size or gives an output of another layout is refused now, before
  // any video is read.
  std::vector<std::string> names;
  try {
    // The probe asks for every unconnected output; for ONNX the list is narrowed to one output
    // below.
    names = net.getUnconnectedOutLayersNames();
    detector->outNames_ = names;
    detector->square_.create(settings.size, settings.size, CV_8UC3);
    // The probe square is a plain grey picture of the configured size, so a model that does not
    // run at that size fails here.
    detector->square_.setTo(kGrey);
    detector->run();
  } catch (const cv::Exception& e) {
    error = "the model " + named + " does not run on a " + std::to_string(settings.size) + "x" +
            std::to_string(settings.size) + " picture (" + oneLine(e.err) + ")";
    return nullptr;
  } catch (const std::exception& e) {
    error = "the model " + named + " does not run (" + oneLine(e.what()) + ")";
    return nullptr;
  }
  std::vector<cv::Mat>& outputs = detector->outputs_;
  if (outputs.empty()) {
    error = "the model " + named + " gives no output";
    return nullptr;
  }

  if (darknet) {
    // Each YOLO layer of OpenCV gives rows of cx, cy, w, h (fractions of the
    // input), the objectness and the class scores.
    for (const cv::Mat& out : outputs) {
      // With the 80 default names, each row must hold 85 floats.
      if (out.dims != 2 || out.cols != 5 + count || out.type() != CV_32F) {
        error = "the model " + named + " gives an output of " + shapeText(out) +
                ", not the rows of a YOLO layer with " + std::to_string(count) +
                " classes (rows of " + std::to_string(5 + count) + " values)";
        return nullptr;
      }
    }
    return detector;
  }

  std::string seen;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const cv::Mat& out = outputs[i];
    seen += (seen.empty() ? "" : ", ") + shapeText(out);
    // Outputs that are not 3-D, batch 1 and float are skipped, but their shapes still appear in
    // the error below.
    if (out.dims != 3 || out.size[0] != 1 || out.type() != CV_32F)
      continue;
    // With 80 classes, an output of 1 x 25200 x 85 reads as YOLOv5 and 1 x 84 x 8400 as YOLOv8.
    const bool v5 = out.size[2] == 5 + count;
    const bool v8 = out.size[1] == 4 + count;
    // An output such as 1 x 84 x 85 for 80 classes fits both layouts and is refused rather than
    // guessed.
    if (v5 && v8) {
      error = "the model " + named + " gives an output of " + shapeText(out) +
              ", which fits both the YOLOv5 and the YOLOv8 layout with " +
              std::to_string(count) + " classes";
      return nullptr;
    }
    if (!v5 && !v8)
      continue;
    decoding.layout = v5 ? YoloLayout::V5 : YoloLayout::V8;
    // Older exports give the raw grids as outputs too; only this one is read.
    detector->outNames_ = {names[i]};
    detector->outputs_.resize(1);
    return detector;
  }
  error = "the model " + named + " gives an output of " + seen +
          ", which is neither YOLOv5's 1xNx(5+C) nor YOLOv8's 1x(4+C)xN for C = " +
          std::to_string(count) + " class names";
  return nullptr;
}

void DnnDetector::run() {
  // Pixels are scaled to 0..1, swapped from BGR to RGB and not cropped, giving one float blob at
  // the square's own size.
  cv::dnn::blobFromImage(square_, blob_, 1.0 / 255.0, cv::Size(), cv::Scalar(), true, false,
                         CV_32F);
  net_.setInput(blob_);
  net_.forward(outputs_, outNames_);
}

void DnnDetector::detect(const cv::Mat& picture, std::vector<Detection>& found) {
  const Letterbox placed = letterbox(picture, decoding_.size, square_, colour_);
  run();
  // found is emptied first; decodeYolo receives the letterbox placement and the original picture
  // size alongside the outputs.
  found.clear();
  decodeYolo(outputs_, decoding_, placed, picture.size(), found, scratch_);
  sortDetections(found);
}

DetectorFactory dnnFactory(const std::string& model, const std::string& config,
                           const DnnSettings& settings) {
  // The lambda captures by value, so it holds its own copies of model, config and settings; each
  // call opens a separate network for one worker.
  return [=]() -> std::unique_ptr<Detector> {
    std::string error;
    auto detector = DnnDetector::open(model, config, settings, error);
    if (!detector)
      throw std::runtime_error(error);
    return detector;
  };
}

} // namespace detection
