// cascade_train: trains a boosted cascade of HAAR or LBP features from a
// positive sample file and a list of background pictures, with the command
// line of the established training tool, so existing scripts run unchanged.
#include "quiet.h"
#include "trainer.h"

#include <opencv2/core/utility.hpp>

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Option {
  std::string name, shape, help;
  std::function<bool(const std::string&)> read;
  bool required = false;
  bool seen = false;
};

bool wholeIn(const std::string& text, int lo, int hi, int& out) {
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi)
    return false;
  out = static_cast<int>(v);
  return true;
}

bool decimalIn(const std::string& text, double lo, double hi, double& out) {
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || v < lo || v > hi)
    return false;
  out = v;
  return true;
}

} // namespace

int main(int argc, char** argv) {
  runtime::silenceLibraryLogs();
  training::TrainOptions o;
  training::CascadeParams& p = o.cascade;
  p.numPos = 2000;
  p.numNeg = 1000;
  o.numStages = 20;
  std::string featureType = "HAAR", mode = "BASIC";
  std::vector<Option> options;
  auto text = [&](const char* name, std::string* target, const char* help, bool required) {
    options.push_back({name, "TEXT", help, [target](const std::string& v) {
                         *target = v;
                         return !v.empty();
                       }, required});
  };
  auto whole = [&](const char* name, int* target, int lo, int hi, const char* help) {
    options.push_back({name, "N", help, [=](const std::string& v) {
                         return wholeIn(v, lo, hi, *target);
                       }});
  };
  auto decimal = [&](const char* name, double* target, double lo, double hi, const char* help) {
    options.push_back({name, "X", help, [=](const std::string& v) {
                         return decimalIn(v, lo, hi, *target);
                       }});
  };
  std::string stageType = "BOOST", boostType = "GAB";
  int ignoredInt = 0;
  text("-data", &o.dataDir, "training folder (params.xml, stage<k>.xml, cascade.xml)", true);
  text("-vec", &o.vecPath, "positive samples (.vec)", true);
  text("-bg", &o.bgPath, "list of background pictures, one a line", true);
  whole("-numPos", &p.numPos, 1, 10000000, "positives per stage (2000)");
  whole("-numNeg", &p.numNeg, 1, 10000000, "negatives per stage (1000)");
  whole("-numStages", &o.numStages, 1, 1000, "stages to train (20)");
  whole("-w", &p.size.width, 1, 10000, "sample width (24)");
  whole("-h", &p.size.height, 1, 10000, "sample height (24)");
  text("-featureType", &featureType, "HAAR or LBP (HAAR)", false);
  text("-mode", &mode, "HAAR features: BASIC, CORE or ALL (BASIC)", false);
  text("-stageType", &stageType, "BOOST, the only kind (BOOST)", false);
  text("-bt", &boostType, "GAB (Gentle AdaBoost), the only kind (GAB)", false);
  decimal("-minHitRate", &p.boost.minHitRate, 0.5, 1., "hit rate each stage keeps (0.995)");
  decimal("-maxFalseAlarmRate", &p.boost.maxFalseAlarmRate, 1e-6, 1.,
          "false-alarm rate each stage reaches (0.5)");
  decimal("-weightTrimRate", &p.boost.weightTrimRate, 0.01, 1.,
          "share of weight each round trains on (0.95)");
  whole("-maxDepth", &p.boost.maxDepth, 1, 10, "depth of each weak tree (1)");
  whole("-maxWeakCount", &p.boost.maxWeakCount, 1, 100000,
        "most weak classifiers per stage (100)");
  whole("-precalcValBufSize", &o.valBufMB, 0, 1 << 20, "MB for the value table (1024)");
  whole("-precalcIdxBufSize", &o.idxBufMB, 0, 1 << 20,
        "MB more for the value table, which needs no index part (1024)");
  decimal("-acceptanceRatioBreakValue", &o.acceptanceRatioBreakValue, -1., 1.,
          "stop when the stages accept this share of background windows or less (-1: never)");
  whole("-numThreads", &o.numThreads, 1, 1024, "threads (all cores)");
  whole("-maxCatCount", &ignoredInt, 0, 256, "accepted for old scripts; set by -featureType");
  whole("-featSize", &ignoredInt, 1, 1, "accepted for old scripts (1)");
  bool baseFormatSave = false;
  options.push_back({"-baseFormatSave", "", "accepted for old scripts; the new format is written",
                     [&](const std::string&) { return baseFormatSave = true; }});

  auto usage = [&] {
    std::string u = "usage: cascade_train -data DIR -vec POS.vec -bg NEG.txt [options]\n"
                    "Trains a boosted cascade the detector loads (DIR/cascade.xml); run again "
                    "on the same DIR to resume.\n";
    for (const Option& opt : options)
      u += "  " + opt.name + (opt.shape.empty() ? "" : " " + opt.shape) +
           std::string(28 - std::min<size_t>(27, opt.name.size() + opt.shape.size() + 1), ' ') +
           opt.help + "\n";
    return u;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-help") {
      std::cout << usage();
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    Option* opt = nullptr;
    for (Option& candidate : options)
      if (candidate.name == arg)
        opt = &candidate;
    if (!opt) {
      std::cerr << "cascade_train: unknown option " << arg << " (see --help)" << std::endl;
      return 1;
    }
    std::string value;
    if (!opt->shape.empty()) {
      if (i + 1 >= argc) {
        std::cerr << "cascade_train: " << arg << " needs a value" << std::endl;
        return 1;
      }
      value = argv[++i];
    }
    if (!opt->read(value)) {
      std::cerr << "cascade_train: " << arg << " " << value << " is not a usable value ("
                << opt->help << ")" << std::endl;
      return 1;
    }
    opt->seen = true;
  }
  for (const Option& opt : options)
    if (opt.required && !opt.seen) {
      std::cerr << "cascade_train: " << opt.name << " is missing (see --help)" << std::endl;
      return 1;
    }
  if (!training::parseFeatureType(featureType, p.type)) {
    std::cerr << "cascade_train: -featureType " << featureType << " is neither HAAR nor LBP"
              << std::endl;
    return 1;
  }
  if (!training::parseHaarMode(mode, p.mode)) {
    std::cerr << "cascade_train: -mode " << mode << " is none of BASIC, CORE, ALL" << std::endl;
    return 1;
  }
  if (stageType != "BOOST" || boostType != "GAB") {
    std::cerr << "cascade_train: only -stageType BOOST with -bt GAB (Gentle AdaBoost) is "
                 "trained, not "
              << stageType << " " << boostType << std::endl;
    return 1;
  }
  if (baseFormatSave)
    std::cerr << "cascade_train: -baseFormatSave ignored: the cascade is written in the "
                 "format the detector loads today"
              << std::endl;
  return training::runTraining(o, std::cout, std::cerr, isatty(2) != 0);
}
