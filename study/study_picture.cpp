/*
 * Draws the study's picture. Each ended track adds its path, coloured by its movement, to a black
 * canvas and to a mask of the drawn pixels, and counts its movement for the legend. render() puts
 * the canvas over the last frame given to setFrame, or over a grey field, then draws the zones,
 * the lines and the legend. writePng encodes the result and writes it as one file. Colours come
 * from a fixed palette indexed by ordinal(), then from spread hues.
 */
#include "study_picture.h"

#include "count_view.h"

#include "whole_file.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace counting {
namespace {

// Colours are BGR, as OpenCV draws; kNoLine is the grey of tracks that crossed no line.
const cv::Scalar kLineColour(255, 160, 0), kZoneColour(0, 215, 255), kBlack(0, 0, 0),
    kWhite(255, 255, 255), kNoLine(150, 150, 150);

// Sixteen colours far apart from each other and from the line and zone
// colours, in BGR.
const cv::Scalar kPalette[] = {
    {60, 60, 230},   {60, 200, 60},   {230, 110, 30},  {0, 200, 255},
    {210, 50, 210},  {200, 200, 0},   {0, 120, 255},   {120, 0, 120},
    {150, 255, 150}, {255, 190, 140}, {160, 160, 255}, {0, 80, 140},
    {120, 120, 0},   {140, 0, 255},   {0, 255, 200},   {255, 60, 150},
};
constexpr int kPaletteSize = static_cast<int>(sizeof kPalette / sizeof kPalette[0]);

// Numbers the pairs of line indexes so that those among the first n lines
// come before any with a later line: (0,0); (0,1) (1,0) (1,1); (0,2) ...
int ordinal(Movement m) {
  // Pairs whose larger index is n start at n*n and take 2n+1 places: (0,1)=1, (1,0)=2, (1,1)=3,
  // (0,2)=4. So all 16 pairs among the first four lines get palette colours.
  const int n = std::max(m.first, m.second);
  int within = 2 * n;
  if (m.first < n)
    within = 2 * m.first;
  else if (m.second < n)
    within = 2 * m.second + 1;
  return n * n + within;
}

} // namespace

cv::Scalar movementColour(Movement m) {
  // A negative index marks a track that crossed no line.
  if (m.first < 0 || m.second < 0)
    return kNoLine;
  const int k = ordinal(m);
  if (k < kPaletteSize)
    return kPalette[k];
  // Past the palette: hues a golden angle apart, which stay well spread.
  const double hue = std::fmod(static_cast<double>(k) * 137.508, 360.0) / 2.0;  // OpenCV: 0..180
  // k = 16 gives 2200.128 mod 360 = 40.128 degrees, which is hue 20 on OpenCV's half-degree scale;
  // a single pixel is converted to get its BGR.
  cv::Mat hsv(1, 1, CV_8UC3, cv::Scalar(hue, 200, 240)), bgr;
  cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
  const cv::Vec3b c = bgr.at<cv::Vec3b>(0, 0);
  return {static_cast<double>(c[0]), static_cast<double>(c[1]), static_cast<double>(c[2])};
}

StudyPicture::StudyPicture(cv::Size frameSize, std::vector<CountingLine> lines,
                           std::vector<Zone> zones)
    : size_(frameSize), lines_(std::move(lines)), zones_(std::move(zones)),
      paths_(frameSize, CV_8UC3, kBlack), drawn_(frameSize, CV_8UC1, cv::Scalar(0)) {}

void StudyPicture::trackEnded(const TrackRecord& record, const TrafficCounter&) {
  addTrack(record);
}

void StudyPicture::addTrack(const TrackRecord& record) {
  // Tracks without a line are kept as (-1,-1); every track counts in the legend, even one without
  // a path.
  const Movement movement = record.lines.empty()
                                ? Movement{-1, -1}
                                : Movement{record.lines.front(), record.lines.back()};
  ++movements_[movement];
  if (record.path.empty())
    return;
  std::vector<cv::Point> points;
  points.reserve(record.path.size());
  for (const cv::Point2f& p : record.path)
    points.push_back(roundedPoint(p));
  const cv::Scalar colour = movementColour(movement);
  cv::polylines(paths_, points, false, colour, 2, cv::LINE_AA);
  // The mask marks exactly the pixels drawn, so render blends only there.
  cv::polylines(drawn_, points, false, cv::Scalar(255), 2, cv::LINE_AA);
  // Where it went: a dot at its last point.
  cv::circle(paths_, points.back(), 3, colour, cv::FILLED, cv::LINE_AA);
  cv::circle(drawn_, points.back(), 3, cv::Scalar(255), cv::FILLED, cv::LINE_AA);
}

void StudyPicture::setFrame(const cv::Mat& frame) {
  // Frames with any other channel count leave the previous frame in place.
  if (frame.channels() == 3)
    frame.copyTo(frame_);
  else if (frame.channels() == 1)
    cv::cvtColor(frame, frame_, cv::COLOR_GRAY2BGR);
}

cv::Mat StudyPicture::render() const {
  cv::Mat picture;
  // A frame whose size differs from the canvas is not used; a grey field is drawn instead.
  if (frame_.size() == size_)
    picture = frame_.clone();
  else
    picture = cv::Mat(size_, CV_8UC3, cv::Scalar(60, 60, 60));
  // The road dimmed where the paths run, so that they stand out on it.
  cv::Mat blended;
  cv::addWeighted(picture, 0.3, paths_, 0.7, 0.0, blended);
  // Only masked pixels take the blend of 30% road and 70% path.
  blended.copyTo(picture, drawn_);

  for (const Zone& zone : zones_) {
    std::vector<cv::Point> corners;
    for (const cv::Point2d& c : zone.corners)
      corners.push_back(roundedPoint(c));
    if (corners.empty())
      continue;
    cv::polylines(picture, corners, true, kZoneColour, 2, cv::LINE_AA);
    drawLabel(picture, zone.name, corners.front() + cv::Point(4, 18), kZoneColour);
  }
  for (const CountingLine& line : lines_) {
    cv::line(picture, roundedPoint(line.a), roundedPoint(line.b), kLineColour, 2, cv::LINE_AA);
    drawLabel(picture, line.name, roundedPoint(line.a) + cv::Point(4, -6), kLineColour);
  }

  // The legend, top left, one row per movement.
  int y = 20;
  for (const auto& [movement, tracks] : movements_) {
    std::string text;
    if (movement.first < 0)
      text = "no line";
    else {
      // A line index beyond the known lines is shown by its number counted from 1.
      const auto name = [&](int i) {
        return i < static_cast<int>(lines_.size()) ? lines_[static_cast<std::size_t>(i)].name
                                                   : "line " + std::to_string(i + 1);
      };
      text = name(movement.first) + " -> " + name(movement.second);
    }
    text += ": " + std::to_string(tracks);
    // The leading spaces leave room for the colour swatch drawn at x 8..26.
    drawLabel(picture, "     " + text, cv::Point(4, y), kWhite);
    cv::rectangle(picture, cv::Rect(8, y - 11, 18, 10), movementColour(movement), cv::FILLED);
    y += 20;
  }
  return picture;
}

bool writePng(const std::string& path, const cv::Mat& picture, std::string& error) {
  std::vector<uchar> bytes;
  try {
    // imencode can fail by returning false or by throwing; both become a message that names the
    // path.
    if (!cv::imencode(".png", picture, bytes)) {
      error = "cannot encode the snapshot \"" + path + "\"";
      return false;
    }
  } catch (const cv::Exception& e) {
    error = "cannot encode the snapshot \"" + path + "\": " + e.err;
    return false;
  }
  return runtime::writeWholeFile(path, std::string(bytes.begin(), bytes.end()), error);
}

} // namespace counting
