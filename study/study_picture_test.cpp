// The study picture: paths drawn in their movement's colour as tracks end,
// over the last frame, with the lines, zones and a legend.
#include "study_picture.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace {

using counting::Movement;

std::vector<counting::CountingLine> twoLines() {
  counting::CountingLine north, east;
  north.name = "north";
  north.a = {0, 10};
  north.b = {199, 10};
  east.name = "east";
  east.a = {190, 0};
  east.b = {190, 149};
  return {north, east};
}

counting::TrackRecord track(std::vector<int> lines, std::vector<cv::Point2f> path) {
  counting::TrackRecord r;
  r.lines = std::move(lines);
  r.path = std::move(path);
  return r;
}

double distance(const cv::Scalar& a, const cv::Scalar& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                   (a[2] - b[2]) * (a[2] - b[2]));
}

TEST(StudyPicture, ColoursOfTheMovementsAmongFourLinesAreAllDistinct) {
  std::vector<cv::Scalar> colours;
  for (int o = 0; o < 4; ++o)
    for (int d = 0; d < 4; ++d)
      colours.push_back(counting::movementColour({o, d}));
  colours.push_back(counting::movementColour({-1, -1}));  // no line crossed
  for (std::size_t i = 0; i < colours.size(); ++i)
    for (std::size_t j = i + 1; j < colours.size(); ++j)
      EXPECT_GT(distance(colours[i], colours[j]), 60.0) << "colours " << i << " and " << j;
  // Pairs past the palette still get a colour, not black.
  EXPECT_GT(cv::sum(counting::movementColour({9, 7}))[0], 100.0);
}

TEST(StudyPicture, PathsKeepTheirMovementsColourWhateverTheOrderTheyEndIn) {
  // The same two tracks ending in opposite orders, on crossing paths: each
  // is drawn in its own movement's colour both times, over the frame.
  const cv::Mat frame(150, 200, CV_8UC3, cv::Scalar(40, 90, 40));
  // (Below the legend, which takes the top left.)
  const auto first = track({0, 1}, {{20, 110}, {100, 110}, {180, 110}});
  const auto second = track({1, 1}, {{120, 90}, {120, 145}});
  const auto third = track({}, {{20, 130}, {60, 130}});
  cv::Mat pictures[2];
  for (int order = 0; order < 2; ++order) {
    counting::StudyPicture picture({200, 150}, twoLines(), {});
    picture.setFrame(frame);
    if (order == 0) {
      picture.addTrack(first);
      picture.addTrack(second);
    } else {
      picture.addTrack(second);
      picture.addTrack(first);
    }
    picture.addTrack(third);
    pictures[order] = picture.render();
    EXPECT_EQ(picture.movements(), (std::map<Movement, int>{{{-1, -1}, 1}, {{0, 1}, 1}, {{1, 1}, 1}}));
  }
  for (const cv::Mat& p : pictures) {
    ASSERT_EQ(p.size(), cv::Size(200, 150));
    // Blended over the road: within reach of the movement's own colour.
    const auto near = [&](cv::Point at, const cv::Scalar& colour) {
      const cv::Vec3b v = p.at<cv::Vec3b>(at);
      return distance({double(v[0]), double(v[1]), double(v[2])}, colour * 0.7 + cv::Scalar(40, 90, 40) * 0.3) < 12;
    };
    EXPECT_TRUE(near({150, 110}, counting::movementColour({0, 1})));
    EXPECT_TRUE(near({120, 140}, counting::movementColour({1, 1})));
    EXPECT_TRUE(near({40, 130}, counting::movementColour({-1, -1})));
    // Away from every path and label the frame shows as it was.
    EXPECT_EQ(p.at<cv::Vec3b>(140, 150), cv::Vec3b(40, 90, 40));
  }
}

TEST(StudyPicture, DrawsLinesZonesAndLegendWithoutAFrame) {
  counting::Zone zone{"car park", {{120, 60}, {180, 60}, {180, 130}, {120, 130}}};
  counting::StudyPicture picture({200, 150}, twoLines(), {zone});
  picture.addTrack(track({0, 1}, {}));  // a record without points is counted in the legend only
  const cv::Mat p = picture.render();
  ASSERT_EQ(p.size(), cv::Size(200, 150));
  EXPECT_EQ(p.at<cv::Vec3b>(140, 60), cv::Vec3b(60, 60, 60));  // no frame: grey ground
  EXPECT_EQ(p.at<cv::Vec3b>(100, 190), cv::Vec3b(255, 160, 0));  // the east line
  EXPECT_EQ(p.at<cv::Vec3b>(130, 150), cv::Vec3b(0, 215, 255));   // the zone's lower edge
  // The legend's swatch for north -> east, top left.
  const cv::Scalar c = counting::movementColour({0, 1});
  EXPECT_EQ(p.at<cv::Vec3b>(14, 15), cv::Vec3b(uchar(c[0]), uchar(c[1]), uchar(c[2])));
}

} // namespace
