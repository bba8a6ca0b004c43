// Loading pictures exactly as stored, refusing what is not a picture, and the
// canvas of canvas_view.
#include "still_pictures.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <string>
#include <vector>

namespace {

// A file in this test's scratch folder holding `bytes`; its path.
std::string putFile(const std::string& name, const std::string& bytes) {
  const std::string path = support::scratchDir() + "/" + name;
  support::writeFile(path, bytes);
  return path;
}

std::string encoded(const char* extension, const cv::Mat& picture) {
  std::vector<uchar> bytes;
  EXPECT_TRUE(cv::imencode(extension, picture, bytes));
  return std::string(bytes.begin(), bytes.end());
}

// A picture of `type` filled with random samples over its whole range..
cv::Mat noise(int type) {
  cv::Mat picture(40, 60, type);
  const double top = CV_MAT_DEPTH(type) == CV_16U ? 65536 : 256;
  cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(top));
  return picture;
}

} // namespace

TEST(LoadPicture, KeepsChannelsAndDepthAsStored) {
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
    const cv::Mat stored = noise(c.type);
    // PNG keeps every one of these exactly; the name says JPG as the viewer's
    // does, and the library goes by the contents.
    const cv::Mat loaded = still::loadPicture(putFile("MyPic.JPG", encoded(".png", stored)));
    ASSERT_EQ(loaded.type(), c.type);
    ASSERT_EQ(loaded.size(), stored.size());
    EXPECT_EQ(cv::norm(loaded, stored, cv::NORM_INF), 0);
  }
}

TEST(LoadPicture, GivesNothingForWhatIsNoPicture) {
  const std::string paths[] = {
      support::scratchDir() + "/absent.JPG",
      putFile("empty.JPG", ""),
      putFile("text.JPG", "a road, in words\n"),
      putFile("header.JPG", encoded(".jpg", noise(CV_8UC3)).substr(0, 20)),
      support::scratchDir(),
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    cv::Mat loaded;
    EXPECT_NO_THROW(loaded = still::loadPicture(path));
    EXPECT_TRUE(loaded.empty());
  }
}

TEST(Canvas, IsAThousandByFiveHundredDarkRed) {
  const cv::Mat canvas = still::makeCanvas();
  EXPECT_EQ(canvas.size(), cv::Size(1000, 500));
  ASSERT_EQ(canvas.type(), CV_8UC3);
  const cv::Mat darkRed(canvas.size(), CV_8UC3, cv::Scalar(0, 0, 100));
  EXPECT_EQ(cv::norm(canvas, darkRed, cv::NORM_INF), 0);
}
