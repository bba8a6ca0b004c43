// The track classifier's model: the classes, the feature settings, the
// scaling of each feature and a cv::ml classifier (a support vector
// machine, a small neural network or a forest of trees), trained from
// feature rows, cross-validated, and kept as one cv::FileStorage file that
// says what it is, so that a file of another kind is refused on loading.
#ifndef QUILLMOR_CLASSIFY_CLASS_MODEL_H
#define QUILLMOR_CLASSIFY_CLASS_MODEL_H

#include "box_features.h"

#include <opencv2/ml.hpp>

#include <optional>
#include <string>
#include <vector>

namespace classify {

enum class ModelKind { Svm, Mlp, Trees };

// "svm", "mlp", "trees".
const char* kindName(ModelKind kind);
std::optional<ModelKind> kindFromName(const std::string& name);

// Labelled feature rows: one CV_32F row per example, and its class as an
// index into `classes`.
struct Examples {
  std::vector<std::string> classes;
  cv::Mat rows;              // N x features, CV_32F
  std::vector<int> labels;   // N class indexes
  // N numbers of the labelled box each row was made from (its own and
  // those of its shifted copies): a cross-validation keeps them in one
  // part. Empty: every row is a box of its own.
  std::vector<int> groups;
};

// The outcome of a k-fold cross-validation: every example predicted by a
// model trained without its fold.
struct CrossValidation {
  std::vector<std::vector<int>> confusion;  // [true class][predicted class]
  double accuracy = 0;                      // share predicted right, 0..1
};

class ClassModel {
public:
  // Trains a model of `kind` on `examples` (at least two classes, each
  // with one example or more). Throws cv::Exception when the library
  // fails.
  static ClassModel train(const Examples& examples, const FeatureSettings& settings, ModelKind kind);

  // Splits the examples into `folds` parts with each class spread evenly
  // over them (a fixed shuffle; the rows of one labelled box together),
  // trains on all parts but one and predicts the original rows of that
  // one, for each part. The accuracy is over labelled boxes.
  static CrossValidation crossValidate(const Examples& examples, const FeatureSettings& settings,
                                       ModelKind kind, int folds);

  // Writes the model to `path` whole (runtime/whole_file.h). False with one
  // line naming the file when it cannot.
  bool save(const std::string& path, std::string& error) const;
  // Reads a model written by save. None with one line naming the file when
  // it cannot be read, is not a track classifier model, or is damaged.
  static std::optional<ClassModel> load(const std::string& path, std::string& error);

  // The class index of a feature row, and how sure the model is of it
  // (0..1: the forest's share of trees, the network's share of its output;
  // 1 for the support vector machine, which gives no such figure).
  int predict(const cv::Mat& row, double& sure) const;

  const std::vector<std::string>& classes() const { return classes_; }
  const FeatureSettings& settings() const { return settings_; }
  ModelKind kind() const { return kind_; }

private:
  void scale(const cv::Mat& row, cv::Mat& out) const;

  std::vector<std::string> classes_;
  FeatureSettings settings_;
  ModelKind kind_ = ModelKind::Svm;
  cv::Mat mean_, spread_;  // per feature, to bring every feature to one scale
  cv::Ptr<cv::ml::StatModel> model_;
  mutable cv::Mat scaled_, output_;
};

} // namespace classify

#endif // QUILLMOR_CLASSIFY_CLASS_MODEL_H
