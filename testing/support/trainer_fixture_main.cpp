// Writes a synthetic training set for measuring the trainer:
//   trainer_fixture FOLDER POSITIVES BACKGROUNDS W H
// gives FOLDER/pos.vec, FOLDER/bg.txt and the background pictures.
#include "trainer_fixtures.h"
#include "vec_file.h"

#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: trainer_fixture FOLDER POSITIVES BACKGROUNDS W H" << std::endl;
    return 1;
  }
  const std::string folder = argv[1];
  const cv::Size size(std::atoi(argv[4]), std::atoi(argv[5]));
  std::filesystem::create_directories(folder);
  std::string error;
  if (!training::writeVecFile(folder + "/pos.vec", fixtures::motifSamples(std::atoi(argv[2]), size, 7),
                              size, error)) {
    std::cerr << error << std::endl;
    return 1;
  }
  fixtures::writeBackgrounds(folder, std::atoi(argv[3]), cv::Size(320, 240), 11);
  return 0;
}
