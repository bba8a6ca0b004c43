/*
 * Turns labelled feature rows into a cv::ml classifier and back. train brings each feature to mean
 * 0 and spread 1 using the examples' own mean and spread, builds the classifier through makeModel
 * and fits it. predict applies the same stored mean and spread to one row before asking the
 * classifier, so both must come from the same training. crossValidate calls train once per fold
 * and predict on that fold's held-out boxes. save writes classes, settings, kind, mean, spread and
 * classifier as one YAML text; load reads it back, checking the kind key, the format and every
 * shape, and refuses anything that does not fit.
 */
#include "class_model.h"

#include "input_file.h"
#include "whole_file.h"

#include <opencv2/core/persistence.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace classify {
namespace {

// The first key of a model file: what it is, so that a cascade or another
// program's model is refused by name rather than misread.
const char* const kFileKind = "quillmor_track_classifier";
// Stored as the value of the kFileKind key; load refuses any other number before reading further.
constexpr int kFileFormat = 1;
// A model file is small (a forest of a few thousand examples is a few MB).
constexpr std::size_t kMaxModelBytes = 256u << 20;

// Builds an untrained classifier of `kind` for rows of `features` values. perClass, when given,
// sets the support vector machine's class weights; the other kinds ignore it. An unknown kind
// gives a null pointer.
cv::Ptr<cv::ml::StatModel> makeModel(ModelKind kind, int features, int classes,
                                     const std::vector<int>& perClass = {}) {
  switch (kind) {
  case ModelKind::Svm: {
    cv::Ptr<cv::ml::SVM> svm = cv::ml::SVM::create();
    // Each class weighs as much as the others however many examples it
    // has: people crowd the footways, but a lorry matters as much.
    if (!perClass.empty()) {
      cv::Mat weights(classes, 1, CV_64F);
      double all = 0;
      for (const int n : perClass)
        all += n;
      // The weight is all / (classes x count), so every class carries the same total: counts 60,
      // 30 and 10 give weights of about 0.56, 1.11 and 3.33, and each times its count is 33.3. A
      // class with no examples gets 1.
      for (int c = 0; c < classes; ++c)
        weights.at<double>(c) = perClass[static_cast<std::size_t>(c)] > 0
                                    ? all / (classes * perClass[static_cast<std::size_t>(c)])
                                    : 1.0;
      svm->setClassWeights(weights);
    }
    svm->setType(cv::ml::SVM::C_SVC);
    svm->setKernel(cv::ml::SVM::RBF);
    // Every feature is brought to unit spread, so 1 / features is the
    // kernel's natural width; a large C because the labels are few but sure.
    svm->setGamma(1.0 / features);
    svm->setC(10);
    svm->setTermCriteria({cv::TermCriteria::MAX_ITER + cv::TermCriteria::EPS, 2000, 1e-4});
    return svm;
  }
  case ModelKind::Mlp: {
    cv::Ptr<cv::ml::ANN_MLP> mlp = cv::ml::ANN_MLP::create();
    // One hidden layer of 32 units and one output per class, trained against the -1/+1 targets
    // that train builds, which matches the symmetric sigmoid's range of -1 to 1.
    mlp->setLayerSizes(std::vector<int>{features, 32, classes});
    mlp->setActivationFunction(cv::ml::ANN_MLP::SIGMOID_SYM, 1, 1);
    mlp->setTrainMethod(cv::ml::ANN_MLP::RPROP);
    mlp->setTermCriteria({cv::TermCriteria::MAX_ITER + cv::TermCriteria::EPS, 100, 1e-5});
    return mlp;
  }
  case ModelKind::Trees: {
    cv::Ptr<cv::ml::RTrees> trees = cv::ml::RTrees::create();
    trees->setMaxDepth(16);
    trees->setMinSampleCount(2);
    trees->setCalculateVarImportance(false);
    // Fifty trees, stopping on that count alone.
    trees->setTermCriteria({cv::TermCriteria::MAX_ITER, 50, 0});
    return trees;
  }
  }
  return {};
}

} // namespace

const char* kindName(ModelKind kind) {
  switch (kind) {
  case ModelKind::Svm:
    return "svm";
  case ModelKind::Mlp:
    return "mlp";
  case ModelKind::Trees:
    return "trees";
  }
  return "";
}

// Compares the name against the three kinds' names; an unknown name gives none.
std::optional<ModelKind> kindFromName(const std::string& name) {
  for (const ModelKind kind : {ModelKind::Svm, ModelKind::Mlp, ModelKind::Trees})
    if (name == kindName(kind))
      return kind;
  return std::nullopt;
}

ClassModel ClassModel::train(const Examples& examples, const FeatureSettings& settings, ModelKind kind) {
  ClassModel m;
  m.classes_ = examples.classes;
  m.settings_ = settings;
  m.kind_ = kind;
  // Column means and population spreads over all rows. Each row is then centred and divided by its
  // column's spread, so every feature enters the classifier with mean 0 and spread 1.
  cv::reduce(examples.rows, m.mean_, 0, cv::REDUCE_AVG, CV_32F);
  cv::Mat centred = examples.rows - cv::repeat(m.mean_, examples.rows.rows, 1);
  cv::Mat squares;
  cv::reduce(centred.mul(centred), squares, 0, cv::REDUCE_AVG, CV_32F);
  cv::sqrt(squares, m.spread_);
  // A feature that never changes is left as it is rather than blown up.
  for (float& s : cv::Mat_<float>(m.spread_))
    s = s > 1e-4f ? s : 1.0f;
  cv::Mat scaled;
  cv::divide(centred, cv::repeat(m.spread_, examples.rows.rows, 1), scaled);

  const int classes = static_cast<int>(examples.classes.size());
  // Labels must lie in 0..classes-1, since they index perClass and, for the network, the target
  // columns.
  std::vector<int> perClass(static_cast<std::size_t>(classes), 0);
  for (const int l : examples.labels)
    ++perClass[static_cast<std::size_t>(l)];
  m.model_ = makeModel(kind, examples.rows.cols, classes, perClass);
  if (kind == ModelKind::Mlp) {
    // One-hot targets in -1/+1: class 2 of 4 gives -1, -1, 1, -1.
    cv::Mat targets(scaled.rows, classes, CV_32F, cv::Scalar(-1));
    for (int i = 0; i < scaled.rows; ++i)
      targets.at<float>(i, examples.labels[static_cast<std::size_t>(i)]) = 1;
    m.model_->train(cv::ml::TrainData::create(scaled, cv::ml::ROW_SAMPLE, targets));
  } else {
    // The support vector machine and the forest take the label itself, as an N x 1 integer column
    // copied from the vector.
    m.model_->train(cv::ml::TrainData::create(scaled, cv::ml::ROW_SAMPLE, cv::Mat(examples.labels, true)));
  }
  return m;
}

CrossValidation ClassModel::crossValidate(const Examples& examples, const FeatureSettings& settings,
                                          ModelKind kind, int folds) {
  const int classes = static_cast<int>(examples.classes.size());
  // Each class's labelled boxes shuffled and dealt out round the folds in
  // turn; a box's shifted copies go with it, and only the box itself is
  // predicted.
  const auto groupOf = [&](std::size_t i) {
    return examples.groups.empty() ? static_cast<int>(i) : examples.groups[i];
  };
  std::vector<int> fold(examples.labels.size());
  std::vector<char> original(examples.labels.size(), 0);
  // A fixed seed, so the folds and the reported figures repeat from run to run.
  std::mt19937 shuffle(20261214);
  for (int c = 0; c < classes; ++c) {
    std::vector<int> members;  // the first row of each box of the class
    // A row starts a box when its group differs from the row before it. The rows of one box must
    // therefore be consecutive, which is how readExamples writes them.
    for (std::size_t i = 0; i < examples.labels.size(); ++i)
      if (examples.labels[i] == c && (i == 0 || groupOf(i) != groupOf(i - 1)))
        members.push_back(static_cast<int>(i));
    std::shuffle(members.begin(), members.end(), shuffle);
    // Boxes are dealt round the folds in turn: 7 boxes over 3 folds put 3, 2 and 2 in the folds.
    // The rows that follow a box with the same group go into its fold too.
    for (std::size_t k = 0; k < members.size(); ++k) {
      const std::size_t first = static_cast<std::size_t>(members[k]);
      original[first] = 1;
      for (std::size_t i = first; i < fold.size() && groupOf(i) == groupOf(first); ++i)
        fold[i] = static_cast<int>(k % static_cast<std::size_t>(folds));
    }
  }
  CrossValidation cv;
  cv.confusion.assign(static_cast<std::size_t>(classes), std::vector<int>(static_cast<std::size_t>(classes), 0));
  int right = 0, total = 0;
  // Each fold trains on every row outside it, shifted copies included, and predicts only the
  // original rows inside it.
  for (int k = 0; k < folds; ++k) {
    Examples part{examples.classes, {}, {}, {}};
    std::vector<int> held;
    for (std::size_t i = 0; i < fold.size(); ++i)
      if (fold[i] == k) {
        if (original[i])
          held.push_back(static_cast<int>(i));
      } else {
        part.rows.push_back(examples.rows.row(static_cast<int>(i)));
        part.labels.push_back(examples.labels[i]);
      }
    // A fold with nothing to predict, or with nothing left to train on, is skipped and adds
    // nothing to the total.
    if (held.empty() || part.rows.empty())
      continue;
    // A fold without two classes cannot train; what it holds is then not
    // predicted, and counts as wrong.
    const bool trainable = std::any_of(part.labels.begin(), part.labels.end(),
                                       [&](int l) { return l != part.labels.front(); });
    const std::optional<ClassModel> model =
        trainable ? std::optional<ClassModel>(train(part, settings, kind)) : std::nullopt;
    for (const int i : held) {
      const int truth = examples.labels[static_cast<std::size_t>(i)];
      double sure = 0;
      // A guess of -1 leaves the confusion matrix untouched but still counts in the total.
      const int guess = model ? model->predict(examples.rows.row(i), sure) : -1;
      if (guess >= 0)
        ++cv.confusion[static_cast<std::size_t>(truth)][static_cast<std::size_t>(guess)];
      right += guess == truth;
      ++total;
    }
  }
  // Share of the predicted boxes that were right; 0 when no fold could be predicted.
  cv.accuracy = total ? static_cast<double>(right) / total : 0;
  return cv;
}

// Same centring and scaling as train, using the stored mean and spread; the result is CV_32F
// whatever the row's depth.
void ClassModel::scale(const cv::Mat& row, cv::Mat& out) const {
  cv::subtract(row, mean_, out, cv::noArray(), CV_32F);
  cv::divide(out, spread_, out);
}

int ClassModel::predict(const cv::Mat& row, double& sure) const {
  scale(row, scaled_);
  const int classes = static_cast<int>(classes_.size());
  sure = 1;
  switch (kind_) {
  case ModelKind::Svm:
    // The support vector machine returns the class index as a float, so it is rounded and kept
    // within the classes.
    return std::clamp(static_cast<int>(std::lround(model_->predict(scaled_))), 0, classes - 1);
  case ModelKind::Mlp: {
    model_->predict(scaled_, output_);
    int best = 0;
    double sum = 0;
    for (int c = 0; c < classes; ++c) {
      // Negative outputs count as zero: outputs 0.8, 0.2 and -0.5 sum to 1.0, giving sure 0.8.
      // When no output is positive, sure is 0, but best is still the largest raw output.
      const double o = std::max(0.0f, output_.at<float>(0, c));
      sum += o;
      if (output_.at<float>(0, c) > output_.at<float>(0, best))
        best = c;
    }
    sure = sum > 0 ? std::max(0.0f, output_.at<float>(0, best)) / sum : 0;
    return best;
  }
  case ModelKind::Trees: {
    // The votes' first row holds the class indexes, the second the trees
    // that chose each.
    static_cast<cv::ml::RTrees&>(*model_).getVotes(scaled_, output_, 0);
    int best = -1, bestVotes = -1, all = 0;
    for (int j = 0; j < output_.cols; ++j) {
      const int votes = output_.at<int>(1, j);
      all += votes;
      // Ties keep the class met first. When 35 of 50 trees chose it, sure is 0.7.
      if (votes > bestVotes)
        bestVotes = votes, best = output_.at<int>(0, j);
    }
    sure = all > 0 ? static_cast<double>(bestVotes) / all : 0;
    return std::clamp(best, 0, classes - 1);
  }
  }
  return 0;
}

bool ClassModel::save(const std::string& path, std::string& error) const {
  // The YAML is built in memory (the ".yml" name picks the format) and handed to writeWholeFile in
  // one call.
  cv::FileStorage fs(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  // The kind key comes first, with the format number as its value; load checks both before
  // anything else.
  fs << kFileKind << kFileFormat;
  fs << "classes" << "[";
  for (const std::string& c : classes_)
    fs << c;
  fs << "]";
  fs << "features";
  write(fs, settings_);
  fs << "classifier_kind" << kindName(kind_);
  fs << "feature_mean" << mean_ << "feature_spread" << spread_;
  fs << "classifier" << "{";
  model_->write(fs);
  fs << "}";
  return runtime::writeWholeFile(path, fs.releaseAndGetString(), error);
}

std::optional<ClassModel> ClassModel::load(const std::string& path, std::string& error) {
  std::string text;
  // Read with the kMaxModelBytes limit; when that fails, error keeps what readRegularFile wrote.
  if (!runtime::readRegularFile(path, kMaxModelBytes, text, error))
    return std::nullopt;
  // Puts the quoted path in front of the reason, so each refusal is one line naming the file.
  const auto refuse = [&](const std::string& why) {
    error = "\"" + path + "\" " + why;
    return std::nullopt;
  };
  try {
    cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    if (!fs.isOpened() || !fs[kFileKind].isInt())
      return refuse("is not a track classifier model (train one with track_classifier_train)");
    if (static_cast<int>(fs[kFileKind]) != kFileFormat)
      return refuse("is a track classifier model of a format this program does not read");
    ClassModel m;
    for (const cv::FileNode& c : fs["classes"])
      m.classes_.push_back(c.isString() ? c.string() : std::string());
    std::string kind;
    fs["classifier_kind"] >> kind;
    const auto k = kindFromName(kind);
    fs["feature_mean"] >> m.mean_;
    fs["feature_spread"] >> m.spread_;
    // Needs at least two classes, a known kind, readable settings, and mean and spread as single
    // CV_32F rows of equal size.
    if (m.classes_.size() < 2 || !k || !read(fs["features"], m.settings_) || m.mean_.type() != CV_32F ||
        m.mean_.rows != 1 || m.spread_.size() != m.mean_.size() || m.spread_.type() != CV_32F)
      return refuse("is a damaged track classifier model");
    m.kind_ = *k;
    // The row length the stored settings make, worked out without a calibration; a mean of any
    // other length means the rows and the model disagree.
    const int expected = BoxFeatures(m.settings_, nullptr).length();
    if (m.mean_.cols != expected)
      return refuse("is a damaged track classifier model (its features do not match its settings)");
    m.model_ = makeModel(m.kind_, expected, static_cast<int>(m.classes_.size()));
    m.model_->read(fs["classifier"]);
    // A classifier that is not trained after reading, or that expects another row length, is
    // refused.
    if (!m.model_->isTrained() || m.model_->getVarCount() != expected)
      return refuse("is a damaged track classifier model (no trained classifier in it)");
    return m;
  } catch (const cv::Exception& e) {
    return refuse("cannot be read as a track classifier model: " + e.err);
  }
}

} // namespace classify
