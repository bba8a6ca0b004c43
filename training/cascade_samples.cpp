// cascade_samples: turns an annotation list into a positive-sample (.vec)
// file for cascade_train. Every box is cut out of its picture, made grey and
// resized to the sample size; with -class, only the boxes that the labels
// file beside the list gives that class.
//
//   cascade_samples -info LIST -vec OUT.vec -w W -h H [-num N] [-class NAME]
#include "annotations.h"
#include "class_labels.h"
#include "command_line.h"
#include "quiet.h"
#include "positive_samples.h"
#include "vec_file.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

int main(int argc, char** argv) {
  runtime::silenceLibraryLogs();
  std::string info, vec, label;
  // A cap of -1 means no limit, shown as "all" in the help. -num replaces it with a value from 1
  // to 100000000.
  int width = 24, height = 24, cap = -1;
  training::CommandLine cli(
      "cascade_samples",
      "cascade_samples: cuts every box of an annotation list out of its picture, grey and\n"
      "resized to W x H, into a positive-sample (.vec) file for cascade_train.");
  cli.text("info", "LIST", &info,
           "annotation list: per line a picture path (relative to the list's folder), the "
           "number of boxes, then x y w h per box",
           true);
  cli.text("vec", "FILE", &vec, "sample file to write", true);
  cli.whole("w", &width, "sample width in pixels", 1, 1000);
  cli.whole("h", &height, "sample height in pixels", 1, 1000);
  // Returning false makes the parser report the value as not usable. cap is set only once the
  // value is in range.
  cli.custom(
      "num", "N", "write at most N samples",
      [&](const std::string& v) {
        long long n = 0;
        if (!training::parseWhole(v, n) || n < 1 || n > 100000000)
          return false;
        cap = static_cast<int>(n);
        return true;
      },
      "all");
  cli.text("class", "NAME", &label,
           "only the boxes of this class, as labels.csv beside the list gives them "
           "(cascade_annotate -classes writes it)");

  if (const std::optional<int> status = cli.parseOrStatus(argc, argv))
    return *status;

  training::AnnotationList list;
  // On false the reader has had std::cerr for its message, so main returns without a line of its
  // own. Unreadable lines stay in list.problems and are counted in the summary.
  if (!training::readAnnotationList("cascade_samples", info, list, std::cerr))
    return 1;
  std::size_t ofClass = 0;
  if (!label.empty()) {
    // The labels file is looked for in the folder of the list, not in the current directory.
    const std::string folder = std::filesystem::path(info).parent_path().string();
    const std::string labels = training::labelsPath(folder);
    std::vector<training::LabelledBox> rows;
    std::string error;
    if (!training::readLabels(labels, rows, error)) {
      std::cerr << "cascade_samples: -class " << label << ": " << error
                << " (cascade_annotate -classes writes it beside the list)" << std::endl;
      return 1;
    }
    // keepClass narrows `list` to the boxes of the class and returns how many remain. When none
    // remain, the classes the file does name are listed in first-seen order, leaving out rows with
    // no class.
    ofClass = training::keepClass(list, folder, rows, label);
    if (ofClass == 0) {
      std::vector<std::string> classes;
      for (const training::LabelledBox& row : rows)
        if (!row.label.empty() &&
            std::find(classes.begin(), classes.end(), row.label) == classes.end())
          classes.push_back(row.label);
      std::string named;
      for (const std::string& c : classes)
        named += (named.empty() ? "" : ", ") + c;
      std::cerr << "cascade_samples: -class " << label << ": no box of " << info
                << " has that class in " << labels << " (its classes: "
                << (named.empty() ? "none" : named) << ")" << std::endl;
      return 1;
    }
  }

  // The cap goes into the harvest, so at most `cap` samples are cut. Each problem it met is
  // printed on its own line, and the run goes on.
  const training::SampleHarvest harvest =
      training::harvestSamples(list, cv::Size(width, height), cap);
  for (const std::string& problem : harvest.problems)
    std::cerr << "cascade_samples: " << problem << std::endl;
  // Stopping here, before writeVecFile, leaves no sample file behind when every box was skipped.
  if (harvest.samples.empty()) {
    std::cerr << "cascade_samples: no sample to write: " << info
              << " gives no box that lies inside a readable picture" << std::endl;
    return 1;
  }
  std::string error;
  if (!training::writeVecFile(vec, harvest.samples, cv::Size(width, height), error)) {
    std::cerr << "cascade_samples: " << error << std::endl;
    return 1;
  }
  // Skipped boxes and unreadable list lines are counted apart: the first come from the harvest,
  // the second from the list reader.
  std::cout << "wrote " << harvest.samples.size() << " samples of " << width << " x " << height
            << " to " << vec;
  if (!label.empty())
    std::cout << " (the " << ofClass << " box(es) of class " << label << ")";
  std::cout << "; skipped " << harvest.skippedBoxes << " box(es)";
  if (!list.problems.empty())
    std::cout << " and " << list.problems.size() << " unreadable list line(s)";
  std::cout << std::endl;
  return 0;
}
