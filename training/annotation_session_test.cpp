#include "annotation_session.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>

using training::AnnotationSession;
using training::PictureState;

// What a session writes, a second session on the same folder reads back:
// the boxes, the pictures marked empty, the proposals and the edits counted
// against them.
TEST(AnnotationSession, FilesAreTheStateOfTheNextRun) {
  const std::string dir = support::scratchDir();
  const cv::Mat picture(40, 60, CV_8UC3, cv::Scalar(10, 20, 30));
  AnnotationSession first = AnnotationSession::forVideo(dir, 100, 25);
  ASSERT_EQ(first.size(), 4u);
  first.picture(0).proposals = first.picture(0).proposed = {{1, 1, 10, 10}, {30, 5, 10, 10}};
  first.picture(0).proposalsMade = true;
  ASSERT_TRUE(first.removeBoxAt(0, {35, 10}));
  first.addBox(0, {20, 20, 8, 8});
  std::string error;
  ASSERT_TRUE(first.finish(0, picture, false, error)) << error;
  ASSERT_TRUE(first.finish(2, picture, true, error)) << error;
  EXPECT_EQ(support::readFile(dir + "/info.txt"),
            "# cascade_annotate: picture, number of boxes, x y w h per box\n"
            "pictures/frame-000000.png 2 20 20 8 8 1 1 10 10\n");
  EXPECT_EQ(support::readFile(dir + "/bg.txt"), "pictures/frame-000050.png\n");
  EXPECT_EQ(support::readFile(dir + "/corrections.csv"),
            "picture,proposed,kept,moved,added,removed,proposed_boxes\n"
            "pictures/frame-000000.png,2,1,0,1,1,1 1 10 10 30 5 10 10\n"
            "pictures/frame-000050.png,0,0,0,0,0,\n");
  EXPECT_FALSE(cv::imread(dir + "/pictures/frame-000050.png").empty());

  AnnotationSession second = AnnotationSession::forVideo(dir, 100, 25);
  ASSERT_TRUE(second.resume(error)) << error;
  EXPECT_EQ(second.doneCount(), 2u);
  EXPECT_EQ(second.firstPending(), 1u);
  EXPECT_EQ(second.picture(0).state, PictureState::Vehicles);
  EXPECT_EQ(second.picture(0).boxes, (std::vector<cv::Rect>{{20, 20, 8, 8}, {1, 1, 10, 10}}));
  EXPECT_EQ(second.picture(2).state, PictureState::Background);
  // Accepted again unchanged, its edits are still those against the first
  // proposals.
  ASSERT_TRUE(second.finish(0, picture, false, error)) << error;
  EXPECT_EQ(second.picture(0).edits.kept, 1);
  EXPECT_EQ(second.picture(0).edits.removed, 1);
  EXPECT_EQ(second.picture(0).edits.added, 1);
}

// A folder that cannot take the files (here a plain file stands where the
// folder should be): one line naming the file, and the picture stays not
// done.
TEST(AnnotationSession, UnwritableFolderLeavesThePictureAsItWas) {
  const std::string dir = support::scratchDir() + "/taken";
  support::writeFile(dir, "a file, not a folder");
  AnnotationSession session = AnnotationSession::forVideo(dir, 10, 5);
  session.addBox(0, {1, 1, 5, 5});
  std::string error;
  EXPECT_FALSE(session.finish(0, cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(0)), false, error));
  EXPECT_NE(error.find(dir + "/pictures/frame-000000.png"), std::string::npos) << error;
  EXPECT_EQ(session.picture(0).state, PictureState::Pending);
  EXPECT_EQ(session.doneCount(), 0u);
  EXPECT_EQ(support::readFile(dir), "a file, not a folder");
}
