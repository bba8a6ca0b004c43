// corner_pick in a real window on the sample street photograph: its count
// lines and marks against the same picture work run here from the same seed.
#include "corner_marks.h"
#include "window_harness.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>


using namespace harness;

namespace {

const std::string kPhoto = QUILLMOR_SAMPLE_DIR "/street.jpg";

std::string countLine(std::size_t count) {
  return "** Number of corners detected: " + std::to_string(count) + "\n";
}

struct Photo {
  cv::Mat colour, grey;
};

Photo photo() {
  Photo p;
  p.colour = corners::readColourPicture(kPhoto);
  cv::cvtColor(p.colour, p.grey, cv::COLOR_BGR2GRAY);
  return p;
}

// The marked picture for `limit` corners, the generator having given
// `earlierDraws` colours' worth of draws before.
cv::Mat marked(const Photo& p, int limit, int earlierCorners) {
  cv::RNG rng(12345);
  for (int i = 0; i < 3 * earlierCorners; ++i)
    rng.uniform(0, 255);
  cv::Mat result;
  corners::markCorners(p.colour, corners::findCorners(p.grey, limit), rng, result);
  return result;
}

} // namespace

// The slider at 0 finds, prints and marks one corner, in colours drawn after
// those of every earlier run.
TEST(CornerPickWindow, SliderAtZeroMarksOneCorner) {
  const Photo p = photo();
  Program program(CORNER_PICK_PATH, withArgs({kPhoto}));
  const WindowId window = waitForWindow("Image");
  ASSERT_TRUE(waitForPicture(window, marked(p, 23, 0)));
  dragTrackbar(window, p.colour.size(), 0, 23, 0, 100);
  ASSERT_TRUE(program.waitForOut([](const std::string& out) {
    return out.size() > countLine(1).size() &&
           out.compare(out.size() - countLine(1).size(), std::string::npos, countLine(1)) == 0;
  })) << program.out();

  // The drag may pass other positions on its way: each printed count took
  // three draws per corner.
  std::vector<std::string> counts = lines(program.out());
  counts.pop_back();
  int earlier = 0;
  for (const std::string& line : counts)
    earlier += std::stoi(line.substr(line.rfind(' ') + 1));
  EXPECT_TRUE(waitForPicture(window, marked(p, 1, earlier)));
  pressKey(window, "Return");
  EXPECT_EQ(program.wait().status, 0);
}

// A missing argument or a file that is no picture: one line, status 255.
TEST(CornerPickWindow, BadInputPrintsOneLineAndEndsWith255) {
  const std::string text = support::scratchDir() + "/notes.jpg";
  support::writeFile(text, "no picture here\n");
  // Half a PNG file (a cut JPEG file still decodes, its lost part grey).
  const std::string truncated = support::scratchDir() + "/cut.png";
  std::vector<uchar> png;
  cv::imencode(".png", photo().colour, png);
  support::writeFile(truncated, std::string(png.begin(), png.begin() + png.size() / 2));
  const std::string missing = support::scratchDir() + "/missing.png";

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{}, "Usage: corner_pick image\n"},
      {{missing}, "Cannot read a picture from " + missing + "\n"},
      {{text}, "Cannot read a picture from " + text + "\n"},
      {{truncated}, "Cannot read a picture from " + truncated + "\n"},
  };
  for (const Case& c : cases) {
    LaunchOptions options = withArgs(c.args);
    options.argv0 = "corner_pick";
    const Outcome outcome = run(CORNER_PICK_PATH, options, Seconds(10));
    EXPECT_FALSE(outcome.timedOut) << c.out;
    EXPECT_EQ(outcome.status, 255) << c.out;
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, "") << c.out;
  }
}

// A picture whose corner search cannot fit in the memory the program may
// take (here an address-space limit of 1 GB against 8000 x 8000 pixels at
// 32 bytes each) is refused with one line before the search, not left to
// be killed part-way through.
TEST(CornerPickWindow, RefusesAPictureTooLargeForMemory) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#else
  const std::string path = support::scratchDir() + "/large.png";
  ASSERT_TRUE(cv::imwrite(path, cv::Mat(8000, 8000, CV_8UC3, cv::Scalar(40, 80, 120))));
  LaunchOptions options = withArgs({path});
  options.addressSpaceLimit = 1ull << 30;
  const Outcome outcome = run(CORNER_PICK_PATH, options);
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "corner_pick: the picture " + path +
                             " (8000 x 8000) is too large to search for corners in the memory "
                             "available\n");
#endif
}
