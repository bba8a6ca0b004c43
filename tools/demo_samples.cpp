// street.jpg: a still of a town street for corner_pick, made to look like a
// camera's picture (foreshortening, shading, soft focus, sensor noise and JPEG
// compression) so that its corners are as uneven in strength as a
// photograph's, yet the same on every machine.
#include "sample_writers.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <stdexcept>

namespace sample_data {

namespace {

// A car seen from behind: body, rear window, lights, plate and tyres.
void drawCar(cv::Mat& picture, cv::Point bottomCentre, int width, const cv::Scalar& paint) {
  const int height = width * 6 / 10;
  const cv::Rect body(bottomCentre.x - width / 2, bottomCentre.y - height, width, height * 3 / 4);
  const int tyre = width / 6;
  cv::rectangle(picture, cv::Rect(body.x + width / 12, body.br().y - 2, tyre, height / 4 + 2),
                cv::Scalar(25, 25, 25), cv::FILLED, cv::LINE_AA);
  cv::rectangle(picture,
                cv::Rect(body.br().x - width / 12 - tyre, body.br().y - 2, tyre, height / 4 + 2),
                cv::Scalar(25, 25, 25), cv::FILLED, cv::LINE_AA);
  cv::rectangle(picture, body, paint, cv::FILLED, cv::LINE_AA);
  const std::vector<cv::Point> cabin = {
      {body.x + width / 8, body.y}, {body.x + width / 4, body.y - height / 3},
      {body.br().x - width / 4, body.y - height / 3}, {body.br().x - width / 8, body.y}};
  cv::fillConvexPoly(picture, cabin, paint * 0.85, cv::LINE_AA);
  const std::vector<cv::Point> glass = {
      {body.x + width / 6, body.y - 2}, {body.x + width / 4 + 3, body.y - height / 3 + 4},
      {body.br().x - width / 4 - 3, body.y - height / 3 + 4}, {body.br().x - width / 6, body.y - 2}};
  cv::fillConvexPoly(picture, glass, cv::Scalar(70, 60, 50), cv::LINE_AA);
  const int light = width / 7;
  cv::rectangle(picture, cv::Rect(body.x + 4, body.y + height / 8, light, height / 8),
                cv::Scalar(30, 30, 200), cv::FILLED, cv::LINE_AA);
  cv::rectangle(picture, cv::Rect(body.br().x - 4 - light, body.y + height / 8, light, height / 8),
                cv::Scalar(30, 30, 200), cv::FILLED, cv::LINE_AA);
  cv::rectangle(picture,
                cv::Rect(bottomCentre.x - width / 8, body.y + height * 3 / 8, width / 4, height / 8),
                cv::Scalar(230, 230, 230), cv::FILLED, cv::LINE_AA);
}

cv::Mat renderStreet() {
  const cv::Size size(640, 480);
  const int horizon = 200;
  cv::Mat picture(size, CV_8UC3);
  // Sky: lighter towards the horizon.
  for (int y = 0; y < horizon; ++y)
    picture.row(y).setTo(cv::Scalar(235 - y / 4, 190 - y / 6, 140 - y / 5));
  // Pavement and road, the road narrowing towards a vanishing point.
  picture.rowRange(horizon, size.height).setTo(cv::Scalar(150, 155, 160));
  const cv::Point vanish(330, horizon);
  const std::vector<cv::Point> road = {{vanish.x - 8, horizon}, {vanish.x + 8, horizon},
                                       {size.width + 120, size.height}, {-100, size.height}};
  cv::fillConvexPoly(picture, road, cv::Scalar(85, 85, 90), cv::LINE_AA);
  // Dashed centre line, foreshortened.
  for (int dash = 0; dash < 9; ++dash) {
    const double t0 = 0.08 + dash * 0.11, t1 = t0 + 0.05;
    auto at = [&](double t) {
      return cv::Point(vanish.x + cvRound(t * 20), horizon + cvRound(t * (size.height - horizon)));
    };
    const int w0 = 1 + cvRound(t0 * 6), w1 = 1 + cvRound(t1 * 6);
    const std::vector<cv::Point> mark = {at(t0) - cv::Point(w0, 0), at(t0) + cv::Point(w0, 0),
                                         at(t1) + cv::Point(w1, 0), at(t1) - cv::Point(w1, 0)};
    cv::fillConvexPoly(picture, mark, cv::Scalar(225, 230, 235), cv::LINE_AA);
  }
  // Buildings on both sides, each with its own colour and rows of windows.
  cv::RNG layout(20240611);
  for (int side = 0; side < 2; ++side)
    for (int x = side == 0 ? 0 : 390; x < (side == 0 ? 270 : size.width);) {
      const int width = layout.uniform(50, 95);
      const int top = layout.uniform(40, 140);
      const cv::Scalar wall(layout.uniform(60, 200), layout.uniform(70, 200), layout.uniform(90, 210));
      const cv::Rect facade(x, top, width - 2, horizon + 20 - top);
      cv::rectangle(picture, facade, wall, cv::FILLED, cv::LINE_AA);
      cv::rectangle(picture, cv::Rect(x, top, width - 2, 6), wall * 0.6, cv::FILLED);
      for (int wy = top + 14; wy + 16 < facade.br().y - 12; wy += 26)
        for (int wx = x + 8; wx + 12 < facade.br().x - 4; wx += 20) {
          const double lit = layout.uniform(0.0, 1.0);
          const cv::Scalar glass = lit > 0.8 ? cv::Scalar(120, 210, 240) : cv::Scalar(90, 70, 60);
          cv::rectangle(picture, cv::Rect(wx, wy, 11, 15), glass, cv::FILLED, cv::LINE_AA);
          cv::line(picture, {wx, wy + 7}, {wx + 10, wy + 7}, wall * 0.8, 1, cv::LINE_AA);
        }
      x += width;
    }
  // A tree, a lamp post and traffic.
  cv::line(picture, {300, 230}, {300, 160}, cv::Scalar(30, 50, 70), 5, cv::LINE_AA);
  for (int i = 0; i < 7; ++i)
    cv::circle(picture, cv::Point(285 + (i * 37) % 32, 120 + (i * 23) % 40), 18,
               cv::Scalar(40, 110 + 8 * i, 50), cv::FILLED, cv::LINE_AA);
  cv::line(picture, {520, 470}, {520, 230}, cv::Scalar(50, 50, 50), 4, cv::LINE_AA);
  cv::line(picture, {520, 232}, {480, 226}, cv::Scalar(50, 50, 50), 3, cv::LINE_AA);
  drawCar(picture, {300, 262}, 60, cv::Scalar(40, 40, 170));
  drawCar(picture, {390, 300}, 100, cv::Scalar(170, 120, 40));
  drawCar(picture, {230, 420}, 190, cv::Scalar(200, 200, 205));
  // Shade the lower half slightly, as a lens falls off towards its edge.
  for (int y = horizon; y < size.height; ++y)
    picture.row(y) *= 1.0 - 0.15 * (y - horizon) / (size.height - horizon);
  // Soft focus and sensor noise.
  cv::GaussianBlur(picture, picture, cv::Size(3, 3), 0.8);
  cv::Mat noise(size, CV_16SC3);
  cv::RNG grain(7);
  grain.fill(noise, cv::RNG::NORMAL, 0, 4);
  cv::Mat noisy;
  picture.convertTo(noisy, CV_16SC3);
  noisy += noise;
  noisy.convertTo(picture, CV_8UC3);
  return picture;
}

} // namespace

void writeDemoSamples(const std::string& dir) {
  const std::string path = dir + "/street.jpg";
  if (!cv::imwrite(path, renderStreet(), {cv::IMWRITE_JPEG_QUALITY, 88}))
    throw std::runtime_error("cannot write " + path);
}

} // namespace sample_data
