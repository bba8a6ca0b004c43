#include "box_edits.h"

#include <gtest/gtest.h>

using training::BoxEdits;
using training::countBoxEdits;

TEST(BoxEdits, KeptMovedAddedRemoved) {
  const cv::Rect a(10, 10, 40, 20), b(100, 10, 40, 20), c(200, 10, 40, 20);
  const struct {
    const char* what;
    std::vector<cv::Rect> proposed, truth;
    BoxEdits expected;  // kept, moved, added, removed
  } cases[] = {
      {"no proposal: every true box is added", {}, {a, b, c}, {0, 0, 3, 0}},
      {"proposals on an empty picture are removed", {a, b}, {}, {0, 0, 0, 2}},
      {"exact and near-exact proposals are kept", {a, b + cv::Point(3, 0)}, {a, b}, {2, 0, 0, 0}},
      // IoU of a box shifted by half its width: 20*20 / (2*800 - 400) = 1/3.
      {"an overlap under 0.5 is a move", {a + cv::Point(20, 0)}, {a}, {0, 1, 0, 0}},
      {"a proposal touching nothing is removed and the box added",
       {c + cv::Point(0, 100)}, {c}, {0, 0, 1, 1}},
      // One proposal lies over two true boxes: it fits one, the other is added.
      {"a proposal serves one box only", {a}, {a, a + cv::Point(2, 0)}, {1, 0, 1, 0}},
      // A good fit is kept even when a poor one could have been moved onto the
      // same box; the poor one is then a removal.
      {"kept before moved", {a + cv::Point(25, 0), a}, {a}, {1, 0, 0, 1}},
  };
  for (const auto& c0 : cases) {
    const BoxEdits e = countBoxEdits(c0.proposed, c0.truth);
    EXPECT_EQ(e.kept, c0.expected.kept) << c0.what;
    EXPECT_EQ(e.moved, c0.expected.moved) << c0.what;
    EXPECT_EQ(e.added, c0.expected.added) << c0.what;
    EXPECT_EQ(e.removed, c0.expected.removed) << c0.what;
    EXPECT_EQ(e.total(), c0.expected.moved + c0.expected.added + c0.expected.removed) << c0.what;
  }
}
