// Reading annotation lists: what is taken, what is left out and named.
#include "annotations.h"

#include <gtest/gtest.h>

using namespace training;

// The text mixes a comment, a blank line, a CRLF ending, a double blank between boxes, leading
// blanks, a picture with no box and an absolute path; none of them is a problem.
TEST(AnnotationList, ReadsPicturesAndBoxesRelativeToTheListsFolder) {
  const std::string text =
      "# cars on the ring road\n"
      "\n"
      "pics/a.jpg 2 10 20 64 32  100 40 70 35\r\n"
      "   pics/b.png 0\n"
      "/abs/c.jpg 1 0 0 1 1\n";
  const AnnotationList list = parseAnnotationList(text, "/data/set", "info.txt");
  EXPECT_TRUE(list.problems.empty());
  ASSERT_EQ(list.pictures.size(), 3u);
  EXPECT_EQ(list.pictures[0].path, "/data/set/pics/a.jpg");
  EXPECT_EQ(list.pictures[0].line, 3);
  EXPECT_EQ(list.pictures[0].boxes,
            (std::vector<cv::Rect>{{10, 20, 64, 32}, {100, 40, 70, 35}}));
  EXPECT_EQ(list.pictures[1].path, "/data/set/pics/b.png");
  EXPECT_TRUE(list.pictures[1].boxes.empty());
  EXPECT_EQ(list.pictures[2].path, "/abs/c.jpg");
  // With the folder "" a relative path is kept exactly as written.
  EXPECT_EQ(parseAnnotationList("a.jpg 0\n", "", "l").pictures[0].path, "a.jpg");
}

TEST(AnnotationList, NamesEveryMalformedLineAndKeepsTheRest) {
  const struct {
    const char* line;
    const char* says;
  } cases[] = {
      {"only-a-path.jpg", "expected a picture path and a box count"},
      {"a.jpg two 1 2 3 4", "expected a picture path and a box count"},
      {"a.jpg -1", "expected a picture path and a box count"},
      {"a.jpg 2 1 2 3 4", "says 2 boxes but gives 4 numbers after the count instead of 8"},
      {"a.jpg 1 1 2 3 4 5", "says 1 boxes but gives 5 numbers after the count instead of 4"},
      // Counts whose 4 numbers a box would overflow: once taken for 1 box.
      {"a.jpg 4611686018427387905 1 2 3 4",
       "says 4611686018427387905 boxes but gives only 4 numbers after the count (4 a box)"},
      {"a.jpg 9223372036854775807 1 2 3 4 5 6 7 8",
       "says 9223372036854775807 boxes but gives only 8 numbers after the count (4 a box)"},
      {"a.jpg 1 1 2 3.5 4", "\"3.5\" is not a whole pixel position or size"},
      {"a.jpg 1 1 2 99999999999 4", "\"99999999999\" is not a whole pixel position or size"},
      {"a.jpg 1 1 2 0 4", "box 1 has a width or height below 1"},
      {"a.jpg 2 1 2 3 4 5 6 7 -8", "box 2 has a width or height below 1"},
  };
  for (const auto& c : cases) {
    const AnnotationList list =
        parseAnnotationList(std::string("good.jpg 0\n") + c.line + "\n", "", "info.txt");
    ASSERT_EQ(list.problems.size(), 1u) << c.line;
    EXPECT_EQ(list.problems[0], std::string("info.txt line 2: ") + c.says);
    ASSERT_EQ(list.pictures.size(), 1u);
    EXPECT_EQ(list.pictures[0].path, "good.jpg");
  }
}

// Both cases fail before any parsing, with the path named in the message.
TEST(AnnotationList, MissingListOrAFolderFailsNamingIt) {
  AnnotationList list;
  std::string error;
  EXPECT_FALSE(readAnnotationList("/no/such/info.txt", list, error));
  EXPECT_EQ(error, "cannot open the annotation list /no/such/info.txt");
  // A folder that surely exists stands where a list file is expected.
  EXPECT_FALSE(readAnnotationList("/tmp", list, error));
  EXPECT_EQ(error, "the annotation list /tmp is a folder, not a file");
}

TEST(BoxProblem, OnlyBoxesWhollyInsideAreCut) {
  const cv::Size size(100, 50);
  EXPECT_EQ(boxProblem({0, 0, 100, 50}, size), "");
  EXPECT_EQ(boxProblem({99, 49, 1, 1}, size), "");
  // The last box's right edge lies beyond int's range, so it tests the 64-bit sum in boxProblem.
  for (const cv::Rect& r : {cv::Rect(-1, 0, 10, 10), cv::Rect(0, -1, 10, 10),
                            cv::Rect(91, 0, 10, 10), cv::Rect(0, 41, 10, 10),
                            cv::Rect(2147483000, 0, 2000, 10)})
    EXPECT_EQ(boxProblem(r, size), "reaches outside the 100 x 50 picture") << r;
}
