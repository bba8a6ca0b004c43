// The players' opening lines and how they open good and broken video files.
#include "player.h"

#include "window_harness.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <fstream>
#include <iterator>
#include <string>

namespace {

const std::string kClip = QUILLMOR_SAMPLE_DIR "/clip_play/traffic.mp4";

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

TEST(PlayerLines, UseTheStreamsDefaultNumberFormatting) {
  EXPECT_EQ(playback::frameRateLine(25), "Frame per seconds : 25");
  EXPECT_EQ(playback::frameRateLine(30000.0 / 1001.0), "Frame per seconds : 29.97");
  EXPECT_EQ(playback::frameRateLine(24000.0 / 1001.0), "Frame per seconds : 23.976");
  EXPECT_EQ(playback::frameSizeLine(640, 480), "Frame size : 640 x 480");
  EXPECT_EQ(playback::frameSizeLine(1280.5, 719.123456), "Frame size : 1280.5 x 719.123");
}

TEST(OpenFile, OpensTheSampleClip) {
  cv::VideoCapture capture;
  ASSERT_TRUE(playback::openFile(capture, kClip));
  EXPECT_NEAR(capture.get(cv::CAP_PROP_FPS), 29.97, 1e-9);
}

TEST(OpenFile, RefusesBrokenFilesWithoutThrowing) {
  const std::string folder = harness::scratchDir();
  const auto write = [&](const std::string& name, const std::string& bytes) {
    harness::writeFile(folder + "/" + name, bytes);
    return folder + "/" + name;
  };
  const std::string clip = readBytes(kClip);
  ASSERT_GT(clip.size(), 1000u);
  const struct {
    const char* what;
    std::string path;
  } cases[] = {
      {"absent", folder + "/absent.mp4"},
      {"empty", write("empty.mp4", "")},
      {"header only", write("header.mp4", clip.substr(0, 40))},
      {"cut in half", write("half.mp4", clip.substr(0, clip.size() / 2))},
      {"text", write("text.mp4", "not a video\n")},
      {"a folder", folder},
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
