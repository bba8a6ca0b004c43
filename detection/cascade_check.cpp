/*
 * Checks a cascade classifier read by OpenCV as a tree of cv::FileNode and returns a phrase naming
 * the first problem found, or an empty string when none is found. cascadeProblem picks the layout:
 * the current one (stageType BOOST with HAAR or LBP features) goes to currentProblem, which checks
 * the window, featureParams and each feature, then each stage through stageProblem and
 * treeProblem. The old layout, with size and stages, goes to oldProblem. Every check returns at
 * its first problem, and each level puts its own location in front of the phrase, as in "stage 2,
 * weak classifier 0, node 1: ...".
 */
#include "cascade_check.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

namespace detection {

namespace {

// Whole finite values below 1e15 print as integers, so 3.0 gives "3"; anything else uses %.9g, so
// 0.5 gives "0.5". The 1e15 bound keeps the cast within long long's range.
std::string text(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
    return std::to_string(static_cast<long long>(v));
  char out[32];
  std::snprintf(out, sizeof out, "%.9g", v);
  return out;
}

std::string text(long long v) { return std::to_string(v); }

// One number; false when the node holds none (missing, a word, a list).
bool number(const cv::FileNode& node, double& value) {
  // Strings, sequences, maps and empty nodes all fail this test, so a word is never converted into
  // a number.
  if (!node.isInt() && !node.isReal())
    return false;
  value = static_cast<double>(node);
  return true;
}

// The numbers of a list such as "0 -1 7 0.5", or of a single number; false
// when the node is missing or anything in it is no number (the library
// would read a word as the largest number there is).
bool numbers(const cv::FileNode& node, std::vector<double>& out) {
  // The list is cleared first; on failure it may still hold the numbers read before the bad
  // element.
  out.clear();
  double v = 0.;
  // A single scalar counts as a one-element list, so "7" gives {7}.
  if (number(node, v)) {
    out.push_back(v);
    return true;
  }
  if (!node.isSeq())
    return false;
  out.reserve(node.size());
  for (const cv::FileNode& element : node) {
    if (!number(element, v))
      return false;
    out.push_back(v);
  }
  return true;
}

// A whole number that fits the library's int.
bool isWhole(double v) {
  // The int bounds keep the later static_cast<int> in range; NaN and infinity fail isfinite.
  return std::isfinite(v) && v == std::floor(v) && v >= INT_MIN && v <= INT_MAX;
}

// The library keeps thresholds and leaf values in single precision, where
// a finite double beyond FLT_MAX becomes infinite.
bool isFiniteFloat(double v) { return std::isfinite(v) && std::fabs(v) <= FLT_MAX; }

std::string word(const cv::FileNode& node) { return node.isString() ? node.string() : ""; }

// The window's size from two numbers; false unless both are whole and above 0.
bool windowSize(double width, double height, cv::Size& size) {
  // For example, 24 and 24 give Size(24, 24), while 0 or 24.5 fails.
  if (!isWhole(width) || !isWhole(height) || width < 1 || height < 1)
    return false;
  size = cv::Size(static_cast<int>(width), static_cast<int>(height));
  return true;
}

// A HAAR feature's rectangles: 2 or 3 of "x y w h weight", each inside the
// window (a tilted one has its top corner at x, y and runs w pixels
// down-right and h down-left).
std::string haarProblem(const cv::FileNode& rects, const cv::FileNode& tiltedNode, cv::Size win) {
  double tiltedValue = 0.;
  // A missing flag means upright. A present flag must be a whole number, and any nonzero whole
  // value counts as tilted.
  if (!tiltedNode.empty() && (!number(tiltedNode, tiltedValue) || !isWhole(tiltedValue)))
    return "its tilted flag is not 0 or 1";
  const bool tilted = tiltedValue != 0.;
  // A node that is not a sequence is reported as having 0 rectangles.
  if (!rects.isSeq() || rects.size() < 2 || rects.size() > 3)
    return "it has " + text(static_cast<long long>(rects.isSeq() ? rects.size() : 0)) +
           " rectangles, not 2 or 3";
  int k = 0;
  std::vector<double> r;
  for (const cv::FileNode& rect : rects) {
    // Rectangles are numbered from 0 in the phrase.
    const std::string at = "its rectangle " + text(static_cast<long long>(k++)) + " ";
    if (!numbers(rect, r) || r.size() != 5)
      return at + "is not the five numbers x y w h weight";
    for (int i = 0; i < 4; ++i)
      if (!isWhole(r[static_cast<size_t>(i)]))
        return at + "has a position or size that is no whole number";
    if (!isFiniteFloat(r[4]))
      return at + "has a weight that is not a finite number";
    // Once isWhole has passed, these casts are exact. The sums are taken in long long, so a sum
    // such as x + w of two int-range values cannot overflow.
    const long long x = static_cast<long long>(r[0]), y = static_cast<long long>(r[1]);
    const long long w = static_cast<long long>(r[2]), h = static_cast<long long>(r[3]);
    // Example of a tilted rectangle in a 24x24 window: x=5, y=0, w=3, h=2 gives x-h=3, x+w=8 and
    // y+w+h=5, so it lies inside; with h=6, x-h=-1 and the check fails.
    const bool inside = tilted ? w >= 1 && h >= 1 && x - h >= 0 && y >= 0 && x + w <= win.width &&
                                     y + w + h <= win.height
                               : w >= 1 && h >= 1 && x >= 0 && y >= 0 && x + w <= win.width &&
                                     y + h <= win.height;
    if (!inside)
      return at + "(" + text(x) + " " + text(y) + " " + text(w) + " " + text(h) +
             (tilted ? ", tilted" : "") + ") does not lie inside the " + text(static_cast<long long>(win.width)) +
             "x" + text(static_cast<long long>(win.height)) + " window";
  }
  return "";
}

// An LBP feature: a 3x3 grid of blocks, `rect` its corner and one block's
// size, the whole grid inside the window.
std::string lbpProblem(const cv::FileNode& rectNode, cv::Size win) {
  std::vector<double> r;
  if (!numbers(rectNode, r) || r.size() != 4)
    return "its rect is not the four numbers x y w h";
  for (double v : r)
    if (!isWhole(v))
      return "its rect has a position or size that is no whole number";
  const long long x = static_cast<long long>(r[0]), y = static_cast<long long>(r[1]);
  const long long w = static_cast<long long>(r[2]), h = static_cast<long long>(r[3]);
  // The grid spans 3w by 3h pixels. In a 24x24 window, w=8 at x=0 ends at 24 and fits, while the
  // same w at x=1 ends at 25 and fails.
  if (w < 1 || h < 1 || x < 0 || y < 0 || x + 3 * w > win.width || y + 3 * h > win.height)
    return "its 3x3 grid of " + text(w) + "x" + text(h) + " blocks at " + text(x) + ", " +
           text(y) + " does not lie inside the " + text(static_cast<long long>(win.width)) + "x" +
           text(static_cast<long long>(win.height)) + " window";
  return "";
}

// A child of node `node` of a tree with `nodes` nodes and `leaves` leaves:
// > 0 names a later node, <= 0 names leaf -child.
std::string childProblem(double child, const char* side, size_t node, size_t nodes,
                         size_t leaves) {
  // Example for node 2 of a tree with 4 nodes and 3 leaves: child 3 is accepted, 2 points back, 4
  // is beyond the nodes, -2 is leaf 2, and -3 is beyond the leaves.
  const std::string its = std::string("its ") + side + " child ";
  if (!isWhole(child))
    return its + text(child) + " is no whole number";
  // Only values above 0 name nodes, so 0 names leaf 0. Requiring a node child to have a larger
  // index than its parent means no path can loop.
  if (child > 0) {
    if (child <= static_cast<double>(node))
      return its + "points back to node " + text(child) +
             " (a child must come later in the tree, or the search never ends)";
    if (child >= static_cast<double>(nodes))
      return its + "is node " + text(child) + ", beyond the tree's " +
             text(static_cast<long long>(nodes)) + " node(s)";
  } else if (-child >= static_cast<double>(leaves)) {
    return its + "is leaf " + text(-child) + ", beyond the tree's " +
           text(static_cast<long long>(leaves)) + " leaves";
  }
  return "";
}

// One weak classifier of the current layout: internalNodes of `left right
// feature threshold` (HAAR) or `left right feature w0 ... w7` (LBP), and
// one leaf value more than there are nodes.
// `at` names the tree in the phrase.
std::string treeProblem(const cv::FileNode& weak, bool categorical, long long featureCount,
                        const std::string& at) {
  // An LBP node holds left, right and feature plus eight category words, which makes 11 numbers; a
  // HAAR node holds left, right, feature and threshold, which makes 4.
  const size_t width = categorical ? 11 : 4;
  std::vector<double> nodes, leaves;
  if (!numbers(weak["internalNodes"], nodes))
    return at + ": internalNodes is missing or holds something that is no number";
  // For example, 8 HAAR numbers make 2 nodes, while 10 fails.
  if (nodes.empty() || nodes.size() % width != 0)
    return at + ": internalNodes holds " + text(static_cast<long long>(nodes.size())) +
           " numbers, not a whole number of " + text(static_cast<long long>(width)) +
           "-number nodes";
  const size_t count = nodes.size() / width;
  if (!numbers(weak["leafValues"], leaves))
    return at + ": leafValues is missing or holds something that is no number";
  // A binary tree with count inner nodes has count + 1 leaves.
  if (leaves.size() != count + 1)
    return at + ": leafValues holds " + text(static_cast<long long>(leaves.size())) +
           " values, not one more than its " + text(static_cast<long long>(count)) + " node(s)";
  for (size_t k = 0; k < count; ++k) {
    // n points at node k's numbers inside the flat list.
    const double* n = &nodes[k * width];
    const std::string atNode = at + ", node " + text(static_cast<long long>(k)) + ": ";
    for (int side = 0; side < 2; ++side) {
      const std::string p = childProblem(n[side], side == 0 ? "left" : "right", k, count,
                                         leaves.size());
      if (!p.empty())
        return atNode + p;
    }
    // The feature index must fall within the features list, whose length currentProblem counted.
    if (!isWhole(n[2]) || n[2] < 0 || n[2] >= static_cast<double>(featureCount))
      return atNode + "its feature " + text(n[2]) + " is not one of the " + text(featureCount) +
             " features listed";
    if (categorical) {
      // isWhole bounds each category word to int's range.
      for (size_t b = 3; b < width; ++b)
        if (!isWhole(n[b]))
          return atNode + "its category bits are not whole 32-bit numbers";
    } else if (!isFiniteFloat(n[3])) {
      return atNode + "its threshold is not a finite number";
    }
  }
  // Leaf values are checked only after every node has passed, so a node problem is always reported
  // first.
  for (size_t k = 0; k < leaves.size(); ++k)
    if (!isFiniteFloat(leaves[k]))
      return at + ": leaf value " + text(static_cast<long long>(k)) + " is not a finite number";
  return "";
}

// The current layout: stageType BOOST, featureType HAAR or LBP.
std::string currentProblem(const cv::FileNode& root, bool lbp) {
  double width = 0., height = 0.;
  cv::Size win;
  if (!number(root["width"], width) || !number(root["height"], height) ||
      !windowSize(width, height, win))
    return "its window size (width, height) is missing or not positive whole numbers";
  const cv::FileNode params = root["featureParams"];
  if (!params.isMap())
    return "featureParams is missing";
  double categories = 0.;
  const cv::FileNode catNode = params["maxCatCount"];
  // A missing maxCatCount leaves categories at 0. That passes for HAAR but fails for LBP.
  if (!catNode.empty() && !number(catNode, categories))
    return "featureParams gives a maxCatCount that is no number";
  if (categories != (lbp ? 256. : 0.))
    return "featureParams gives maxCatCount " + text(categories) + ", but " +
           (lbp ? "LBP cascades need 256" : "HAAR cascades need 0");

  const cv::FileNode features = root["features"];
  if (!features.isSeq() || features.size() == 0)
    return "the features list is missing or empty";
  // After the loop, f equals the number of features, and it is passed to every stage as
  // featureCount.
  long long f = 0;
  for (const cv::FileNode& feature : features) {
    const std::string p =
        lbp ? lbpProblem(feature["rect"], win) : haarProblem(feature["rects"], feature["tilted"], win);
    if (!p.empty())
      return "feature " + text(f) + ": " + p;
    ++f;
  }

  const cv::FileNode stages = root["stages"];
  if (!stages.isSeq() || stages.size() == 0)
    return "the stages list is missing or empty";
  const cv::FileNode stageNum = root["stageNum"];
  double said = 0.;
  // stageNum is optional, but when it is present it must be a number equal to the count of stages.
  if (!stageNum.empty() &&
      (!number(stageNum, said) || said != static_cast<double>(stages.size())))
    return "stageNum says " + (number(stageNum, said) ? text(said) : std::string("something")) +
           ", but " + text(static_cast<long long>(stages.size())) + " stages follow";
  long long k = 0;
  for (const cv::FileNode& stage : stages) {
    const std::string p = stageProblem(stage, "stage " + text(k++), lbp, f);
    if (!p.empty())
      return p;
  }
  return "";
}

// The old layout: size, then stages of trees of nodes, each node with its
// feature, threshold, and left_val or left_node, right_val or right_node.
std::string oldProblem(const cv::FileNode& root) {
  std::vector<double> size;
  cv::Size win;
  // The old layout gives its window as one two-number list, such as "24 24".
  if (!numbers(root["size"], size) || size.size() != 2 || !windowSize(size[0], size[1], win))
    return "its window size is missing or not two positive whole numbers";
  const cv::FileNode stages = root["stages"];
  if (!stages.isSeq() || stages.size() == 0)
    return "the stages list is missing or empty";
  long long k = 0;
  for (const cv::FileNode& stage : stages) {
    const std::string at = "stage " + text(k++);
    double threshold = 0.;
    const cv::FileNode thresholdNode = stage["stage_threshold"];
    // stage_threshold is optional; when present it must fit single precision.
    if (!thresholdNode.empty() && (!number(thresholdNode, threshold) || !isFiniteFloat(threshold)))
      return at + ": the stage threshold is not a finite number";
    const cv::FileNode trees = stage["trees"];
    if (!trees.isSeq() || trees.size() == 0)
      return at + " has no trees";
    long long t = 0;
    for (const cv::FileNode& tree : trees) {
      const std::string inTree = at + ", tree " + text(t++);
      if (!tree.isSeq() || tree.size() == 0)
        return inTree + " has no nodes";
      // The tree's node count bounds child indices within this tree.
      const size_t count = tree.size();
      size_t n = 0;
      for (const cv::FileNode& node : tree) {
        const std::string atNode = inTree + ", node " + text(static_cast<long long>(n)) + ": ";
        const cv::FileNode feature = node["feature"];
        const std::string p = haarProblem(feature["rects"], feature["tilted"], win);
        if (!p.empty())
          return atNode + p;
        double value = 0.;
        if (!number(node["threshold"], value) || !isFiniteFloat(value))
          return atNode + "its threshold is missing or not a finite number";
        // On each side, a present _node takes precedence; only when it is absent must _val be
        // present and finite.
        for (const char* side : {"left", "right"}) {
          const cv::FileNode child = node[std::string(side) + "_node"];
          const cv::FileNode leaf = node[std::string(side) + "_val"];
          // Values below 1 are rejected before childProblem is called, so its leaf branch (with 0
          // leaves) is never reached. It only checks that the node comes later and lies within
          // count.
          if (!child.empty()) {
            // Leaves are values here, so every named child is a node.
            const std::string q = !number(child, value) || value < 1.
                                      ? std::string("its ") + side + "_node is not a node number"
                                      : childProblem(value, side, n, count, 0);
            if (!q.empty())
              return atNode + q;
          } else if (!number(leaf, value) || !isFiniteFloat(value)) {
            return atNode + "its " + side + "_val is missing or not a finite number";
          }
        }
        // n advances only after a node passes, so it gives the next node's index.
        ++n;
      }
    }
  }
  return "";
}

} // namespace

std::string stageProblem(const cv::FileNode& stage, const std::string& name, bool categorical,
                         long long featureCount) {
  // With an empty name, the phrases say "the stage" and weak classifier phrases get no prefix.
  const std::string at = name.empty() ? "the stage" : name;
  const std::string in = name.empty() ? "" : name + ", ";
  if (!stage.isMap())
    return at + " is missing";
  double value = 0.;
  const cv::FileNode threshold = stage["stageThreshold"];
  // stageThreshold is optional; when present it must be a finite single-precision number.
  if (!threshold.empty() && (!number(threshold, value) || !isFiniteFloat(value)))
    return at + ": the stage threshold is not a finite number";
  const cv::FileNode weak = stage["weakClassifiers"];
  if (!weak.isSeq() || weak.size() == 0)
    return at + " has no weak classifiers";
  const cv::FileNode most = stage["maxWeakCount"];
  // maxWeakCount is optional, but when present it must equal the number of weak classifiers that
  // follow.
  if (!most.empty() && (!number(most, value) || value != static_cast<double>(weak.size())))
    return at + ": maxWeakCount says " +
           (number(most, value) ? text(value) : std::string("something")) + ", but " +
           text(static_cast<long long>(weak.size())) + " weak classifiers follow";
  long long t = 0;
  for (const cv::FileNode& tree : weak) {
    const std::string p =
        treeProblem(tree, categorical, featureCount, in + "weak classifier " + text(t));
    if (!p.empty())
      return p;
    ++t;
  }
  return "";
}

std::string cascadeProblem(const cv::FileNode& cascade) {
  // A node that is not a map yields an empty string, so no problem is reported for it.
  if (!cascade.isMap())
    return "";
  const std::string stageType = word(cascade["stageType"]);
  const std::string featureType = word(cascade["featureType"]);
  // The layout is chosen by exact, case-sensitive string comparison of the two words.
  if (stageType == "BOOST" && (featureType == "HAAR" || featureType == "LBP"))
    return currentProblem(cascade, featureType == "LBP");
  // Otherwise the old layout is tried whenever size and stages are both present; any other map
  // yields an empty string.
  if (!cascade["size"].empty() && !cascade["stages"].empty())
    return oldProblem(cascade);
  return "";
}

} // namespace detection
