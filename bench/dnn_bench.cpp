// Frames per second of the neural network detector on one thread (letterbox,
// blob, network, decoding, suppression) on a 640 x 360 frame, with models
// that the test models' script builds: a small stack of convolutions with a
// YOLOv8 head of 80 classes at input sizes 640 and 320, and a network of
// one pooling and one 1x1 convolution that shows what the work around any
// network costs. Each checks that the detector gives the model's known
// answer, so a fast wrong answer fails.
#include "dnn_detector.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Makes the models once, in a folder of its own; empty on failure.
const std::string& modelDir() {
  static const std::string dir = [] {
    const std::string d = std::filesystem::temp_directory_path().string() + "/quillmor-dnn-bench";
    std::filesystem::create_directories(d);
    std::ofstream(d + "/models.txt")
        << "speed " << d << "/speed640.onnx --size 640 --classes 80\n"
        << "speed " << d << "/speed320.onnx --size 320 --classes 80\n"
        << "onnx " << d << "/fixed.onnx --layout v8 --classes 1 --box 320,320,100,50,0.9\n";
    const std::string command =
        std::string(PYTHON3_PATH " " MAKE_TEST_MODELS " list '") + d + "/models.txt'";
    return std::system(command.c_str()) == 0 ? d : std::string();
  }();
  return dir;
}

void Detect(benchmark::State& state, const char* model, int size, std::size_t expected) {
  if (modelDir().empty()) {
    state.SkipWithError("the test models could not be made (python3-onnx missing?)");
    return;
  }
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  detection::DnnSettings settings;
  settings.size = size;
  if (expected > 0)
    settings.classes = {"car"};
  std::string error;
  auto detector = detection::DnnDetector::open(modelDir() + "/" + model, "", settings, error);
  if (!detector) {
    state.SkipWithError(error.c_str());
    return;
  }
  cv::Mat frame(360, 640, CV_8UC3);
  cv::randu(frame, 0, 256);
  std::vector<detection::Detection> found;
  for (auto _ : state)
    detector->detect(frame, found);
  cv::setNumThreads(threads);
  if (found.size() != expected)
    state.SkipWithError("the detector did not give the model's known answer");
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(Detect, small_net_640, "speed640.onnx", 640, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Detect, small_net_320, "speed320.onnx", 320, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Detect, fixed_output_640, "fixed.onnx", 640, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
