// Files written whole: the final name holds the old file or the new one,
// never a part, and no temporary file is left behind.
#include "whole_file.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

class WholeFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "whole-file-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.push_back(e->d_name);
    ::closedir(d);
    return names;
  }
  static std::string read(const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  }

  std::string dir_;
};

TEST_F(WholeFileTest, ReplacesTheFileAndLeavesNothingElse) {
  const std::string path = dir_ + "/out.json";
  std::ofstream(path) << "old";
  std::string error;
  ASSERT_TRUE(runtime::writeWholeFile(path, "new\n", error)) << error;
  EXPECT_EQ(read(path), "new\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"out.json"});
  // The mode a plain creation gives: 0666 less the umask.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST_F(WholeFileTest, AFileNotCommittedLeavesTheOldOneAsItWas) {
  const std::string path = dir_ + "/cascade.xml";
  std::ofstream(path) << "old";
  {
    runtime::WholeFile file;
    std::string reason;
    ASSERT_TRUE(file.open(path, reason)) << reason;
    std::fputs("half of a new", file.stream());
  }  // dropped, as when a writer fails half-way
  EXPECT_EQ(read(path), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"cascade.xml"});
}

TEST_F(WholeFileTest, TwoWritersOfOnePathEachKeepTheirOwnFile) {
  const std::string path = dir_ + "/params.xml";
  runtime::WholeFile first, second;
  std::string reason;
  ASSERT_TRUE(first.open(path, reason));
  ASSERT_TRUE(second.open(path, reason));
  std::fputs("first", first.stream());
  std::fputs("second", second.stream());
  ASSERT_TRUE(second.commit(reason)) << reason;
  ASSERT_TRUE(first.commit(reason)) << reason;
  EXPECT_EQ(read(path), "first");
  EXPECT_EQ(entries(), std::vector<std::string>{"params.xml"});
}

TEST_F(WholeFileTest, RefusesPathsThatCannotBeWrittenNamingThem) {
  ::mkdir((dir_ + "/folder").c_str(), 0755);
  for (const std::string& path : {dir_ + "/folder", dir_ + "/missing/out.csv"}) {
    std::string error;
    EXPECT_FALSE(runtime::writeWholeFile(path, "x", error)) << path;
    EXPECT_NE(error.find("\"" + path + "\""), std::string::npos) << error;
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"folder"});
}

TEST_F(WholeFileTest, WritesADeviceInPlace) {
  std::string error;
  EXPECT_TRUE(runtime::writeWholeFile("/dev/null", "x", error)) << error;
}

} // namespace
