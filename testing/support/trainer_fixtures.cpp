/*
 * Generates synthetic grey training data. motifSamples draws each positive at four times the
 * requested size on a noise field, places the motif in a jittered box, adds signed noise and
 * shrinks the result with area averaging. backgroundPicture fills a noise field with random lines,
 * rectangles and circles, adds lighter boxes that only partly resemble the motif, and blurs the
 * result. writeBackgrounds saves a series of backgrounds as PNG files and lists their names in
 * bg.txt. Every generator draws from an RNG seeded by its caller, so the same seed always
 * reproduces the same set.
 */
#include "trainer_fixtures.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fstream>

namespace fixtures {

void drawMotif(cv::Mat& picture, const cv::Rect& box, cv::RNG& rng) {
  // Both greys are drawn before any drawing, so every call uses the RNG in the same order.
  const int body = rng.uniform(150, 240);
  const int glass = rng.uniform(20, 80);
  const double w = box.width, h = box.height;
  // Maps fractions of the box to pixels, with width and height kept at least 1 so that tiny boxes
  // still draw; for a box at x 10 with width 100, at(0.05, …, 0.9, …) gives x 15 and width 90.
  auto at = [&](double fx, double fy, double fw, double fh) {
    return cv::Rect(box.x + cvRound(fx * w), box.y + cvRound(fy * h), std::max(1, cvRound(fw * w)),
                    std::max(1, cvRound(fh * h)));
  };
  // Later rectangles paint over earlier ones, so the windscreen lies on the roof and the wheels
  // and lights lie on the body and shadow.
  cv::rectangle(picture, at(0.05, 0.85, 0.9, 0.15), cv::Scalar(15), cv::FILLED);     // shadow
  cv::rectangle(picture, at(0.05, 0.3, 0.9, 0.55), cv::Scalar(body), cv::FILLED);    // body
  cv::rectangle(picture, at(0.2, 0.05, 0.6, 0.3), cv::Scalar(body), cv::FILLED);     // roof
  cv::rectangle(picture, at(0.27, 0.12, 0.46, 0.22), cv::Scalar(glass), cv::FILLED); // windscreen
  cv::rectangle(picture, at(0.1, 0.78, 0.18, 0.17), cv::Scalar(10), cv::FILLED);     // wheels
  cv::rectangle(picture, at(0.72, 0.78, 0.18, 0.17), cv::Scalar(10), cv::FILLED);
  cv::rectangle(picture, at(0.1, 0.45, 0.12, 0.08), cv::Scalar(255), cv::FILLED);    // lights
  cv::rectangle(picture, at(0.78, 0.45, 0.12, 0.08), cv::Scalar(255), cv::FILLED);
}

std::vector<cv::Mat> motifSamples(int count, cv::Size size, std::uint64_t seed) {
  cv::RNG rng(seed);
  std::vector<cv::Mat> samples;
  // Drawing at four times the size and shrinking with INTER_AREA averages edges and noise, so the
  // motif's parts stay visible in small samples.
  const cv::Size big(size.width * 4, size.height * 4);
  for (int k = 0; k < count; ++k) {
    cv::Mat canvas(big, CV_8UC1, cv::Scalar(rng.uniform(60, 140)));
    cv::randn(canvas, rng.uniform(70, 130), rng.uniform(5, 25));
    const double jitter = 0.06;
    // The origin lies within the first 6% and the size is 88–94%, so the box stays inside the
    // canvas; for a width of 96, x is at most 6 and the width is at most 90.
    const cv::Rect box(cvRound(big.width * rng.uniform(0., jitter)),
                       cvRound(big.height * rng.uniform(0., jitter)),
                       cvRound(big.width * rng.uniform(1. - 2 * jitter, 1. - jitter)),
                       cvRound(big.height * rng.uniform(1. - 2 * jitter, 1. - jitter)));
    drawMotif(canvas, box, rng);
    // The noise is added in signed 16-bit so negative values survive the sum; converting back to
    // 8-bit clamps the result to 0..255.
    cv::Mat noise(big, CV_16SC1);
    cv::randn(noise, 0, rng.uniform(2, 12));
    cv::Mat noisy;
    canvas.convertTo(noisy, CV_16SC1);
    noisy += noise;
    noisy.convertTo(canvas, CV_8UC1);
    cv::Mat sample;
    cv::resize(canvas, sample, size, 0, 0, cv::INTER_AREA);
    samples.push_back(sample);
  }
  return samples;
}

cv::Mat backgroundPicture(cv::Size size, cv::RNG& rng) {
  cv::Mat picture(size, CV_8UC1);
  cv::randn(picture, rng.uniform(60, 160), rng.uniform(5, 30));
  const int shapes = rng.uniform(5, 40);
  for (int k = 0; k < shapes; ++k) {
    const cv::Point a(rng.uniform(0, size.width), rng.uniform(0, size.height));
    const cv::Point b(rng.uniform(0, size.width), rng.uniform(0, size.height));
    const cv::Scalar grey(rng.uniform(0, 256));
    switch (rng.uniform(0, 3)) {
    case 0: cv::line(picture, a, b, grey, rng.uniform(1, 6)); break;
    // A random draw chooses between a filled rectangle and a two-pixel outline.
    case 1: cv::rectangle(picture, a, b, grey, rng.uniform(0, 2) ? cv::FILLED : 2); break;
    default: cv::circle(picture, a, rng.uniform(2, 30), grey, cv::FILLED); break;
    }
  }
  // Look-alikes: light boxes with a dark band, without the rest of the motif.
  const int lookalikes = rng.uniform(2, 8);
  for (int k = 0; k < lookalikes; ++k) {
    // The std::max keeps the upper bound above the lower bound on small pictures; at 320 x 240, w
    // falls in 12..105 and h in 8..79.
    const int w = rng.uniform(12, std::max(13, size.width / 3));
    const int h = rng.uniform(8, std::max(9, size.height / 3));
    const cv::Point a(rng.uniform(0, size.width - w), rng.uniform(0, size.height - h));
    cv::rectangle(picture, cv::Rect(a, cv::Size(w, h)), cv::Scalar(rng.uniform(150, 240)),
                  cv::FILLED);
    // The dark band is half the box wide, centred across it, and starts in the box's upper half.
    const int band = rng.uniform(0, h / 2);
    cv::rectangle(picture, cv::Rect(a.x + w / 4, a.y + band, w / 2, std::max(1, h / 5)),
                  cv::Scalar(rng.uniform(20, 80)), cv::FILLED);
  }
  cv::GaussianBlur(picture, picture, cv::Size(3, 3), rng.uniform(0.3, 1.5));
  return picture;
}

std::string writeBackgrounds(const std::string& folder, int count, cv::Size size,
                             std::uint64_t seed) {
  cv::RNG rng(seed);
  const std::string list = folder + "/bg.txt";
  std::ofstream out(list);
  for (int k = 0; k < count; ++k) {
    const std::string name = "bg" + std::to_string(k) + ".png";
    cv::imwrite(folder + "/" + name, backgroundPicture(size, rng));
    // bg.txt holds names relative to the folder, one per line, in the same order as the files.
    out << name << "\n";
  }
  return list;
}

} // namespace fixtures
