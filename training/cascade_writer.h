// The files of a training folder: params.xml (what it is trained with),
// stage<k>.xml (one finished stage, with the negative reader's place after
// it, so that a run can resume), and cascade.xml in the format the detector
// loads, holding only the features the stages use, renumbered.
// Every file is written through runtime::writeWholeFile (beside its name,
// synced and renamed into place), so a file under its own name is always
// complete.
#ifndef QUILLMOR_TRAINING_CASCADE_WRITER_H
#define QUILLMOR_TRAINING_CASCADE_WRITER_H

#include "boost.h"
#include "cascade_model.h"

#include <string>
#include <vector>

namespace training {

// The parameters a training folder is bound to.
struct CascadeParams {
  FeatureType type = FeatureType::Haar;
  HaarMode mode = HaarMode::Basic;
  cv::Size size{24, 24};
  int numPos = 2000;
  int numNeg = 1000;
  BoostParams boost;
};

bool writeParamsFile(const std::string& path, const CascadeParams& params, std::string& error);
bool readParamsFile(const std::string& path, CascadeParams& params, std::string& error);

// "" when `stored` and `asked` train the same cascade; otherwise one phrase
// naming the first parameter that differs, e.g. "-numPos 900, not 1000".
std::string paramsDifference(const CascadeParams& stored, const CascadeParams& asked);

// A finished stage with the numbers the run printed for it and `resume`,
// the trainer's state after it (opaque here).
struct StageRecord {
  Stage stage;
  double hitRate = 0., falseAlarmRate = 0., acceptanceRatio = 0., seconds = 0.;
  std::vector<long long> resume;
};

bool writeStageFile(const std::string& path, const StageRecord& record, const FeatureSet& set,
                    std::string& error);
// Reads a stage file and checks it against `set` as the detector's files are
// checked (detection/cascade_check.h): every child after its node, leaf and
// feature indices inside, thresholds and leaf values finite. False with a
// line in `error` naming the file and what is wrong when it is missing or
// damaged.
bool readStageFile(const std::string& path, const FeatureSet& set, StageRecord& record,
                   std::string& error);

// Writes the cascade the detector loads.
bool writeCascadeFile(const std::string& path, const CascadeModel& model, const FeatureSet& set,
                      const CascadeParams& params, std::string& error);

} // namespace training

#endif // QUILLMOR_TRAINING_CASCADE_WRITER_H
