// picture_diff: whether the picture file ACTUAL still matches EXPECTED within
// a tolerance (see pictures::compare). Prints one line; status 0 when they
// match, 1 when they do not, 2 when a file cannot be read or written or an
// argument is wrong. The gallery check runs it on every screenshot.
#include "picture_compare.h"

#include <CLI/CLI.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include <iomanip>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  // Silences OpenCV's own log so that an unreadable file yields only this program's message.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  CLI::App app{"Tells whether the picture ACTUAL still matches EXPECTED within a tolerance: "
               "same size, and at most SHARE of the pixels differ."};
  std::string expectedPath, actualPath, markedPath;
  // Defaults: a channel may be off by 24, there is no radius, and a share of 0.001 allows 0.1% of
  // the pixels to differ.
  int level = 24, radius = 0;
  double share = 0.001;
  app.add_option("EXPECTED", expectedPath, "the picture it should match")->required();
  app.add_option("ACTUAL", actualPath, "the picture to judge")->required();
  app.add_option("--level", level, "a pixel differs when a channel is off by more than this")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  app.add_option("--radius", radius,
                 "a pixel matches its like within this many pixels (things that moved)")
      ->check(CLI::Range(0, 50))
      ->capture_default_str();
  app.add_option("--share", share, "largest share (0 to 1) of differing pixels that matches")
      ->check(CLI::Range(0.0, 1.0))
      ->capture_default_str();
  app.add_option("--marked", markedPath, "write ACTUAL here with the differing pixels in red");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // For --help, exit prints the help and returns 0. Every parse error becomes 2, so that 1 keeps
    // meaning only "does not match".
    const int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }

  // IMREAD_UNCHANGED keeps the file's channel count, alpha included, so the pictures are compared
  // as stored.
  const cv::Mat expected = cv::imread(expectedPath, cv::IMREAD_UNCHANGED);
  const cv::Mat actual = cv::imread(actualPath, cv::IMREAD_UNCHANGED);
  for (const auto& [picture, path] :
       {std::pair{&expected, &expectedPath}, std::pair{&actual, &actualPath}})
    if (picture->empty()) {
      std::cerr << "picture_diff: cannot read a picture from \"" << *path << "\"" << std::endl;
      return 2;
    }

  const pictures::Difference difference = pictures::compare(expected, actual, level, radius);
  // Both pictures were read, so this means their width, height or type differ. The line shows both
  // shapes.
  if (!difference.sameSize) {
    std::cout << actualPath << ": " << actual.cols << " x " << actual.rows << " x "
              << actual.channels() << ", expected " << expected.cols << " x " << expected.rows
              << " x " << expected.channels() << std::endl;
    return 1;
  }
  // Equal counts as matching: for 640 by 480, 307 differing pixels are 0.0999% and match, while
  // 308 are 0.1003% and do not.
  const bool matches = difference.differingShare <= share;
  std::cout << actualPath << ": " << std::fixed << std::setprecision(3)
            << difference.differingShare * 100 << "% of the pixels differ by more than " << level
            << " within " << radius << " pixels (largest " << difference.largest << "), "
            << (matches ? "within" : "beyond") << " the " << share * 100 << "% allowed"
            << std::endl;
  // The marked picture is written whether or not the pictures match. A failed write gives status 2
  // even when they matched.
  if (!markedPath.empty() &&
      !cv::imwrite(markedPath, pictures::markDifferences(expected, actual, level, radius))) {
    std::cerr << "picture_diff: cannot write \"" << markedPath << "\"" << std::endl;
    return 2;
  }
  return matches ? 0 : 1;
}
