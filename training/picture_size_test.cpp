// Reading a picture's size from its header: JPEG (baseline and progressive,
// past other segments) and PNG give the size the decoder gives; anything
// else, or a header cut short, gives none, so the caller decodes instead.
#include "picture_size.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <fstream>
#include <iterator>

namespace {

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(HeaderSize, IsTheDecodedSizeOrNone) {
  const std::string dir = support::scratchDir();
  cv::Mat picture(37, 91, CV_8UC3);
  cv::randu(picture, 0, 256);
  ASSERT_TRUE(cv::imwrite(dir + "/p.png", picture));
  ASSERT_TRUE(cv::imwrite(dir + "/p.jpg", picture));
  ASSERT_TRUE(cv::imwrite(dir + "/progressive.jpg", picture, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
  ASSERT_TRUE(cv::imwrite(dir + "/p.bmp", picture));
  // A comment segment longer than the rest of the header, before the frame.
  const std::string jpeg = bytesOf(dir + "/p.jpg");
  const std::string comment = std::string("\xff\xfe\x10\x02", 4) + std::string(0x1000, 'c');
  support::writeFile(dir + "/comment.jpg", jpeg.substr(0, 2) + comment + jpeg.substr(2));
  support::writeFile(dir + "/cut.jpg", jpeg.substr(0, 20));
  support::writeFile(dir + "/cut.png", bytesOf(dir + "/p.png").substr(0, 20));
  support::writeFile(dir + "/text.jpg", "not a picture");
  const cv::Size size(91, 37);
  const struct {
    const char* file;
    cv::Size size;
  } cases[] = {
      {"p.png", size},       {"p.jpg", size},   {"progressive.jpg", size},
      {"comment.jpg", size}, {"p.bmp", {}},     {"cut.jpg", {}},
      {"cut.png", {}},       {"text.jpg", {}},  {"missing.jpg", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(training::headerSize(dir + "/" + c.file), c.size) << c.file;
  EXPECT_EQ(cv::imread(dir + "/comment.jpg").size(), size);
}

} // namespace
