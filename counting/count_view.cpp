/*
 * Draws the counting window's picture from a FrameView. The frame is copied in first, then each
 * line that is not retired is drawn with its totals, each active track with a nonzero id as a box
 * and a label, and the rate on its black patch, so the picture follows from the frame, the counter
 * and the rate alone. ProgressLine rewrites one terminal line in place with a carriage return,
 * throttled by the time of its last write.
 */
#include "count_view.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <string>

namespace counting {
namespace {

const cv::Scalar kGreen(0, 220, 0), kYellow(0, 220, 255), kLineColour(255, 160, 0),
    kBlack(0, 0, 0), kWhite(255, 255, 255);
constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;

} // namespace

void drawLabel(cv::Mat& picture, const std::string& text, cv::Point origin,
               const cv::Scalar& colour) {
  int base = 0;
  const cv::Size size = cv::getTextSize(text, kFont, 0.5, 1, &base);
  // The upper bounds are floored at the lower ones so that clamp stays valid when the text is
  // wider or taller than the picture; a 100-pixel text in a 640-pixel picture starts at most at x
  // = 536.
  origin.x = std::clamp(origin.x, 0, std::max(0, picture.cols - size.width - 4));
  origin.y = std::clamp(origin.y, size.height + 4, std::max(size.height + 4, picture.rows - base - 2));
  // The patch reaches 3 pixels above the text and down past its baseline, and is 4 pixels wider
  // than the text.
  cv::rectangle(picture, cv::Rect(origin.x, origin.y - size.height - 3, size.width + 4,
                                  size.height + base + 5),
                kBlack, cv::FILLED);
  cv::putText(picture, text, origin + cv::Point(2, 0), kFont, 0.5, colour, 1, cv::LINE_8);
}

cv::Point roundedPoint(cv::Point2d p) {
  return {static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y))};
}

void drawCountingView(const FrameView& view, cv::Mat& picture) {
  view.frame.copyTo(picture);
  const TrafficCounter& counter = view.counter;
  for (std::size_t i = 0; i < counter.lines().size(); ++i) {
    if (counter.retired(i))
      continue;
    const CountingLine& line = counter.lines()[i];
    cv::line(picture, roundedPoint(line.a), roundedPoint(line.b), kLineColour, 2, cv::LINE_8);
    const LineTotals& t = counter.totals()[i];
    drawLabel(picture, line.name + "  in " + std::to_string(t.in) + "  out " + std::to_string(t.out),
          roundedPoint(line.a) + cv::Point(4, -6), kLineColour);
  }
  const std::vector<Track>& slots = counter.tracker().slots();
  for (std::size_t slot = 0; slot < slots.size(); ++slot) {
    const Track& track = slots[slot];
    if (!track.active || track.id == 0)
      continue;
    const cv::Rect box(roundedPoint(track.box.tl()), roundedPoint(track.box.br()));
    const cv::Scalar& colour = track.matched ? kGreen : kYellow;
    cv::rectangle(picture, box, colour, 2, cv::LINE_8);
    const std::string& vehicleClass = counter.trackClassOf(slot);
    drawLabel(picture,
          vehicleClass.empty() ? std::to_string(track.id)
                               : std::to_string(track.id) + " " + vehicleClass,
          box.tl() + cv::Point(0, -4), colour);
  }
  // Intersected with the picture, so a picture smaller than kRateBox is not drawn past.
  cv::rectangle(picture, kRateBox & cv::Rect(0, 0, picture.cols, picture.rows), kBlack, cv::FILLED);
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f fps", view.fps);
  cv::putText(picture, rate, cv::Point(4, 17), kFont, 0.55, kWhite, 1, cv::LINE_8);
}

void ProgressLine::update(long long done, double fps) {
  const auto now = std::chrono::steady_clock::now();
  // The first call always writes; later calls within 500 ms of the last write are dropped.
  if (written_ && now - last_ < std::chrono::milliseconds(500))
    return;
  last_ = now;
  written_ = true;
  if (total_ > 0) {
    // 80 frames left at 40 fps give 2 s; the time is 0 while the rate is unknown, and never
    // negative once done passes the total.
    const double left = fps > 0 ? static_cast<double>(std::max(0LL, total_ - done)) / fps : 0.0;
    // The trailing spaces blank out the end of a longer earlier line.
    std::fprintf(out_, "\rframes %lld of %lld, %.1f fps, %.0f s left   ", done, total_, fps, left);
  } else {
    std::fprintf(out_, "\rframes %lld, %.1f fps   ", done, fps);
  }
  std::fflush(out_);
}

void ProgressLine::finish() {
  if (written_) {
    std::fputc('\n', out_);
    std::fflush(out_);
  }
}

} // namespace counting
