// picture_diff EXPECTED ACTUAL [LEVEL [SHARE [MARKED.png]]]: whether the
// picture file ACTUAL still matches EXPECTED within a tolerance. A pixel
// differs when a channel is off by more than LEVEL (default 24); the pictures
// match when they have the same size and at most SHARE (0..1, default 0.001)
// of their pixels differ. Prints one line; status 0 when they match, 1 when
// they do not, 2 when a file cannot be read or an argument is wrong. With
// MARKED.png, writes ACTUAL with the differing pixels in red.
#include "picture_compare.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include <iomanip>
#include <iostream>
#include <string>

namespace {

bool readNumber(const char* text, double low, double high, double& value) {
  try {
    std::size_t used = 0;
    value = std::stod(text, &used);
    return text[used] == '\0' && value >= low && value <= high;
  } catch (const std::exception&) {
    return false;
  }
}

} // namespace

int main(int argc, char** argv) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  if (argc < 3 || argc > 6) {
    std::cerr << "usage: picture_diff EXPECTED ACTUAL [LEVEL [SHARE [MARKED.png]]]" << std::endl;
    return 2;
  }
  double level = 24, share = 0.001;
  if (argc > 3 && !readNumber(argv[3], 0, 255, level)) {
    std::cerr << "picture_diff: the level \"" << argv[3] << "\" is not a number from 0 to 255"
              << std::endl;
    return 2;
  }
  if (argc > 4 && !readNumber(argv[4], 0, 1, share)) {
    std::cerr << "picture_diff: the share \"" << argv[4] << "\" is not a number from 0 to 1"
              << std::endl;
    return 2;
  }
  const cv::Mat expected = cv::imread(argv[1], cv::IMREAD_UNCHANGED);
  const cv::Mat actual = cv::imread(argv[2], cv::IMREAD_UNCHANGED);
  for (const auto& [picture, path] : {std::pair{&expected, argv[1]}, std::pair{&actual, argv[2]}})
    if (picture->empty()) {
      std::cerr << "picture_diff: cannot read a picture from \"" << path << "\"" << std::endl;
      return 2;
    }

  const pictures::Difference difference =
      pictures::compare(expected, actual, static_cast<int>(level));
  if (!difference.sameSize) {
    std::cout << argv[2] << ": " << actual.cols << " x " << actual.rows << " x "
              << actual.channels() << ", expected " << expected.cols << " x " << expected.rows
              << " x " << expected.channels() << std::endl;
    return 1;
  }
  const bool matches = difference.differingShare <= share;
  std::cout << argv[2] << ": " << std::fixed << std::setprecision(2)
            << difference.differingShare * 100 << "% of the pixels differ by more than "
            << static_cast<int>(level) << " (largest " << difference.largest << "), "
            << (matches ? "within" : "beyond") << " the " << share * 100 << "% allowed"
            << std::endl;
  if (argc > 5 && !cv::imwrite(argv[5], pictures::markDifferences(expected, actual,
                                                                    static_cast<int>(level)))) {
    std::cerr << "picture_diff: cannot write \"" << argv[5] << "\"" << std::endl;
    return 2;
  }
  return matches ? 0 : 1;
}
