#include "test_support.h"

#include "video_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace support {
namespace {

void makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot make " + path + ": " + std::strerror(errno));
}

} // namespace

std::string scratchDir() {
  std::string name = "process";
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
    name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name)
    if (c == '/')
      c = '_';
  static std::map<std::string, std::string> made;
  std::string& dir = made[name];
  if (dir.empty()) {
    makeDir(QUILLMOR_SCRATCH_ROOT);
    dir = std::string(QUILLMOR_SCRATCH_ROOT) + "/" + name + "." + std::to_string(::getpid());
    makeDir(dir);
  }
  return dir;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out)
    throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string samplePath(const std::string& name) {
  return std::string(QUILLMOR_SAMPLE_DIR) + "/" + name;
}

std::vector<cv::Mat> decodeAllFrames(const std::string& path) {
  std::vector<cv::Mat> frames;
  cv::VideoCapture capture;
  if (!video::openFile(capture, path))
    return frames;
  cv::Mat frame;
  while (video::readFrame(capture, frame))
    frames.push_back(frame.clone());
  return frames;
}

} // namespace support
