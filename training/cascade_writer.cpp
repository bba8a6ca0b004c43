/*
 * Writes and reads the XML files of a training folder: the training parameters, one file per
 * finished stage with its statistics and resume state, and the cascade in the layout the detector
 * loads. Writing builds the whole text in an ostringstream and hands it to
 * runtime::writeWholeFile. Reading goes through cv::FileStorage, and any cv::Exception becomes an
 * error message. headXml and stageXml are shared between writers, so the parameter, stage and
 * cascade files lay out their common parts the same way. Every real number goes through num, and
 * paramsDifference compares that same text, so a value read back matches the option that wrote it.
 */
#include "cascade_writer.h"

#include "cascade_check.h"
#include "whole_file.h"

#include <opencv2/core/persistence.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

namespace training {

namespace {

// Single-precision values with every digit the detector reads back.
std::string num(double v) {
  // %.9g keeps nine significant digits, enough for any float to read back exactly. Its longest
  // output for a double, such as -1.23456789e-308, fits the 32 bytes.
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

// A rectangle weight, always with a decimal point.
std::string weight(float v) {
  // For example, 1.0f prints as "1" and becomes "1.", and -3 becomes "-3.". Values like "0.5" or
  // "1e+20" are left as they are.
  std::string s = num(v);
  if (s.find_first_of(".e") == std::string::npos)
    s += ".";
  return s;
}

// The boost type is always GAB. maxCatCount follows the feature type, not the -maxCatCount option,
// and only HAAR gets a mode tag.
std::string stageParamsXml(const CascadeParams& p) {
  std::ostringstream o;
  o << "  <stageParams>\n"
    << "    <boostType>GAB</boostType>\n"
    << "    <minHitRate>" << num(p.boost.minHitRate) << "</minHitRate>\n"
    << "    <maxFalseAlarm>" << num(p.boost.maxFalseAlarmRate) << "</maxFalseAlarm>\n"
    << "    <weightTrimRate>" << num(p.boost.weightTrimRate) << "</weightTrimRate>\n"
    << "    <maxDepth>" << p.boost.maxDepth << "</maxDepth>\n"
    << "    <maxWeakCount>" << p.boost.maxWeakCount << "</maxWeakCount></stageParams>\n"
    << "  <featureParams>\n"
    << "    <maxCatCount>" << (p.type == FeatureType::Lbp ? 256 : 0) << "</maxCatCount>\n"
    << "    <featSize>1</featSize>\n";
  if (p.type == FeatureType::Haar)
    o << "    <mode>" << haarModeName(p.mode) << "</mode>\n";
  o << "  </featureParams>\n";
  return o.str();
}

std::string headXml(const CascadeParams& p) {
  std::ostringstream o;
  o << "  <stageType>BOOST</stageType>\n"
    << "  <featureType>" << featureTypeName(p.type) << "</featureType>\n"
    << "  <height>" << p.size.height << "</height>\n"
    << "  <width>" << p.size.width << "</width>\n"
    << stageParamsXml(p);
  return o.str();
}

// A stage's XML body; `featureId` maps a feature of the set to the number
// written.
template <class Map>
std::string stageXml(const Stage& stage, FeatureType type, const Map& featureId,
                     const std::string& indent) {
  // The count written is the stage's actual number of trees, not the -maxWeakCount limit.
  std::ostringstream o;
  o << indent << "<maxWeakCount>" << stage.trees.size() << "</maxWeakCount>\n"
    << indent << "<stageThreshold>" << num(stage.threshold) << "</stageThreshold>\n"
    << indent << "<weakClassifiers>\n";
  for (const WeakTree& tree : stage.trees) {
    o << indent << "  <_>\n" << indent << "    <internalNodes>\n" << indent << "      ";
    for (const TreeNode& n : tree.nodes) {
      // Each node is written as left, right and feature, then either the threshold for HAAR (4
      // numbers) or the 8 subset words for LBP (11 numbers). readStage reads nodes back with these
      // same widths.
      o << n.left << " " << n.right << " " << featureId(n.feature);
      if (type == FeatureType::Haar)
        o << " " << num(n.threshold);
      else
        for (int w : n.subset)
          o << " " << w;
      o << " ";
    }
    o << "</internalNodes>\n" << indent << "    <leafValues>\n" << indent << "      ";
    for (float v : tree.leaves)
      o << num(v) << " ";
    o << "</leafValues></_>\n";
  }
  o << indent << "</weakClassifiers>";
  return o.str();
}

// Reads a stage checked whole first (see detection/cascade_check.h): the
// trainer walks its trees to the leaves, so a child that points back would
// loop for ever and one out of range would read beyond the tree. False with
// `problem` saying what is wrong.
bool readStage(const cv::FileNode& node, const FeatureSet& set, Stage& stage,
               std::string& problem) {
  // The stage is checked whole before any of it is copied. Because of that check, the loop below
  // can index nodes[k + 3 + b] without bounds checks of its own.
  problem = detection::stageProblem(node, "", set.type == FeatureType::Lbp, set.count());
  if (!problem.empty())
    return false;
  stage.threshold = static_cast<float>(static_cast<double>(node["stageThreshold"]));
  const cv::FileNode weak = node["weakClassifiers"];
  const int width = set.type == FeatureType::Haar ? 4 : 11;
  // Cleared so that a Stage being reused keeps none of its earlier trees.
  stage.trees.clear();
  for (const cv::FileNode& w : weak) {
    std::vector<double> nodes, leaves;
    w["internalNodes"] >> nodes;
    w["leafValues"] >> leaves;
    WeakTree tree;
    // FileStorage gives every number as a double. Node indices and subset words were written as
    // integers, so the casts restore them exactly.
    for (size_t k = 0; k < nodes.size(); k += width) {
      TreeNode n;
      n.left = static_cast<int>(nodes[k]);
      n.right = static_cast<int>(nodes[k + 1]);
      n.feature = static_cast<int>(nodes[k + 2]);
      if (width == 4)
        n.threshold = static_cast<float>(nodes[k + 3]);
      else
        for (int b = 0; b < 8; ++b)
          n.subset[b] = static_cast<int>(nodes[k + 3 + b]);
      tree.nodes.push_back(n);
    }
    for (double v : leaves)
      tree.leaves.push_back(static_cast<float>(v));
    stage.trees.push_back(std::move(tree));
  }
  return true;
}

} // namespace

// numStages is not stored, so running again with a larger -numStages is not a parameter
// difference.
bool writeParamsFile(const std::string& path, const CascadeParams& p, std::string& error) {
  std::ostringstream o;
  o << "<?xml version=\"1.0\"?>\n<opencv_storage>\n<params>\n"
    << headXml(p) << "  <numPos>" << p.numPos << "</numPos>\n"
    << "  <numNeg>" << p.numNeg << "</numNeg>\n"
    << "</params>\n</opencv_storage>\n";
  return runtime::writeWholeFile(path, o.str(), error);
}

bool readParamsFile(const std::string& path, CascadeParams& p, std::string& error) {
  try {
    cv::FileStorage fs(path, cv::FileStorage::READ);
    // A file that will not open and a file without a params node both give the same message.
    const cv::FileNode n = fs.isOpened() ? fs["params"] : cv::FileNode();
    if (n.empty()) {
      error = "cannot read the training parameters in " + path;
      return false;
    }
    const cv::FileNode sp = n["stageParams"], fp = n["featureParams"];
    // The mode is read even for LBP but parsed only for HAAR, because LBP files carry no mode tag.
    std::string type = n["featureType"], mode = fp["mode"];
    if (!parseFeatureType(type, p.type)) {
      error = path + " names no feature type this trainer knows";
      return false;
    }
    if (p.type == FeatureType::Haar && !parseHaarMode(mode, p.mode)) {
      error = path + " names no HAAR mode this trainer knows";
      return false;
    }
    // A tag missing from the file reads as 0, and paramsDifference then reports it against the
    // requested value.
    p.size = cv::Size(static_cast<int>(n["width"]), static_cast<int>(n["height"]));
    p.numPos = static_cast<int>(n["numPos"]);
    p.numNeg = static_cast<int>(n["numNeg"]);
    p.boost.minHitRate = static_cast<double>(sp["minHitRate"]);
    p.boost.maxFalseAlarmRate = static_cast<double>(sp["maxFalseAlarm"]);
    p.boost.weightTrimRate = static_cast<double>(sp["weightTrimRate"]);
    p.boost.maxDepth = static_cast<int>(sp["maxDepth"]);
    p.boost.maxWeakCount = static_cast<int>(sp["maxWeakCount"]);
  } catch (const cv::Exception&) {
    error = "cannot read the training parameters in " + path + " (not a parameter file)";
    return false;
  }
  return true;
}

// s holds the stored parameters and a the requested ones. The first difference found, in this
// fixed order, comes back as text; "" means they all match. For example, stored numPos 100 and
// requested 120 give "-numPos 100, not 120".
std::string paramsDifference(const CascadeParams& s, const CascadeParams& a) {
  // Reals are compared through their printed text. A typed 0.99512345678 is stored as
  // "0.995123457" and reads back as a different double, yet both print the same, so they count as
  // equal.
  auto same = [](double x, double y) { return num(x) == num(y); };
  if (s.type != a.type)
    return "-featureType " + featureTypeName(s.type) + ", not " + featureTypeName(a.type);
  // The mode is compared only for HAAR, since an LBP parameter file has no mode.
  if (s.type == FeatureType::Haar && s.mode != a.mode)
    return "-mode " + haarModeName(s.mode) + ", not " + haarModeName(a.mode);
  if (s.size != a.size)
    return "-w " + std::to_string(s.size.width) + " -h " + std::to_string(s.size.height) +
           ", not -w " + std::to_string(a.size.width) + " -h " + std::to_string(a.size.height);
  if (s.numPos != a.numPos)
    return "-numPos " + std::to_string(s.numPos) + ", not " + std::to_string(a.numPos);
  if (s.numNeg != a.numNeg)
    return "-numNeg " + std::to_string(s.numNeg) + ", not " + std::to_string(a.numNeg);
  if (!same(s.boost.minHitRate, a.boost.minHitRate))
    return "-minHitRate " + num(s.boost.minHitRate) + ", not " + num(a.boost.minHitRate);
  if (!same(s.boost.maxFalseAlarmRate, a.boost.maxFalseAlarmRate))
    return "-maxFalseAlarmRate " + num(s.boost.maxFalseAlarmRate) + ", not " +
           num(a.boost.maxFalseAlarmRate);
  if (!same(s.boost.weightTrimRate, a.boost.weightTrimRate))
    return "-weightTrimRate " + num(s.boost.weightTrimRate) + ", not " +
           num(a.boost.weightTrimRate);
  if (s.boost.maxDepth != a.boost.maxDepth)
    return "-maxDepth " + std::to_string(s.boost.maxDepth) + ", not " +
           std::to_string(a.boost.maxDepth);
  if (s.boost.maxWeakCount != a.boost.maxWeakCount)
    return "-maxWeakCount " + std::to_string(s.boost.maxWeakCount) + ", not " +
           std::to_string(a.boost.maxWeakCount);
  return "";
}

bool writeStageFile(const std::string& path, const StageRecord& r, const FeatureSet& set,
                    std::string& error) {
  std::ostringstream o;
  o << "<?xml version=\"1.0\"?>\n<opencv_storage>\n<stage>\n"
    << stageXml(r.stage, set.type, [](int f) { return f; }, "  ") << "\n</stage>\n"
    << "<hitRate>" << num(r.hitRate) << "</hitRate>\n"
    << "<falseAlarmRate>" << num(r.falseAlarmRate) << "</falseAlarmRate>\n"
    << "<acceptanceRatio>" << num(r.acceptanceRatio) << "</acceptanceRatio>\n"
    << "<seconds>" << num(r.seconds) << "</seconds>\n<resume>";
  // The resume values are written space separated; they read back as a list of doubles and are
  // converted to r.resume's element type.
  for (long long v : r.resume)
    o << v << " ";
  o << "</resume>\n</opencv_storage>\n";
  return runtime::writeWholeFile(path, o.str(), error);
}

bool readStageFile(const std::string& path, const FeatureSet& set, StageRecord& r,
                   std::string& error) {
  try {
    cv::FileStorage fs(path, cv::FileStorage::READ);
    // This text is reported when the file will not open; otherwise readStage replaces it with the
    // problem it found.
    std::string problem = "it cannot be read";
    if (!fs.isOpened() || !readStage(fs["stage"], set, r.stage, problem)) {
      error = "the stage file " + path + " is damaged (" + problem +
              "); delete it to train that stage again";
      return false;
    }
    // A missing statistic reads as 0.
    r.hitRate = static_cast<double>(fs["hitRate"]);
    r.falseAlarmRate = static_cast<double>(fs["falseAlarmRate"]);
    r.acceptanceRatio = static_cast<double>(fs["acceptanceRatio"]);
    r.seconds = static_cast<double>(fs["seconds"]);
    std::vector<double> resume;
    fs["resume"] >> resume;
    r.resume.assign(resume.begin(), resume.end());
  } catch (const cv::Exception&) {
    error = "the stage file " + path + " is damaged; delete it to train that stage again";
    return false;
  }
  return true;
}

bool writeCascadeFile(const std::string& path, const CascadeModel& model, const FeatureSet& set,
                      const CascadeParams& params, std::string& error) {
  // Only the features used, numbered in ascending order of their index.
  std::map<int, int> used;
  // The map collects each feature used by any node, once each, with keys kept in ascending order.
  for (const Stage& s : model.stages)
    for (const WeakTree& t : s.trees)
      for (const TreeNode& n : t.nodes)
        used[n.feature] = 0;
  // For example, if features 42, 7 and 3 are used, they become 3→0, 7→1 and 42→2. The features
  // section below follows the same order, so its k-th entry is feature k.
  int next = 0;
  for (auto& [feature, id] : used)
    id = next++;
  // at() always finds f here, because every node's feature was collected above.
  auto featureId = [&](int f) { return used.at(f); };

  std::ostringstream o;
  o << "<?xml version=\"1.0\"?>\n<opencv_storage>\n<cascade>\n"
    << headXml(params) << "  <stageNum>" << model.stages.size() << "</stageNum>\n"
    << "  <stages>\n";
  for (size_t k = 0; k < model.stages.size(); ++k)
    o << "    <!-- stage " << k << " -->\n    <_>\n"
      << stageXml(model.stages[k], set.type, featureId, "      ") << "</_>\n";
  o << "  </stages>\n  <features>\n";
  for (const auto& entry : used) {
    if (set.type == FeatureType::Haar) {
      // A HAAR feature is written as its rectangles with their weights, then its tilted flag.
      const HaarFeature& f = set.haar[static_cast<size_t>(entry.first)];
      o << "    <_>\n      <rects>\n";
      for (int k = 0; k < f.count; ++k) {
        const cv::Rect& r = f.rects[k];
        o << "        <_>" << r.x << " " << r.y << " " << r.width << " " << r.height << " "
          << weight(f.weights[k]) << "</_>\n";
      }
      o << "      </rects>\n      <tilted>" << (f.tilted ? 1 : 0) << "</tilted></_>\n";
    } else {
      // An LBP feature is written as its block rectangle alone.
      const cv::Rect& r = set.lbp[static_cast<size_t>(entry.first)].block;
      o << "    <_>\n      <rect>" << r.x << " " << r.y << " " << r.width << " " << r.height
        << "</rect></_>\n";
    }
  }
  o << "  </features>\n</cascade>\n</opencv_storage>\n";
  return runtime::writeWholeFile(path, o.str(), error);
}

} // namespace training
