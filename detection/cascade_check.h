// A cascade file checked before the library searches with it. The library's
// loader trusts the trees it reads: a node whose child points back to itself
// or an earlier node makes the search loop for ever, a child, leaf or feature
// index beyond its list makes it read outside its tables (and crash), and a
// threshold that is not a finite number makes every decision meaningless.
// These checks walk every tree of every stage, in both layouts the library
// loads (the current one, stageType/featureType/stages/features, and the old
// one, size/stages/trees), so that such a file is refused with a line saying
// what is wrong before any picture is searched.
#ifndef QUILLMOR_DETECTION_CASCADE_CHECK_H
#define QUILLMOR_DETECTION_CASCADE_CHECK_H

#include <opencv2/core/persistence.hpp>

#include <string>

namespace detection {

// What is wrong with the cascade at the top of a file (the file's first
// node): "" when it is sound, and also when it is in neither layout (the
// loader then refuses it itself). Otherwise a phrase such as
// "stage 0, weak classifier 1, node 1: its left child points back to node 1".
std::string cascadeProblem(const cv::FileNode& cascade);

// What is wrong with one stage in the current layout (stageThreshold,
// maxWeakCount when given, weakClassifiers with their internalNodes and
// leafValues): "" when sound. `categorical` is set for LBP stages, whose
// nodes carry 8 words of category bits instead of a threshold; every node's
// feature must be below `featureCount`. `name` ("stage 3") heads the
// phrase; "" for a stage on its own, as in the trainer's stage files,
// which hold their stage in this layout and are checked with this too.
std::string stageProblem(const cv::FileNode& stage, const std::string& name, bool categorical,
                         long long featureCount);

} // namespace detection

#endif // QUILLMOR_DETECTION_CASCADE_CHECK_H
