// The players' opening lines and how they open good and broken video files.
#include "player.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

const std::string kClip = QUILLMOR_SAMPLE_DIR "/clip_play/traffic.mp4";

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder of its own for each test case, emptied at its end.
class BrokenFiles : public ::testing::Test {
protected:
  void SetUp() override {
    folder_ = std::filesystem::path(::testing::TempDir()) /
              ("player_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = (folder_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::filesystem::path folder_;
};

} // namespace

TEST(PlayerLines, UseTheStreamsDefaultNumberFormatting) {
  EXPECT_EQ(playback::frameRateLine(25), "Frame per seconds : 25");
  EXPECT_EQ(playback::frameRateLine(30000.0 / 1001.0), "Frame per seconds : 29.97");
  EXPECT_EQ(playback::frameRateLine(0), "Frame per seconds : 0");
  EXPECT_EQ(playback::frameSizeLine(640, 480), "Frame size : 640 x 480");
  EXPECT_EQ(playback::frameSizeLine(1920, 1080), "Frame size : 1920 x 1080");
}

TEST(OpenFile, OpensTheSampleClip) {
  cv::VideoCapture capture;
  ASSERT_TRUE(playback::openFile(capture, kClip));
  EXPECT_NEAR(capture.get(cv::CAP_PROP_FPS), 29.97, 1e-9);
}

TEST_F(BrokenFiles, AreRefusedWithoutThrowing) {
  const std::string clip = readBytes(kClip);
  ASSERT_GT(clip.size(), 1000u);
  const struct {
    const char* what;
    std::string path;
  } cases[] = {
      {"absent", (folder_ / "absent.mp4").string()},
      {"empty", write("empty.mp4", "")},
      {"header only", write("header.mp4", clip.substr(0, 40))},
      {"cut in half", write("half.mp4", clip.substr(0, clip.size() / 2))},
      {"text", write("text.mp4", "not a video\n")},
      {"a folder", folder_.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cv::VideoCapture capture;
    bool opened = true;
    EXPECT_NO_THROW(opened = playback::openFile(capture, c.path));
    EXPECT_FALSE(opened);
    EXPECT_FALSE(capture.isOpened());
  }
}
