// The .vec sample file: what we write reads back the same, a file made by
// hand in the established layout reads as it should, and damaged or
// mismatched files are refused with a line naming them.
#include "test_support.h"
#include "vec_file.h"

#include <gtest/gtest.h>

namespace {

// cv::Size(9, 7) is width 9 and height 7, which matches Mat(7, 9), so each sample is 63 pixels and
// the file is 12 + 5 * 127 = 647 bytes.
TEST(VecFile, RoundTrip) {
  cv::RNG rng(3);
  std::vector<cv::Mat> samples;
  for (int k = 0; k < 5; ++k) {
    cv::Mat s(7, 9, CV_8UC1);
    // The upper bound 256 is exclusive, so the values cover every byte from 0 to 255.
    rng.fill(s, cv::RNG::UNIFORM, 0, 256);
    samples.push_back(s);
  }
  const std::string path = support::scratchDir() + "/round.vec";
  std::string error;
  ASSERT_TRUE(training::writeVecFile(path, samples, cv::Size(9, 7), error)) << error;
  EXPECT_EQ(support::readFile(path).size(), 12u + 5u * (1 + 2 * 63));
  std::vector<cv::Mat> back;
  ASSERT_TRUE(training::readVecFile(path, cv::Size(9, 7), back, error)) << error;
  ASSERT_EQ(back.size(), samples.size());
  // A NORM_INF of 0 means no pixel differs, so the values come back exactly as written.
  for (size_t k = 0; k < back.size(); ++k)
    EXPECT_EQ(cv::norm(back[k], samples[k], cv::NORM_INF), 0.);
}

// Rows come from the file in row order. The second sample checks that out-of-range stored values
// clamp to 0 and 255 rather than wrapping.
TEST(VecFile, ReadsTheEstablishedLayout) {
  // Two 2x2 samples; the second holds values the old tools never write
  // (negative, above 255), which read clamped.
  const std::string bytes = std::string("\x02\0\0\0\x04\0\0\0\0\0\0\0", 12) +
                            std::string("\0\x01\0\x02\0\x03\0\xff\0", 9) +
                            std::string("\0\xff\xff\x00\x01\x10\0\x20\0", 9);
  const std::string path = support::scratchDir() + "/hand.vec";
  support::writeFile(path, bytes);
  std::vector<cv::Mat> samples;
  std::string error;
  ASSERT_TRUE(training::readVecFile(path, cv::Size(2, 2), samples, error)) << error;
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].at<uchar>(0, 0), 1);
  EXPECT_EQ(samples[0].at<uchar>(0, 1), 2);
  EXPECT_EQ(samples[0].at<uchar>(1, 0), 3);
  EXPECT_EQ(samples[0].at<uchar>(1, 1), 255);
  EXPECT_EQ(samples[1].at<uchar>(0, 0), 0);
  EXPECT_EQ(samples[1].at<uchar>(0, 1), 255);
  EXPECT_EQ(samples[1].at<uchar>(1, 0), 16);
  EXPECT_EQ(samples[1].at<uchar>(1, 1), 32);
}

// Each bad file must fail with a message that both names the file and gives the reason.
TEST(VecFile, RefusesBadFiles) {
  const std::string dir = support::scratchDir();
  // To reach "cut short", the header must pass the count and area checks for 2x2. The 9 zero bytes
  // after it then fill only one record of 1 + 2 * 4 bytes.
  support::writeFile(dir + "/short.vec", std::string("\x03\0\0\0\x04\0\0\0\0\0\0\0", 12) +
                                             std::string(9, '\0'));
  // Three bytes, fewer than the 12-byte header.
  support::writeFile(dir + "/tiny.vec", "abc");
  std::vector<cv::Mat> samples;
  std::string error;
  ASSERT_TRUE(training::writeVecFile(dir + "/ok.vec", {cv::Mat(2, 2, CV_8UC1, cv::Scalar(1))},
                                     cv::Size(2, 2), error));
  struct Case {
    std::string file;
    cv::Size size;
    std::string says;
  };
  // missing.vec fails at fopen. ok.vec holds valid 4-pixel samples but is asked for 3x3, so the
  // area check refuses it.
  for (const Case& c : {Case{"missing.vec", {2, 2}, "cannot read"},
                        Case{"tiny.vec", {2, 2}, "not a .vec file"},
                        Case{"short.vec", {2, 2}, "cut short"},
                        Case{"ok.vec", {3, 3}, "holds samples of 4 pixels"}}) {
    // Cleared so that each check searches only this case's message.
    error.clear();
    EXPECT_FALSE(training::readVecFile(dir + "/" + c.file, c.size, samples, error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_NE(error.find(c.file), std::string::npos) << error;
  }
}

} // namespace
