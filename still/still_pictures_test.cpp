// Loading pictures exactly as stored, refusing what is not a picture, and the
// canvas of canvas_view.
#include "still_pictures.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

class PictureFiles : public ::testing::Test {
protected:
  void SetUp() override {
    folder_ = std::filesystem::path(::testing::TempDir()) /
              ("still_pictures_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string path(const std::string& name) const { return (folder_ / name).string(); }

  std::filesystem::path folder_;
};

// A picture of `type` whose samples all differ from their neighbours'.
cv::Mat gradient(int type) {
  cv::Mat picture(40, 60, type);
  cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(CV_MAT_DEPTH(type) == CV_16U ? 65536 : 256));
  return picture;
}

} // namespace

TEST_F(PictureFiles, LoadAsStored) {
  const struct {
    const char* what;
    int type;
  } cases[] = {
      {"colour with alpha", CV_8UC4},
      {"grey", CV_8UC1},
      {"16-bit colour", CV_16UC3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const cv::Mat stored = gradient(c.type);
    // PNG keeps every one of these exactly; the name says JPG as the viewer's
    // does, and the library goes by the contents.
    const std::string file = path("MyPic.JPG");
    std::vector<uchar> png;
    ASSERT_TRUE(cv::imencode(".png", stored, png));
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                static_cast<std::streamsize>(png.size()));
    const cv::Mat loaded = still::loadPicture(file);
    ASSERT_EQ(loaded.type(), c.type);
    ASSERT_EQ(loaded.size(), stored.size());
    EXPECT_EQ(cv::norm(loaded, stored, cv::NORM_INF), 0);
  }
}

TEST_F(PictureFiles, WhatIsNoPictureLoadsEmpty) {
  std::ofstream(path("empty.JPG"));
  std::ofstream(path("text.JPG")) << "a road, in words\n";
  std::vector<uchar> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", gradient(CV_8UC3), jpeg));
  std::ofstream(path("header.JPG"), std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), 20);
  for (const char* name : {"absent.JPG", "empty.JPG", "text.JPG", "header.JPG"}) {
    SCOPED_TRACE(name);
    cv::Mat loaded;
    EXPECT_NO_THROW(loaded = still::loadPicture(path(name)));
    EXPECT_TRUE(loaded.empty());
  }
  EXPECT_TRUE(still::loadPicture(folder_.string()).empty());
}

TEST(Canvas, IsAThousandByFiveHundredDarkRed) {
  const cv::Mat canvas = still::makeCanvas();
  EXPECT_EQ(canvas.size(), cv::Size(1000, 500));
  ASSERT_EQ(canvas.type(), CV_8UC3);
  const cv::Mat darkRed(canvas.size(), CV_8UC3, cv::Scalar(0, 0, 100));
  EXPECT_EQ(cv::norm(canvas, darkRed, cv::NORM_INF), 0);
}
