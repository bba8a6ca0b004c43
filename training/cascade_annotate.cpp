// cascade_annotate: marks the vehicles of a video's frames or of a list of
// pictures with the mouse, into an annotation list for cascade_samples and a
// background list for cascade_train.
//
//   cascade_annotate -video FILE [-every N] -out DIR [-propose DETECTOR] [-classes A,B,...]
//   cascade_annotate -images LIST -out DIR [-propose DETECTOR] [-classes A,B,...]
#include "annotator.h"
#include "class_labels.h"
#include "command_line.h"
#include "quiet.h"

#include <iostream>
#include <optional>

int main(int argc, char** argv) {
  runtime::silenceLibraryLogs();
  training::AnnotateOptions options;
  training::CommandLine cli(
      "cascade_annotate",
      "cascade_annotate: shows pictures one at a time to mark their vehicles with the mouse;\n"
      "writes DIR/info.txt for cascade_samples and DIR/bg.txt for cascade_train after every\n"
      "picture. Drag: box; right click: remove a box; u: undo; Space/Enter: accept; b: back;\n"
      "n: no vehicle; Esc or closing the window: save and end. With -classes, keys 1-9 choose\n"
      "the class of the boxes drawn next, a click on a box and a number key change its class,\n"
      "and DIR/labels.csv holds the class of every box.");
  cli.text("video", "FILE", &options.video, "video whose frames are marked");
  cli.whole("every", &options.every, "show every Nth frame of the video", 1, 1000000);
  cli.text("images", "LIST", &options.pictures,
           "instead of a video: a list of pictures, one path a line (relative to the list)");
  cli.text("out", "DIR", &options.out, "output folder (made if missing; a second run resumes)",
           true);
  cli.text("propose", "DETECTOR", &options.propose,
           "start each new picture with the boxes of \"motion\" or \"cascade:FILE\"");
  cli.custom(
      "classes", "A,B,...",
      "label each box with one of up to 9 different class names (keys 1-9), e.g. "
      "car,van,lorry,bus,bicycle,person",
      [&](const std::string& v) { return training::parseClassNames(v, options.classes); },
      "none");
  if (const std::optional<int> status = cli.parseOrStatus(argc, argv))
    return *status;
  return training::runAnnotator(options, std::cout, std::cerr);
}
