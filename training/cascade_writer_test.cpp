// The trainer's stage files read back: a sound one gives the stage written,
// a damaged one is refused naming what is wrong, since resuming walks its
// trees and would loop for ever on a child that points back.
#include "cascade_writer.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

using training::FeatureSet;
using training::StageRecord;

// `text` with the content of the first <name> element replaced by `content`.
std::string withElement(std::string text, const std::string& name, const std::string& content) {
  // When the open tag is missing, `from` is npos and the search for the close tag also gives npos.
  // The expectation then fails and the text comes back unchanged, so replace never runs on npos.
  const std::string open = "<" + name + ">";
  const std::size_t from = text.find(open);
  const std::size_t to = text.find("</" + name + ">", from);
  EXPECT_NE(to, std::string::npos) << name;
  // The replaced span starts just after the open tag and ends at the close tag. For "<a>xy</a>":
  // from 0, open.size() 3, to 5, so 5 - 0 - 3 = 2 characters, "xy", are replaced.
  return to == std::string::npos ? text
                                 : text.replace(from + open.size(), to - from - open.size(), content);
}

// Each tree is one node with two leaves, one more leaf than nodes, which is the count the damaged
// cases below break.
StageRecord twoStumps() {
  StageRecord r;
  for (int f : {3, 7}) {
    training::WeakTree tree;
    training::TreeNode node;
    node.feature = f;
    node.threshold = 0.25f;
    tree.nodes.push_back(node);
    tree.leaves = {-0.5f, 0.75f};
    r.stage.trees.push_back(tree);
  }
  r.stage.threshold = 0.125f;
  r.resume = {1, 2, 3, 4, 5, 6};
  return r;
}

} // namespace

TEST(StageFile, ReadsBackTheStageAndRefusesADamagedOneNamingWhy) {
  // readStageFile checks feature indices against this set's count, so features 3 and 7 of the
  // stumps must be inside it.
  const FeatureSet set =
      training::makeFeatureSet(training::FeatureType::Haar, training::HaarMode::Basic, {16, 16});
  const std::string path = support::scratchDir() + "/stage0.xml";
  std::string error;
  ASSERT_TRUE(training::writeStageFile(path, twoStumps(), set, error)) << error;
  // The sound text is kept so that each case below damages a fresh copy in one place only.
  const std::string sound = support::readFile(path);
  StageRecord read;
  ASSERT_TRUE(training::readStageFile(path, set, read, error)) << error;
  ASSERT_EQ(read.stage.trees.size(), 2u);
  EXPECT_EQ(read.stage.trees[1].nodes[0].feature, 7);
  EXPECT_EQ(read.stage.trees[1].leaves, (std::vector<float>{-0.5f, 0.75f}));
  EXPECT_EQ(read.stage.threshold, 0.125f);
  EXPECT_EQ(read.resume, (std::vector<long long>{1, 2, 3, 4, 5, 6}));

  // Each case replaces one element of the first tree. In the expected messages, a child of -5 is
  // read as leaf 5. The first case has two nodes but still only two leaves, so the leaf count is
  // what it breaks.
  const struct {
    const char* element;
    std::string content, problem;
  } cases[] = {
      {"internalNodes", "1 -1 3 0.5 1 -2 3 0.5",
       "weak classifier 0: leafValues holds 2 values, not one more than its 2 node(s)"},
      {"internalNodes", "0 -5 3 0.5",
       "weak classifier 0, node 0: its right child is leaf 5, beyond the tree's 2 leaves"},
      {"internalNodes", "0 -1 99999999 0.5",
       "weak classifier 0, node 0: its feature 99999999 is not one of the " +
           std::to_string(set.count()) + " features listed"},
      {"internalNodes", "0 -1 3 .Nan",
       "weak classifier 0, node 0: its threshold is not a finite number"},
      {"leafValues", "-0.5 .Nan", "weak classifier 0: leaf value 1 is not a finite number"},
      {"stageThreshold", ".Nan", "the stage: the stage threshold is not a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    support::writeFile(path, withElement(sound, c.element, c.content));
    EXPECT_FALSE(training::readStageFile(path, set, read, error));
    // Every refusal names the file, gives the problem in parentheses, and ends with the advice to
    // delete the file.
    EXPECT_EQ(error, "the stage file " + path + " is damaged (" + c.problem +
                         "); delete it to train that stage again");
  }
  // A node that is its own child, with the leaves it needs.
  support::writeFile(path, withElement(withElement(sound, "internalNodes", "1 -1 3 0.5 1 -2 3 0.5"),
                                       "leafValues", "-1 1 0.5"));
  EXPECT_FALSE(training::readStageFile(path, set, read, error));
  // The search begins at the parenthesis, so it matches the problem itself rather than the whole
  // message.
  EXPECT_NE(error.find("(weak classifier 0, node 1: its left child points back to node 1"),
            std::string::npos)
      << error;
}
