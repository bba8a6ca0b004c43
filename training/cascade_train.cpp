// cascade_train: trains a boosted cascade of HAAR or LBP features from a
// positive sample file and a list of background pictures, with the command
// line of the established training tool, so existing scripts run unchanged.
#include "command_line.h"
#include "quiet.h"
#include "trainer.h"

#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>

// The defaults below are set before any option is declared, so an option left off the command line
// keeps them. The other fields keep the defaults of TrainOptions and CascadeParams.
int main(int argc, char** argv) {
  runtime::silenceLibraryLogs();
  training::TrainOptions o;
  training::CascadeParams& p = o.cascade;
  p.numPos = 2000;
  p.numNeg = 1000;
  o.numStages = 20;
  // Only used to print a warning after parsing; it never reaches TrainOptions.
  bool baseFormatSave = false;
  training::CommandLine cli(
      "cascade_train",
      "cascade_train: trains a boosted cascade the detector loads (DIR/cascade.xml) from a\n"
      "positive sample file and a list of background pictures; run again on the same DIR\n"
      "to resume after its last finished stage.");
  // The trailing true makes -data required; without it the run ends with status 1 and "-data is
  // required".
  cli.text("data", "DIR", &o.dataDir, "training folder (params.xml, stage<k>.xml, cascade.xml)",
           true);
  cli.text("vec", "FILE", &o.vecPath, "positive samples (.vec)", true);
  cli.text("bg", "LIST", &o.bgPath, "list of background pictures, one a line", true);
  cli.whole("numPos", &p.numPos, "positives per stage", 1, 10000000);
  cli.whole("numNeg", &p.numNeg, "negatives per stage", 1, 10000000);
  cli.whole("numStages", &o.numStages, "stages to train", 1, 1000);
  cli.whole("w", &p.size.width, "sample width", 1, 10000);
  cli.whole("h", &p.size.height, "sample height", 1, 10000);
  // These custom parsers write straight into p through the captured reference. A false return
  // makes the command line refuse the value, as with -featureType SIFT.
  cli.custom("featureType", "TYPE", "HAAR or LBP", [&](const std::string& v) {
    return training::parseFeatureType(v, p.type);
  }, "HAAR");
  cli.custom("mode", "MODE", "HAAR features: BASIC, CORE or ALL", [&](const std::string& v) {
    return training::parseHaarMode(v, p.mode);
  }, "BASIC");
  // -stageType and -bt store nothing: they accept only their single value and refuse any other.
  cli.custom("stageType", "TYPE", "BOOST, the only kind", [](const std::string& v) {
    return v == "BOOST";
  }, "BOOST");
  cli.custom("bt", "TYPE", "GAB (Gentle AdaBoost), the only kind", [](const std::string& v) {
    return v == "GAB";
  }, "GAB");
  cli.decimal("minHitRate", &p.boost.minHitRate, "hit rate each stage keeps", 0.5, 1.);
  cli.decimal("maxFalseAlarmRate", &p.boost.maxFalseAlarmRate,
              "false-alarm rate each stage reaches", 1e-6, 1.);
  cli.decimal("weightTrimRate", &p.boost.weightTrimRate, "share of weight each round trains on",
              0.01, 1.);
  cli.whole("maxDepth", &p.boost.maxDepth, "depth of each weak tree", 1, 10);
  cli.whole("maxWeakCount", &p.boost.maxWeakCount, "most weak classifiers per stage", 1, 100000);
  // Both buffer sizes may be 0. A run with both at 0 still yields the same cascade, only computing
  // every value again at each search.
  cli.whole("precalcValBufSize", &o.valBufMB,
            "MB for the value table; what it leaves keeps background pictures decoded", 0,
            1 << 20);
  cli.whole("precalcIdxBufSize", &o.idxBufMB,
            "MB more for the same, as the table needs no index part", 0, 1 << 20);
  // The range starts at -1 so that the never-stop setting passes the check.
  cli.decimal("acceptanceRatioBreakValue", &o.acceptanceRatioBreakValue,
              "stop when the stages accept this share of background windows or less (-1: never)",
              -1., 1.);
  // Parsed by hand to keep the range 1 to 1024. A refused value such as 0 leaves o.numThreads at
  // its default.
  cli.custom("numThreads", "N", "threads (1 to 1024)", [&](const std::string& v) {
    long long n = 0;
    if (!training::parseWhole(v, n) || n < 1 || n > 1024)
      return false;
    o.numThreads = static_cast<int>(n);
    return true;
  }, "all cores");
  // Options of the established tool that change nothing here.
  cli.custom("maxCatCount", "N", "accepted for old scripts; set by -featureType",
             [](const std::string& v) {
               long long n = 0;
               return training::parseWhole(v, n) && n >= 0 && n <= 256;
             }, "");
  cli.custom("featSize", "N", "accepted for old scripts (1)", [](const std::string& v) {
    return v == "1";
  }, "");
  cli.flag("baseFormatSave", &baseFormatSave,
           "accepted for old scripts; the new format is written");

  // A value means stop now with that status, for example 1 on a bad argument; no value means go on
  // to training.
  if (const std::optional<int> status = cli.parseOrStatus(argc, argv))
    return *status;
  // Printed only after parsing succeeded, so a rejected command line never shows it.
  if (baseFormatSave)
    std::cerr << "cascade_train: -baseFormatSave ignored: the cascade is written in the "
                 "format the detector loads today"
              << std::endl;
  // isatty(2) tells runTraining whether standard error is a terminal, and its result becomes the
  // exit status.
  return training::runTraining(o, std::cout, std::cerr, isatty(2) != 0);
}
