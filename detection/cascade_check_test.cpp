// Damaged cascades refused before any search: the library loads each of
// these without complaint and then loops for ever or crashes in the search.
#include "cascade_check.h"
#include "cascade_detector.h"
#include "cascade_search.h"
#include "vehicle_cascade.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace detection;

namespace {

// `text` with the content of the first <name> element replaced by `content`.
std::string withElement(std::string text, const std::string& name, const std::string& content) {
  // Finds the first opening tag, then the first closing tag after it, and replaces only the text
  // between them, so the tags stay. For example, "leafValues" with "0.5" turns "<leafValues>1
  // 2</leafValues>" into "<leafValues>0.5</leafValues>". If either tag is absent, a failure is
  // recorded and the text comes back unchanged.
  const std::string open = "<" + name + ">";
  const std::size_t from = text.find(open);
  const std::size_t to = text.find("</" + name + ">", from);
  EXPECT_NE(from, std::string::npos) << name;
  EXPECT_NE(to, std::string::npos) << name;
  if (from == std::string::npos || to == std::string::npos)
    return text;
  // The old content starts just past the opening tag and runs to the closing tag: to - from -
  // open.size() characters.
  return text.replace(from + open.size(), to - from - open.size(), content);
}

using Edits = std::vector<std::pair<std::string, std::string>>;

// Edits apply in order, each to the first match in the text as already edited. In a many-stage
// cascade they therefore land on stage 0's first weak classifier, which is why the expected
// phrases name stage 0, weak classifier 0.
std::string edited(std::string text, const Edits& edits) {
  for (const auto& [name, content] : edits)
    text = withElement(text, name, content);
  return text;
}

// The smallest cascade in the old layout: one stage, one tree with a second
// node on the right of the root; `leftOfSecond` is that node's left side.
std::string oldCascade(const std::string& leftOfSecond) {
  // Both nodes share this two-rectangle feature; only the second node's left side varies between
  // callers.
  const std::string rects =
      "<feature><rects><_>0 0 12 24 -1.</_><_>12 0 12 24 1.</_></rects><tilted>0</tilted>"
      "</feature>";
  // Node 0 sends its left side to a leaf and its right side to node 1, so node 1 is reached.
  // `leftOfSecond` decides whether node 1's left side is a leaf value (sound) or a node index,
  // such as 1 (itself) or 5 (beyond the two nodes).
  return "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
         "<cars type_id=\"opencv-haar-classifier\"><size>24 24</size><stages><_><trees><_>\n"
         "<_>" + rects + "<threshold>0.5</threshold><left_val>-1.</left_val>"
         "<right_node>1</right_node></_>\n"
         "<_>" + rects + "<threshold>2.</threshold>" + leftOfSecond +
         "<right_val>1.</right_val></_>\n"
         "</_></trees><stage_threshold>0.</stage_threshold><parent>-1</parent><next>-1</next>"
         "</_></stages></cars>\n</opencv_storage>\n";
}

// These eight words take the place of a threshold after each LBP node's left, right and feature
// values.
const std::string kWords = " -1 -1 -1 -1 -1 -1 -1 -1 ";  // an LBP node's category bits

} // namespace

TEST(CascadeCheck, RefusesEveryDamagedTreeNamingWhereItIs) {
  const std::string lbp = support::readFile(support::samplePath("cars.xml"));
  const std::string haar = fixtures::vehicleCascadeXml();
  ASSERT_FALSE(lbp.empty());
  // A positive child value is a node index, and a value of zero or below is the leaf with that
  // index negated. "1 -1 46" is left node 1, right leaf 1, feature 46. A tree of n nodes has n + 1
  // leaves: in "0 -7", leaf 7 lies beyond the 2 leaves of one node. The grid case spans 26 + 3×1 =
  // 29 columns, past the 28-wide window. `base` refers to `lbp` or `haar`, which outlive the
  // table. `problem` is a part of the message, not the whole message.
  const struct {
    const char* what;
    const std::string& base;
    Edits edits;
    std::string problem;
  } cases[] = {
      {"a node whose child is itself", lbp,
       {{"internalNodes", "1 -1 46" + kWords + "1 -2 46" + kWords},
        {"leafValues", "-0.5 0.5 0.25"}},
       "stage 0, weak classifier 0, node 1: its left child points back to node 1"},
      {"a node whose child comes before it", lbp,
       {{"internalNodes", "1 0 46" + kWords + "2 -1 46" + kWords + "1 -2 46" + kWords},
        {"leafValues", "-0.5 0.5 0.25 0.75"}},
       "stage 0, weak classifier 0, node 2: its left child points back to node 1"},
      {"a child far beyond the tree", lbp,
       {{"internalNodes", "1 -1 46" + kWords + "100000000 -2 46" + kWords},
        {"leafValues", "-0.5 0.5 0.25"}},
       "node 1: its left child is node 100000000, beyond the tree's 2 node(s)"},
      {"a leaf beyond the tree", lbp, {{"internalNodes", "0 -7 46" + kWords}},
       "stage 0, weak classifier 0, node 0: its right child is leaf 7, beyond the tree's 2 leaves"},
      {"a huge feature index", lbp, {{"internalNodes", "0 -1 2000000000" + kWords}},
       "node 0: its feature 2000000000 is not one of the"},
      {"a stage threshold that is no number", lbp, {{"stageThreshold", ".Nan"}},
       "stage 0: the stage threshold is not a finite number"},
      {"a leaf value that is no number", lbp, {{"leafValues", ".Nan 0.5"}},
       "stage 0, weak classifier 0: leaf value 0 is not a finite number"},
      {"too few leaf values", lbp, {{"leafValues", "0.5"}},
       "leafValues holds 1 values, not one more than its 1 node(s)"},
      {"an LBP grid reaching out of the window", lbp, {{"rect", "26 4 1 4"}},
       "feature 0: its 3x3 grid of 1x4 blocks at 26, 4 does not lie inside the 28x16 window"},
      {"a stage count that disagrees", lbp, {{"stageNum", "16"}},
       "stageNum says 16, but 15 stages follow"},
      {"a HAAR threshold that is no number", haar, {{"internalNodes", "0 -1 0 .Nan"}},
       "stage 0, weak classifier 0, node 0: its threshold is not a finite number"},
      {"a HAAR loop through two nodes", haar,
       {{"internalNodes", "1 -1 0 0.5 2 -2 0 0.5 1 -3 0 0.5"}, {"leafValues", "-1 1 0.5 0.25"}},
       "stage 0, weak classifier 0, node 2: its left child points back to node 1"},
  };
  // Each case gets its own numbered file; `n` advances after it is used.
  const std::string dir = support::scratchDir();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir + "/damaged" + std::to_string(n++) + ".xml";
    support::writeFile(path, edited(c.base, c.edits));
    cv::CascadeClassifier cascade;
    std::string problem;
    // The message must begin with "damaged: " (rfind at 0 tests for a prefix) and must contain the
    // expected phrase.
    EXPECT_FALSE(loadCascade(cascade, path, &problem));
    EXPECT_EQ(problem.rfind("damaged: ", 0), 0u) << problem;
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    std::string error;
    // Opening through the detector must fail too, and its error must wrap exactly the problem that
    // loadCascade gave.
    EXPECT_FALSE(CascadeDetector::open(path, {}, "cars", error));
    EXPECT_EQ(error, "the cascade \"" + path + "\" could not be loaded (" + problem + ")");
  }
}

// The two-node case is sound: node 0 leads to node 1, whose children are leaf 2 (-2) and leaf 0
// (0), with three leaf values for the two nodes.
TEST(CascadeCheck, SoundCascadesInBothLayoutsLoad) {
  const std::string dir = support::scratchDir();
  const std::string lbp = support::readFile(support::samplePath("cars.xml"));
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"the sample cascade", lbp},
      {"the sample HAAR cascade", fixtures::vehicleCascadeXml()},
      {"a two-node tree", edited(lbp, {{"internalNodes", "1 -1 46" + kWords + "-2 0 46" + kWords},
                                       {"leafValues", "-0.5 0.5 0.25"}})},
      {"the old layout", oldCascade("<left_val>0.5</left_val>")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir + "/sound" + std::to_string(n++) + ".xml";
    support::writeFile(path, c.text);
    cv::CascadeClassifier cascade;
    std::string problem;
    EXPECT_TRUE(loadCascade(cascade, path, &problem)) << problem;
  }
}

// The library reads the old layout too, and loops on its trees just the same.
TEST(CascadeCheck, RefusesALoopInTheOldLayout) {
  // Left node 1 points back to itself, and 5 lies beyond the two nodes. The messages differ after
  // "left child ", so only their shared start is checked. The old layout says "tree" where the
  // current one says "weak classifier".
  const std::string path = support::scratchDir() + "/old.xml";
  for (const char* left : {"<left_node>1</left_node>", "<left_node>5</left_node>"}) {
    SCOPED_TRACE(left);
    support::writeFile(path, oldCascade(left));
    cv::CascadeClassifier cascade;
    std::string problem;
    EXPECT_FALSE(loadCascade(cascade, path, &problem));
    EXPECT_EQ(problem.rfind("damaged: stage 0, tree 0, node 1: its left child ", 0), 0u) << problem;
  }
}
