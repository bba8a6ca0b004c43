// cascade_negatives: pictures of a camera's road with no vehicle on it, and
// their list, for cascade_train's background.
//
//   cascade_negatives -video FILE -out DIR [-every SECONDS] [-mask FILE]
//                     [-annotations DIR]
#include "command_line.h"
#include "negatives.h"
#include "quiet.h"

#include <iostream>
#include <optional>

int main(int argc, char** argv) {
  runtime::silenceLibraryLogs();
  training::NegativesOptions options;
  training::CommandLine cli(
      "cascade_negatives",
      "cascade_negatives: writes pictures of the video's road with no vehicle on it (the motion\n"
      "detector's background, frames in which nothing moves, annotated frames with their\n"
      "vehicles painted out) and their list DIR/bg.txt for cascade_train -bg.");
  cli.text("video", "FILE", &options.video, "video of the camera", true);
  cli.text("out", "DIR", &options.out, "output folder (made if missing)", true);
  cli.decimal("every", &options.every, "seconds of video between pictures", 0.001, 1e6);
  cli.text("mask", "FILE", &options.mask, "picture the size of the video, black where nothing "
           "is to be detected");
  cli.text("annotations", "DIR", &options.annotations,
           "a cascade_annotate folder: its frames are added with their vehicles painted out");
  if (const std::optional<int> status = cli.parseOrStatus(argc, argv))
    return *status;
  return training::runNegatives(options, std::cout, std::cerr);
}
