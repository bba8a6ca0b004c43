// track_classifier_train: learns which kind of object a tracked box is (car,
// van, lorry, bus, bicycle, person, or whatever classes the labels use) from
// the labelled boxes of a folder that cascade_annotate -classes made, and
// writes the model traffic_count --classifier reads.
//
//   track_classifier_train -labels DIR -out MODEL.yml [-calibration FILE]
//                          [-kind svm|mlp|trees] [-folds K]
//
// Every kind is cross-validated unless one is given; the best is trained on
// all the boxes. The accuracy and the confusion matrix are printed so that
// a user sees which classes the model mixes up before counting with it.
#include "box_features.h"
#include "class_model.h"
#include "command_line.h"
#include "input_file.h"
#include "labelled_examples.h"
#include "quiet.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

// Fewer examples of a class than this, and the model cannot be expected to
// know it: the class is named so that the user labels more.
constexpr int kFewExamples = 10;

std::string percent(double share) {
  char text[16];
  std::snprintf(text, sizeof text, "%.1f%%", share * 100);
  return text;
}

void printConfusion(const std::vector<std::string>& classes, const classify::CrossValidation& cv) {
  std::size_t width = 5;
  for (const std::string& c : classes)
    width = std::max(width, c.size() + 1);
  const auto cell = [&](const std::string& text) {
    return std::string(width > text.size() ? width - text.size() : 1, ' ') + text;
  };
  std::cout << "confusion matrix (rows: labelled class, columns: predicted class):\n" << cell("");
  for (const std::string& c : classes)
    std::cout << cell(c);
  std::cout << cell("right") << "\n";
  for (std::size_t t = 0; t < classes.size(); ++t) {
    int all = 0;
    for (const int n : cv.confusion[t])
      all += n;
    std::cout << cell(classes[t]);
    for (const int n : cv.confusion[t])
      std::cout << cell(std::to_string(n));
    std::cout << cell(all ? percent(static_cast<double>(cv.confusion[t][t]) / all) : "-") << "\n";
  }
}

} // namespace

int main(int argc, char** argv) {
  runtime::silenceLibraryLogs();
  std::string labels, out, calibrationFile;
  std::optional<classify::ModelKind> kind;
  int folds = 5;
  training::CommandLine cli(
      "track_classifier_train",
      "track_classifier_train: learns the class of tracked objects from the labelled boxes of\n"
      "DIR/labels.csv (cascade_annotate -classes) and writes a model for traffic_count --classifier.");
  cli.text("labels", "DIR", &labels, "folder of labels.csv and its pictures", true);
  cli.text("out", "MODEL.yml", &out, "model file to write", true);
  cli.text("calibration", "FILE", &calibrationFile,
           "picture-to-ground points of the camera (as traffic_count --calibration): sizes in metres "
           "become features; traffic_count then needs the same calibration");
  cli.custom(
      "kind", "svm|mlp|trees",
      "classifier: support vector machine, neural network or forest of trees",
      [&](const std::string& v) {
        kind = classify::kindFromName(v);
        return kind.has_value();
      },
      "the one that cross-validates best");
  cli.whole("folds", &folds, "parts of the cross-validation", 2, 20);
  if (const std::optional<int> status = cli.parseOrStatus(argc, argv))
    return *status;

  const auto fail = [](const std::string& line) {
    std::cerr << "track_classifier_train: " << line << std::endl;
    return 1;
  };
  std::string error;
  if (const std::string clash = runtime::outputOverInput(
          {{"-out", out}}, {{"the labels", labels + "/labels.csv"}, {"the calibration", calibrationFile}});
      !clash.empty())
    return fail(clash);
  std::optional<counting::Calibration> calibration;
  if (!calibrationFile.empty() && !(calibration = counting::readCalibration(calibrationFile, error)))
    return fail(error);

  classify::FeatureSettings settings;
  settings.metres = calibration.has_value();
  classify::BoxFeatures features(settings, calibration ? &*calibration : nullptr);
  classify::Examples examples;
  if (!classify::readExamples(labels, features, examples, error))
    return fail(error);
  if (examples.classes.empty())
    return fail("\"" + labels + "/labels.csv\" has no box with a class: give boxes their classes in "
                "cascade_annotate -classes");
  if (examples.classes.size() < 2)
    return fail("\"" + labels + "/labels.csv\" has boxes of one class only (" + examples.classes.front() +
                "): a classifier needs two or more");

  // Labelled boxes per class, without their shifted copies.
  std::vector<int> perClass(examples.classes.size(), 0);
  int boxes = 0;
  for (std::size_t i = 0; i < examples.labels.size(); ++i)
    if (i == 0 || examples.groups[i] != examples.groups[i - 1]) {
      ++perClass[static_cast<std::size_t>(examples.labels[i])];
      ++boxes;
    }
  std::cout << boxes << " boxes of " << examples.classes.size() << " classes:";
  for (std::size_t c = 0; c < examples.classes.size(); ++c)
    std::cout << (c ? ", " : " ") << examples.classes[c] << " " << perClass[c];
  std::cout << "\n";
  std::string few;
  for (std::size_t c = 0; c < examples.classes.size(); ++c)
    if (perClass[c] < kFewExamples)
      few += (few.empty() ? "" : ", ") + examples.classes[c] + " (" + std::to_string(perClass[c]) + ")";
  if (!few.empty())
    std::cerr << "track_classifier_train: too few examples to learn these classes well, label at least "
              << kFewExamples << " of each: " << few << std::endl;

  try {
    std::vector<classify::ModelKind> kinds = {classify::ModelKind::Svm, classify::ModelKind::Mlp,
                                              classify::ModelKind::Trees};
    if (kind)
      kinds = {*kind};
    std::optional<classify::CrossValidation> best;
    classify::ModelKind chosen = kinds.front();
    std::cout << folds << "-fold cross-validation:";
    for (const classify::ModelKind k : kinds) {
      const classify::CrossValidation cv = classify::ClassModel::crossValidate(examples, settings, k, folds);
      std::cout << " " << classify::kindName(k) << " " << percent(cv.accuracy);
      if (!best || cv.accuracy > best->accuracy)
        best = cv, chosen = k;
    }
    std::cout << "\nclassifier: " << classify::kindName(chosen) << ", accuracy " << percent(best->accuracy)
              << "\n";
    printConfusion(examples.classes, *best);
    const classify::ClassModel model = classify::ClassModel::train(examples, settings, chosen);
    if (!model.save(out, error))
      return fail(error);
  } catch (const cv::Exception& e) {
    return fail("training failed: " + e.err);
  }
  std::cout << "wrote " << out << std::endl;
  return 0;
}
