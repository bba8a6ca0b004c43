/*
 * Exercises labels.csv through the public calls: a written file reads back the same and keeps its
 * mode when rewritten. Text from other writers, such as CRLF ends, blank lines and quoted fields,
 * is accepted, while each bad row fails the whole file with a message naming the file and the
 * line. Missing files and folders are named in the error, class-name lists are checked against
 * kMostClasses, and LabelLookup gives equal boxes their rows in turn.
 */
#include "class_labels.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using training::LabelledBox;

// What is written reads back the same, fields a spreadsheet or a comma
// would misread among them.
TEST(ClassLabels, WrittenFileReadsBack) {
  const std::string path = training::labelsPath(support::scratchDir());
  // The third picture holds a comma and quotes, and its label starts with '-'. The expected text
  // shows that label written with a leading apostrophe, yet the read-back check requires "-lorry"
  // again.
  const std::vector<LabelledBox> boxes = {
      {"pictures/frame-000025.png", {12, 40, 64, 32}, "car", 0},
      {"pictures/frame-000025.png", {0, 0, 1, 1}, "", 0},
      {"pictures/0003-a,\"b\".png", {5, 6, 7, 8}, "-lorry", 0},
  };
  std::string error;
  ASSERT_TRUE(training::writeLabels(path, boxes, error)) << error;
  EXPECT_EQ(support::readFile(path),
            "picture,x,y,width,height,class\n"
            "pictures/frame-000025.png,12,40,64,32,car\n"
            "pictures/frame-000025.png,0,0,1,1,\n"
            "\"pictures/0003-a,\"\"b\"\".png\",5,6,7,8,'-lorry\n");
  std::vector<LabelledBox> read;
  ASSERT_TRUE(training::readLabels(path, read, error)) << error;
  ASSERT_EQ(read.size(), boxes.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    EXPECT_EQ(read[i].picture, boxes[i].picture);
    EXPECT_EQ(read[i].box, boxes[i].box);
    EXPECT_EQ(read[i].label, boxes[i].label);
    EXPECT_EQ(read[i].line, static_cast<int>(i) + 2);
  }
}

// Rewriting keeps the file's mode: labels of a shared folder stay shared.
TEST(ClassLabels, RewriteKeepsTheMode) {
  const std::string path = training::labelsPath(support::scratchDir());
  std::string error;
  // The first write creates the file so its mode can be set to 0640. The second write replaces it
  // through writeWholeFile and must carry that mode over.
  ASSERT_TRUE(training::writeLabels(path, {}, error)) << error;
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(training::writeLabels(path, {{"p.png", {1, 2, 3, 4}, "bus", 0}}, error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(ClassLabels, ReadsWhatOtherWritersWrite) {
  struct Case {
    const char* text;
    std::size_t rows;
    const char* lastLabel;
  };
  // Every case must parse. Empty text and a header alone, with or without a line end, give no
  // rows.
  const Case cases[] = {
      {"", 0, ""},
      {"picture,x,y,width,height,class\n", 0, ""},
      {"picture,x,y,width,height,class", 0, ""},
      // Windows line ends, blank lines, no line end at the close.
      {"picture,x,y,width,height,class\r\np.png,1,2,3,4,van\r\n\r\nq.png,0,0,9,9,bus", 2, "bus"},
      // Quoted fields, a line end inside one.
      {"\"picture\",x,y,width,height,class\n\"p\n.png\",1,2,3,4,\"big \"\"lorry\"\"\"\n", 1,
       "big \"lorry\""},
  };
  for (const Case& c : cases) {
    std::vector<LabelledBox> boxes;
    std::string error;
    ASSERT_TRUE(training::parseLabels(c.text, "labels.csv", boxes, error)) << c.text << error;
    ASSERT_EQ(boxes.size(), c.rows) << c.text;
    if (!boxes.empty()) {
      EXPECT_EQ(boxes.back().label, c.lastLabel);
    }
  }
}

// A row that cannot be read fails the whole file with one line naming the
// file and the line, and gives no boxes: a caller that wrote back what it
// read would lose that row.
TEST(ClassLabels, BadRowNamesFileAndLine) {
  const std::string header = "picture,x,y,width,height,class\n";
  struct Case {
    std::string text;
    const char* error;
  };
  // The line-3 case has a sound row first, yet no boxes come back. 99999999999 is above the 2^30
  // limit of readPixels.
  const Case cases[] = {
      {"picture,x,y,w,h,class\n", "labels.csv line 1: the header is not "
                                  "\"picture,x,y,width,height,class\""},
      {header + "p.png,1,2,3,4,car\np.png,1,2,3,car\n",
       "labels.csv line 3: has 5 fields instead of 6 (picture,x,y,width,height,class)"},
      {header + "p.png,1,2,3,4,car,extra\n",
       "labels.csv line 2: has 7 fields instead of 6 (picture,x,y,width,height,class)"},
      {header + ",1,2,3,4,car\n", "labels.csv line 2: names no picture"},
      {header + "p.png,-1,2,3,4,car\n",
       "labels.csv line 2: x \"-1\" is not a whole pixel position of 0 or more"},
      {header + "p.png,1,2.5,3,4,car\n",
       "labels.csv line 2: y \"2.5\" is not a whole pixel position of 0 or more"},
      {header + "p.png,1,2,0,4,car\n",
       "labels.csv line 2: width \"0\" is not a whole pixel size of 1 or more"},
      {header + "p.png,1,2,3,,car\n",
       "labels.csv line 2: height \"\" is not a whole pixel size of 1 or more"},
      {header + "p.png,1,2,3,99999999999,car\n",
       "labels.csv line 2: height \"99999999999\" is not a whole pixel size of 1 or more"},
      {header + "p.png,1,2,3,4,\"car\n", "labels.csv line 2: a quoted field is never closed"},
      {header + "\"p\".png,1,2,3,4,car\n", "labels.csv line 2: text after a closing quote"},
  };
  for (const Case& c : cases) {
    std::vector<LabelledBox> boxes;
    std::string error;
    EXPECT_FALSE(training::parseLabels(c.text, "labels.csv", boxes, error)) << c.text;
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(boxes.empty()) << c.text;
  }
}

TEST(ClassLabels, UnreadableFileIsNamed) {
  const std::string dir = support::scratchDir();
  std::vector<LabelledBox> boxes;
  std::string error;
  // A missing file, a folder and a path under folders that do not exist are each refused, with the
  // path named in the message.
  EXPECT_FALSE(training::readLabels(dir + "/labels.csv", boxes, error));
  EXPECT_EQ(error, "cannot read \"" + dir + "/labels.csv\": No such file or directory");
  EXPECT_FALSE(training::readLabels(dir, boxes, error));
  EXPECT_EQ(error, "cannot read \"" + dir + "\": it is a folder");
  EXPECT_FALSE(training::writeLabels(dir + "/no/such/labels.csv", {}, error));
  EXPECT_NE(error.find(dir + "/no/such/labels.csv"), std::string::npos) << error;
}

TEST(ClassLabels, ClassNames) {
  struct Case {
    const char* text;
    std::vector<std::string> names;  // empty: refused
  };
  const Case cases[] = {
      {"car,van,lorry,bus,bicycle,person", {"car", "van", "lorry", "bus", "bicycle", "person"}},
      {" car , small van", {"car", "small van"}},
      {"car", {"car"}},
      {"a,b,c,d,e,f,g,h,i", {"a", "b", "c", "d", "e", "f", "g", "h", "i"}},
      {"a,b,c,d,e,f,g,h,i,j", {}},
      {"", {}},
      {"car,,van", {}},
      {"car,van,", {}},
      {"car, ", {}},
      {"car,car", {}},
      {"big \"car\"", {}},
      {"car\tvan", {}},
  };
  for (const Case& c : cases) {
    // The vector starts filled, so a refusal can be seen to leave it untouched.
    std::vector<std::string> names = {"left alone when refused"};
    EXPECT_EQ(training::parseClassNames(c.text, names), !c.names.empty()) << c.text;
    if (!c.names.empty()) {
      EXPECT_EQ(names, c.names) << c.text;
    } else {
      EXPECT_EQ(names, std::vector<std::string>{"left alone when refused"}) << c.text;
    }
  }
}

// Each box gets the class of its own row, equal boxes theirs in turn.
TEST(ClassLabels, LookupGivesEachBoxItsRow) {
  const std::vector<LabelledBox> rows = {
      {"a.png", {1, 1, 5, 5}, "car", 2}, {"b.png", {1, 1, 5, 5}, "bus", 3},
      {"a.png", {1, 1, 5, 5}, "van", 4}, {"a.png", {7, 7, 5, 5}, "", 5}};
  const training::LabelLookup lookup(rows);
  // {7,7,5,5} matches the a.png row with an empty class. The three {1,1,5,5} boxes get car, van
  // and then "", since both rows are taken by then; b.png's bus row is never used. {2,2,5,5} has
  // no row.
  EXPECT_EQ(lookup.labelsOf("a.png", {{7, 7, 5, 5}, {1, 1, 5, 5}, {1, 1, 5, 5}, {1, 1, 5, 5},
                                      {2, 2, 5, 5}}),
            (std::vector<std::string>{"", "car", "van", "", ""}));
  // A picture with no rows gives "" for every box.
  EXPECT_EQ(lookup.labelsOf("c.png", {{1, 1, 5, 5}}), std::vector<std::string>{""});
}
