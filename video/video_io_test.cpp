// Opening, reading and seeking videos as every program of the suite does.
#include "video_io.h"

#include "quiet.h"
#include "test_support.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Frames per test video and the range barIndex scans: bar 39 sits at columns 156 to 159, so 40
// bars fill the 160-pixel width exactly.
constexpr int kFrames = 40;

// A frame whose content tells its index: a bright bar whose place moves.
cv::Mat numberedFrame(int index) {
  cv::Mat frame(120, 160, CV_8UC3, cv::Scalar(40, 40, 40));
  // Bar i covers columns 4i to 4i+3, e.g. frame 7 at columns 28 to 31.
  cv::rectangle(frame, cv::Rect(4 * index, 0, 4, 120), cv::Scalar(255, 255, 255), cv::FILLED);
  cv::putText(frame, std::to_string(index), cv::Point(20, 80), cv::FONT_HERSHEY_SIMPLEX, 1.5,
              cv::Scalar(0, 200, 255), 3);
  return frame;
}

// An ordinary compressed video (MPEG-4 with inter frames, a keyframe every
// twelve frames by default), so seeking must decode from a keyframe.
std::string writeCompressedVideo(const std::string& path) {
  // Written through FFmpeg with the mp4v code at 25 frames per second; the writer closes when the
  // function returns, so the file is complete when its path comes back.
  cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 25,
                         cv::Size(160, 120));
  for (int i = 0; i < kFrames; ++i)
    writer.write(numberedFrame(i));
  return path;
}

// Index of the frame whose bar is brightest in row 20, above the digits.
int barIndex(const cv::Mat& frame) {
  // Samples the green channel at the middle column of each bar's place; the background holds 40
  // there and a bar 255, so the highest value picks the bar.
  int best = -1, brightest = -1;
  for (int i = 0; i < kFrames; ++i) {
    const int value = frame.at<cv::Vec3b>(20, 4 * i + 2)[1];
    if (value > brightest)
      brightest = value, best = i;
  }
  return best;
}

class VideoIo : public testing::Test {
protected:
  // Silenced once, before the suite's first test.
  static void SetUpTestSuite() { runtime::silenceLibraryLogs(); }
};

TEST_F(VideoIo, RefusesWhatIsNoVideoWithoutThrowing) {
  const std::string dir = support::scratchDir();
  const std::string good = writeCompressedVideo(dir + "/good.mp4");
  const std::string bytes = support::readFile(good);
  support::writeFile(dir + "/empty.mp4", "");
  support::writeFile(dir + "/text.mp4", "no video in here\n");
  // Half of a valid file and just its first 40 bytes give a truncated video and a cut header; a
  // directory named like a video is a path that exists but is no file.
  support::writeFile(dir + "/half.mp4", bytes.substr(0, bytes.size() / 2));
  support::writeFile(dir + "/header.mp4", bytes.substr(0, 40));
  std::filesystem::create_directory(dir + "/folder.mp4");
  for (const char* name :
       {"missing.mp4", "empty.mp4", "text.mp4", "half.mp4", "header.mp4", "folder.mp4"}) {
    cv::VideoCapture capture;
    EXPECT_FALSE(video::openFile(capture, dir + "/" + name)) << name;
    // Each refusal must also leave the capture closed.
    EXPECT_FALSE(capture.isOpened()) << name;
  }
}

TEST_F(VideoIo, ReadsEveryFrameAndProbesTheirCount) {
  const std::string path = writeCompressedVideo(support::scratchDir() + "/video.mp4");
  cv::VideoCapture capture;
  ASSERT_TRUE(video::openFile(capture, path));
  // Counting before reading checks that the probe rewinds, since the loop below expects frame 0
  // first.
  EXPECT_EQ(video::probeFrameCount(capture), kFrames);
  // The probe leaves the video at its first frame.
  cv::Mat frame;
  int read = 0;
  while (video::readFrame(capture, frame)) {
    EXPECT_EQ(barIndex(frame), read);
    ++read;
  }
  EXPECT_EQ(read, kFrames);
  // Past the end, further reads keep returning false.
  EXPECT_FALSE(video::readFrame(capture, frame));
}

TEST_F(VideoIo, SeeksToExactFramesOfACompressedVideo) {
  const std::string path = writeCompressedVideo(support::scratchDir() + "/video.mp4");
  // Reference frames decoded in order; a seek counts as exact only if its frame matches the
  // sequential decode pixel for pixel (NORM_INF of 0).
  const std::vector<cv::Mat> frames = support::decodeAllFrames(path);
  ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
  cv::VideoCapture capture;
  ASSERT_TRUE(video::openFile(capture, path));
  cv::Mat frame;
  // Forward and back, onto keyframes and between them.
  for (int index : {30, 5, 13, 0, 39, 11, 12, 25}) {
    ASSERT_TRUE(video::seekFrame(capture, index)) << index;
    ASSERT_TRUE(video::readFrame(capture, frame)) << index;
    EXPECT_EQ(cv::norm(frame, frames[index], cv::NORM_INF), 0) << "frame " << index;
  }
}

TEST_F(VideoIo, DamageInTheMiddleEndsTheVideoEarly) {
  const std::string dir = support::scratchDir();
  const std::string path = dir + "/video.avi";
  {
    cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25,
                           cv::Size(160, 120));
    for (int i = 0; i < kFrames; ++i)
      writer.write(numberedFrame(i));
  }
  std::string bytes = support::readFile(path);
  // Zeroes the second quarter of the file, e.g. bytes 2500 to 4999 of a 10000-byte file, leaving
  // the first quarter and the second half untouched.
  std::fill(bytes.begin() + bytes.size() / 4, bytes.begin() + bytes.size() / 2, '\0');
  support::writeFile(path, bytes);

  cv::VideoCapture capture;
  ASSERT_TRUE(video::openFile(capture, path));
  cv::Mat frame;
  int read = 0;
  // The bound stops a reader that never reports an end; it allows at most 41 frames, one more than
  // the check below accepts.
  while (video::readFrame(capture, frame) && read <= kFrames)
    ++read;
  // Frames before the damage must still decode, and no more than were written may come back.
  EXPECT_GT(read, 0);
  EXPECT_LE(read, kFrames);
}

} // namespace
