// Feature sets: how many features each kind has at 24x24, and that every
// one of them fits the window.
#include "feature_set.h"

#include <gtest/gtest.h>

namespace {

using training::FeatureType;
using training::HaarMode;

// These totals pin the enumeration: any change to the loops or fit tests of makeFeatureSet changes
// them, and with them the feature numbering.
TEST(FeatureSet, CountsPerKindAt24) {
  struct Case {
    FeatureType type;
    HaarMode mode;
    int count;
  };
  // LBP ignores the mode argument.
  for (const Case& c : {Case{FeatureType::Haar, HaarMode::Basic, 162336},
                        Case{FeatureType::Haar, HaarMode::Core, 210400},
                        Case{FeatureType::Haar, HaarMode::All, 261600},
                        Case{FeatureType::Lbp, HaarMode::Basic, 8464}}) {
    const training::FeatureSet set = training::makeFeatureSet(c.type, c.mode, cv::Size(24, 24));
    EXPECT_EQ(set.count(), c.count) << training::featureTypeName(c.type) << " "
                                    << training::haarModeName(c.mode);
  }
}

// A 20x11 window has sides that differ and one side that is odd, so a fit test that uses the wrong
// side or assumes even sides would fail here.
TEST(FeatureSet, EveryFeatureFitsAnOddWindow) {
  const cv::Size size(20, 11);
  const cv::Rect window(cv::Point(0, 0), size);
  const auto all = training::makeFeatureSet(FeatureType::Haar, HaarMode::All, size);
  int tilted = 0;
  for (const training::HaarFeature& f : all.haar) {
    ASSERT_TRUE(f.count == 2 || f.count == 3);
    for (int k = 0; k < f.count; ++k) {
      const cv::Rect& r = f.rects[k];
      if (f.tilted) {
        // Top corner (x, y), w down-right, h down-left.
        ASSERT_GE(r.x - r.height, 0);
        ASSERT_LE(r.x + r.width, size.width);
        ASSERT_LE(r.y + r.width + r.height, size.height);
      } else {
        // The intersection with the window equals r only when r lies wholly inside it.
        ASSERT_EQ(r & window, r);
      }
    }
    tilted += f.tilted;
  }
  // At least one tilted feature must exist, or the tilted checks above would pass without checking
  // anything.
  EXPECT_GT(tilted, 0);
  for (const training::LbpFeature& f :
       training::makeFeatureSet(FeatureType::Lbp, HaarMode::Basic, size).lbp) {
    ASSERT_LE(f.block.x + 3 * f.block.width, size.width);
    ASSERT_LE(f.block.y + 3 * f.block.height, size.height);
  }
}

} // namespace
