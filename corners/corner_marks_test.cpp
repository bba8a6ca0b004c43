// The picture work of corner_pick, without a window.
#include "corner_marks.h"

#include "test_support.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <fstream>

using namespace corners;

namespace {

// Black picture with white squares on a grid: four strong corners each.
cv::Mat squares(int count) {
  // Squares 25 pixels wide on a 45-pixel grid, four to a row. Square i = 5 starts at (65, 65), and
  // up to 16 fit inside 200 x 200.
  cv::Mat grey(200, 200, CV_8U, cv::Scalar(0));
  for (int i = 0; i < count; ++i)
    cv::rectangle(grey, cv::Rect(20 + (i % 4) * 45, 20 + (i / 4) * 45, 25, 25), cv::Scalar(255),
                  cv::FILLED);
  return grey;
}

// Joins the shared scratch directory and a name, so tests in this file can overwrite each other's
// files by name.
std::string scratchFile(const std::string& name) { return support::scratchDir() + "/" + name; }

} // namespace

// The slider's 0 is raised to 1 by std::max; every other position passes unchanged.
TEST(CornerLimit, SliderAtZeroAsksForOneCorner) {
  EXPECT_EQ(cornerLimit(0), 1);
  EXPECT_EQ(cornerLimit(1), 1);
  EXPECT_EQ(cornerLimit(23), 23);
  EXPECT_EQ(cornerLimit(100), 100);
}

// Four squares in one row give 4 x 4 = 16 corners. Because the search returns the strongest first,
// a limit of 1 must give the same point as the first of the full list.
TEST(FindCorners, FindsAtMostTheLimitStrongestFirst) {
  const cv::Mat grey = squares(4); // 16 corners
  EXPECT_EQ(findCorners(grey, 100).size(), 16u);
  EXPECT_EQ(findCorners(grey, 5).size(), 5u);
  const std::vector<cv::Point2f> one = findCorners(grey, cornerLimit(0));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], findCorners(grey, 100)[0]);
}

// A uniform grey has no gradient, so no point clears the quality threshold even with room for 23.
TEST(FindCorners, FlatPictureHasNone) {
  EXPECT_TRUE(findCorners(cv::Mat(120, 160, CV_8U, cv::Scalar(90)), 23).empty());
}

TEST(MarkCorners, ThreeDrawsPerCornerColouredRedGreenBlue) {
  const cv::Mat picture(60, 80, CV_8UC3, cv::Scalar(10, 20, 30));
  const std::vector<cv::Point2f> found = {{10.5f, 20.2f}, {50.4f, 40.6f}};
  // A second generator with the same seed replays the draws markCorners should make.
  cv::RNG rng(12345), probe(12345);
  cv::Mat marked;
  markCorners(picture, found, rng, marked);
  cv::Mat expected = picture.clone();
  for (const cv::Point& centre : {cv::Point(10, 20), cv::Point(50, 41)}) { // 10.5 rounds to even
    const int red = probe.uniform(0, 255), green = probe.uniform(0, 255),
              blue = probe.uniform(0, 255);
    cv::circle(expected, centre, 4, cv::Scalar(blue, green, red), cv::FILLED, cv::LINE_8);
  }
  // Equal states show that exactly six draws were taken: three for each of the two corners.
  EXPECT_EQ(rng.state, probe.state);
  EXPECT_EQ(cv::norm(marked, expected, cv::NORM_INF), 0.0);
  // (10, 20) lies inside the first disc, so its unchanged value shows the marks went on the copy.
  EXPECT_EQ(picture.at<cv::Vec3b>(20, 10), cv::Vec3b(10, 20, 30)); // the source is untouched
}

TEST(MarkCorners, NoCornersGiveTheUnmarkedCopyAndNoDraws) {
  const cv::Mat picture(30, 40, CV_8UC3, cv::Scalar(1, 2, 3));
  // copyTo reallocates marked to 30 x 40, so the stale 5 x 5 content is gone.
  cv::Mat marked(5, 5, CV_8UC3, cv::Scalar::all(200)); // an earlier run's marks
  cv::RNG rng(12345);
  markCorners(picture, {}, rng, marked);
  EXPECT_EQ(cv::norm(marked, picture, cv::NORM_INF), 0.0);
  // No corners means no draws: the state matches a freshly seeded generator.
  EXPECT_EQ(rng.state, cv::RNG(12345).state);
}

// A one-channel PNG and a four-channel PNG both come back as CV_8UC3.
TEST(ReadColourPicture, GreyAndFourChannelFilesComeAsColour) {
  const std::string grey = scratchFile("grey.png"), alpha = scratchFile("alpha.png");
  ASSERT_TRUE(cv::imwrite(grey, squares(1)));
  ASSERT_TRUE(cv::imwrite(alpha, cv::Mat(10, 12, CV_8UC4, cv::Scalar(1, 2, 3, 128))));
  for (const std::string& path : {grey, alpha}) {
    const cv::Mat picture = readColourPicture(path);
    EXPECT_EQ(picture.type(), CV_8UC3) << path;
    EXPECT_FALSE(picture.empty()) << path;
  }
}

TEST(ReadColourPicture, UnreadableFilesGiveAnEmptyPicture) {
  const std::string text = scratchFile("notes.jpg"), truncated = scratchFile("cut.png");
  std::ofstream(text) << "not a picture\n";
  std::vector<uchar> png;
  cv::imencode(".png", squares(4), png);
  // Only the first half of the encoded bytes is written, which leaves a PNG that cannot be
  // decoded.
  std::ofstream(truncated, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size() / 2));
  for (const std::string& path :
       {text, truncated, scratchFile("missing.png"), support::scratchDir()})
    EXPECT_TRUE(readColourPicture(path).empty()) << path;
}

// A phone photograph carries an EXIF orientation tag; the program works on
// the picture as stored, so the tag must not turn it.
TEST(ReadColourPicture, IgnoresTheOrientationTag) {
  // 40 rows by 60 columns, so its cv::Size is (60, 40).
  cv::Mat stored(40, 60, CV_8UC3, cv::Scalar(20, 40, 60));
  cv::rectangle(stored, cv::Rect(5, 5, 20, 10), cv::Scalar(250, 250, 250), cv::FILLED);
  std::vector<uchar> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", stored, jpeg));
  // An APP1 segment right after the start-of-image marker: "Exif", a
  // little-endian TIFF header and one entry, Orientation (0x0112) = 6, turn
  // right by a quarter.
  const unsigned char exif[] = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0,
                                'I',  'I',  0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,
                                0x01, 0x00,
                                0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00};
  jpeg.insert(jpeg.begin() + 2, std::begin(exif), std::end(exif));
  const std::string path = scratchFile("phone.jpg");
  support::writeFile(path, std::string(jpeg.begin(), jpeg.end()));
  // A plain read obeys the tag and returns 40 wide by 60 high, which shows the inserted segment is
  // parsed.
  ASSERT_EQ(cv::imread(path, cv::IMREAD_COLOR).size(), cv::Size(40, 60));  // the tag is read
  const cv::Mat picture = readColourPicture(path);
  EXPECT_EQ(picture.size(), cv::Size(60, 40));
  // Blue is checked against a margin rather than 250, since JPEG coding shifts values slightly.
  EXPECT_GT(picture.at<cv::Vec3b>(10, 10)[0], 200);  // the bright block where it was stored
}

TEST(SearchFits, ThirtyTwoBytesPerPixelOfWhatIsAvailable) {
  const std::uint64_t gigabyte = 1ull << 30;
  // 8000 x 4000 = 32,000,000 pixels x 32 = 1,024,000,000 bytes, which is at most 1,073,741,824.
  EXPECT_TRUE(searchFits({8000, 4000}, gigabyte));     // 1.02 GB
  EXPECT_FALSE(searchFits({8000, 8000}, gigabyte));    // 2 GB
  // 900,000,000 pixels x 32 is about 28.8 GB, above 16 GiB.
  EXPECT_FALSE(searchFits({30000, 30000}, 16 * gigabyte));
  EXPECT_TRUE(searchFits({30000, 30000}, 0));          // unknown: no refusal
  EXPECT_TRUE(searchFits({1, 1}, 32));
  // 63 / 32 rounds down to 1, which is fewer than 2 pixels.
  EXPECT_FALSE(searchFits({1, 2}, 63));
}
