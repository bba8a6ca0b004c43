#include "annotation_session.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <iterator>

using training::AnnotationSession;
using training::BoxRef;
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

// Pictures of a list whose names hold blanks, commas or quotes get copies
// with plain names, so their lines read back with their boxes.
TEST(AnnotationSession, OddPictureNamesReadBack) {
  const std::string dir = support::scratchDir();
  AnnotationSession first =
      AnnotationSession::forPictures(dir, {"/x/IMG 0001.jpg", "/x/a,b\t\"c\".jpg"});
  EXPECT_EQ(first.picture(0).name, "pictures/0001-IMG_0001.png");
  EXPECT_EQ(first.picture(1).name, "pictures/0002-a_b__c_.png");
  const cv::Mat picture(40, 60, CV_8UC3, cv::Scalar(10, 20, 30));
  std::string error;
  first.addBox(0, {1, 2, 10, 12});
  ASSERT_TRUE(first.finish(0, picture, false, error)) << error;
  first.picture(1).proposed = {{5, 5, 9, 9}};
  ASSERT_TRUE(first.finish(1, picture, false, error)) << error;

  AnnotationSession second =
      AnnotationSession::forPictures(dir, {"/x/IMG 0001.jpg", "/x/a,b\t\"c\".jpg"});
  ASSERT_TRUE(second.resume(error)) << error;
  EXPECT_EQ(second.doneCount(), 2u);
  EXPECT_EQ(second.picture(0).boxes, (std::vector<cv::Rect>{{1, 2, 10, 12}}));
  EXPECT_EQ(second.picture(1).proposed, (std::vector<cv::Rect>{{5, 5, 9, 9}}));
  EXPECT_EQ(second.picture(1).edits.removed, 1);
}

// A line of a list that cannot be read would vanish at the next save: the
// session refuses to start, naming the file and the line.
TEST(AnnotationSession, UnreadableLineStopsTheResume) {
  const struct {
    const char* file;
    const char* text;
    const char* said;
  } cases[] = {
      // What an older session wrote for "IMG 0001.jpg".
      {"info.txt", "# notes\npictures/0001-IMG 0001.png 1 1 2 3 4\n",
       "/info.txt line 2: expected a picture path and a box count"},
      {"info.txt", "pictures/frame-000000.png 2 1 1 5 5\n", "/info.txt line 1: says 2 boxes"},
      {"corrections.csv", "picture,proposed\npictures/frame-000000.png,1,x,0,0,0,1 1 5 5\n",
       "/corrections.csv line 2: expected a picture, five counts"},
      {"corrections.csv", "picture,proposed\npictures/frame-000000.png,2,0,0,0,0,1 1 5 5\n",
       "/corrections.csv line 2: "},
      {"labels.csv", "picture,x,y,width,height,class\npictures/frame-000000.png,1,1,5,car\n",
       "/labels.csv line 2: has 5 fields"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string dir = support::scratchDir() + "/" + std::to_string(i);
    std::filesystem::create_directories(dir);
    support::writeFile(dir + "/" + c.file, c.text);
    AnnotationSession session = AnnotationSession::forVideo(dir, 100, 25);
    std::string error;
    EXPECT_FALSE(session.resume(error)) << c.text;
    EXPECT_NE(error.find(dir + c.said), std::string::npos) << error;
    EXPECT_NE(error.find("correct or remove that line"), std::string::npos) << error;
  }
}

// Lines naming pictures outside the session (made with another -every, or
// another program's pictures in bg.txt) are written back as they were.
TEST(AnnotationSession, LinesOfOtherPicturesAreKept) {
  const std::string dir = support::scratchDir();
  support::writeFile(dir + "/info.txt",
                     "# cascade_annotate: picture, number of boxes, x y w h per box\n"
                     "pictures/frame-000010.png 1 1 1 5 5\n# checked twice\n"
                     "pictures/frame-000025.png 1 2 2 6 6\n");
  support::writeFile(dir + "/bg.txt", "background-000050.png\npictures/frame-000050.png\n");
  support::writeFile(dir + "/corrections.csv",
                     "picture,proposed,kept,moved,added,removed,proposed_boxes\n"
                     "pictures/frame-000010.png,0,0,0,1,0,\n");
  AnnotationSession session = AnnotationSession::forVideo(dir, 100, 25);
  std::string error;
  ASSERT_TRUE(session.resume(error)) << error;
  EXPECT_EQ(session.doneCount(), 2u);
  ASSERT_TRUE(session.finish(0, cv::Mat(40, 60, CV_8UC3, cv::Scalar::all(9)), true, error))
      << error;
  EXPECT_EQ(support::readFile(dir + "/info.txt"),
            "# cascade_annotate: picture, number of boxes, x y w h per box\n"
            "pictures/frame-000025.png 1 2 2 6 6\n"
            "pictures/frame-000010.png 1 1 1 5 5\n# checked twice\n");
  EXPECT_EQ(support::readFile(dir + "/bg.txt"),
            "pictures/frame-000000.png\npictures/frame-000050.png\nbackground-000050.png\n");
  EXPECT_EQ(support::readFile(dir + "/corrections.csv"),
            "picture,proposed,kept,moved,added,removed,proposed_boxes\n"
            "pictures/frame-000000.png,0,0,0,0,0,\n"
            "pictures/frame-000025.png,0,0,0,0,0,\n"
            "pictures/frame-000050.png,0,0,0,0,0,\n"
            "pictures/frame-000010.png,0,0,0,1,0,\n");
}

// Boxes drawn with a class, proposals without one until given one; undo
// takes back a change of class as well as a box; labels.csv beside an
// unchanged info.txt, and a second session reads the classes back, the
// two equal boxes with their own classes.
TEST(AnnotationSession, ClassesOfBoxesAndProposals) {
  const std::string dir = support::scratchDir();
  const cv::Mat picture(40, 60, CV_8UC3, cv::Scalar(10, 20, 30));
  AnnotationSession first = AnnotationSession::forVideo(dir, 100, 50);
  first.setLabelled(true);
  first.picture(0).proposals = first.picture(0).proposed = {{1, 1, 10, 10}, {30, 5, 10, 10}};
  first.addBox(0, {20, 20, 8, 8}, "van");
  first.addBox(0, {20, 20, 8, 8}, "car");
  BoxRef ref;
  ASSERT_TRUE(first.markAt(0, {35, 10}, ref));
  EXPECT_TRUE(ref.proposal);
  EXPECT_EQ(ref.index, 1u);
  EXPECT_EQ(training::markLabel(first.picture(0), ref), "");
  ASSERT_TRUE(first.setLabel(0, ref, "bus"));
  ASSERT_TRUE(first.setLabel(0, {false, 1}, "lorry"));
  EXPECT_EQ(first.picture(0).labels, (std::vector<std::string>{"van", "lorry"}));
  ASSERT_TRUE(first.undo(0));
  EXPECT_EQ(first.picture(0).labels, (std::vector<std::string>{"van", "car"}));
  EXPECT_FALSE(first.setLabel(0, {true, 2}, "bus"));  // no such proposal
  ASSERT_TRUE(first.removeBoxAt(0, {2, 2}));
  ASSERT_TRUE(first.removeBoxAt(0, {21, 21}));  // the smallest: both equal, the first
  ASSERT_TRUE(first.undo(0));
  ASSERT_TRUE(first.undo(0));
  EXPECT_EQ(first.picture(0).labels, (std::vector<std::string>{"van", "car"}));
  EXPECT_EQ(first.picture(0).proposalLabels, (std::vector<std::string>{"", "bus"}));
  std::string error;
  ASSERT_TRUE(first.finish(0, picture, false, error)) << error;
  EXPECT_EQ(support::readFile(dir + "/info.txt"),
            "# cascade_annotate: picture, number of boxes, x y w h per box\n"
            "pictures/frame-000000.png 4 20 20 8 8 20 20 8 8 1 1 10 10 30 5 10 10\n");
  EXPECT_EQ(support::readFile(dir + "/labels.csv"),
            "picture,x,y,width,height,class\n"
            "pictures/frame-000000.png,20,20,8,8,van\n"
            "pictures/frame-000000.png,20,20,8,8,car\n"
            "pictures/frame-000000.png,1,1,10,10,\n"
            "pictures/frame-000000.png,30,5,10,10,bus\n");

  // Unlabelled: the folder's labels.csv keeps being written all the same.
  AnnotationSession second = AnnotationSession::forVideo(dir, 100, 50);
  ASSERT_TRUE(second.resume(error)) << error;
  EXPECT_TRUE(second.labelled());
  EXPECT_EQ(second.picture(0).labels, (std::vector<std::string>{"van", "car", "", "bus"}));
  ASSERT_TRUE(second.setLabel(0, {false, 2}, "car"));
  second.addBox(1, {2, 3, 4, 5});
  ASSERT_TRUE(second.finish(0, picture, false, error)) << error;
  ASSERT_TRUE(second.finish(1, picture, false, error)) << error;
  EXPECT_EQ(support::readFile(dir + "/labels.csv"),
            "picture,x,y,width,height,class\n"
            "pictures/frame-000000.png,20,20,8,8,van\n"
            "pictures/frame-000000.png,20,20,8,8,car\n"
            "pictures/frame-000000.png,1,1,10,10,car\n"
            "pictures/frame-000000.png,30,5,10,10,bus\n"
            "pictures/frame-000050.png,2,3,4,5,\n");
}

// Without classes and without a labels.csv, the folder gets none; rows of
// pictures outside the session are written back, rows of boxes no longer
// in info.txt are not.
TEST(AnnotationSession, LabelsFileOnlyWhereLabelled) {
  const std::string plain = support::scratchDir() + "/plain";
  const cv::Mat picture(40, 60, CV_8UC3, cv::Scalar::all(9));
  AnnotationSession session = AnnotationSession::forVideo(plain, 100, 50);
  std::string error;
  ASSERT_TRUE(session.resume(error)) << error;
  session.addBox(0, {1, 1, 5, 5});
  ASSERT_TRUE(session.finish(0, picture, false, error)) << error;
  EXPECT_FALSE(std::filesystem::exists(plain + "/labels.csv"));

  const std::string dir = support::scratchDir() + "/labelled";
  std::filesystem::create_directories(dir);
  support::writeFile(dir + "/info.txt", "pictures/frame-000000.png 1 1 1 5 5\n");
  support::writeFile(dir + "/labels.csv",
                     "picture,x,y,width,height,class\n"
                     "pictures/frame-000000.png,1,1,5,5,car\n"
                     "pictures/frame-000000.png,9,9,5,5,gone\n"
                     "elsewhere/a.png,1,2,3,4,\"bus, red\"\n");
  AnnotationSession other = AnnotationSession::forVideo(dir, 100, 50);
  ASSERT_TRUE(other.resume(error)) << error;
  ASSERT_TRUE(other.finish(1, picture, true, error)) << error;
  EXPECT_EQ(support::readFile(dir + "/labels.csv"),
            "picture,x,y,width,height,class\n"
            "pictures/frame-000000.png,1,1,5,5,car\n"
            "elsewhere/a.png,1,2,3,4,\"bus, red\"\n");
}
