// Small synthetic training sets for the trainer's tests, benchmark and
// measurements: a vehicle-like motif (a light body with a dark windscreen,
// dark wheels and a shadow) seen with varied brightness, contrast, position,
// size and noise, and background pictures of road-like texture without it.
#ifndef QUILLMOR_TRAINING_TRAINER_FIXTURES_H
#define QUILLMOR_TRAINING_TRAINER_FIXTURES_H

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace fixtures {

// Draws the motif filling `box` of `picture` (8-bit grey).
void drawMotif(cv::Mat& picture, const cv::Rect& box, cv::RNG& rng);

// `count` positive samples of `size` (8-bit grey), reproducible from `seed`.
std::vector<cv::Mat> motifSamples(int count, cv::Size size, std::uint64_t seed);

// A background picture of `size` without the motif.
cv::Mat backgroundPicture(cv::Size size, cv::RNG& rng);

// Writes `count` background pictures of `size` as PNG files into `folder`
// and the list naming them (relative) as folder/bg.txt; returns its path.
std::string writeBackgrounds(const std::string& folder, int count, cv::Size size,
                             std::uint64_t seed);

} // namespace fixtures

#endif // QUILLMOR_TRAINING_TRAINER_FIXTURES_H
