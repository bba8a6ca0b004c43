// Files written whole: the final name holds the old file or the new one,
// never a part, and no temporary file is left behind; a file replaced keeps
// its mode, owner and group (or is left alone), and a link stays a link.
#include "whole_file.h"

#include "process.h"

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
  static struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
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

TEST_F(WholeFileTest, AFileReplacedKeepsItsModeOwnerAndGroupFromTheStart) {
  // Root may give a file any owner; others can only keep their own.
  const bool root = ::geteuid() == 0;
  const struct {
    mode_t mode;
    uid_t owner;
    gid_t group;
  } cases[] = {
      {0600, ::geteuid(), ::getegid()},  // a configuration holding a token
      {0640, root ? 12345u : ::geteuid(), root ? 23456u : ::getegid()},
      {0400, ::geteuid(), ::getegid()},
      {04755, root ? 12345u : ::geteuid(), ::getegid()},  // set-user-ID survives the owner's change
  };
  for (const auto& c : cases) {
    const std::string path = dir_ + "/station.toml";
    std::ofstream(path) << "token = \"secret\"\n";
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    runtime::WholeFile file;
    std::string reason;
    ASSERT_TRUE(file.open(path, reason)) << reason;
    // The new file, before a byte is in it, is no more open than the old.
    std::vector<std::string> names = entries();
    ASSERT_EQ(names.size(), 2u);
    const std::string part = dir_ + "/" + (names[0] == "station.toml" ? names[1] : names[0]);
    EXPECT_EQ(statOf(part).st_mode & 0777 & ~c.mode, 0u) << std::oct << c.mode;
    std::fputs("token = \"changed\"\n", file.stream());
    ASSERT_TRUE(file.commit(reason)) << reason;
    const struct stat st = statOf(path);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << c.mode;
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, c.group);
    EXPECT_EQ(read(path), "token = \"changed\"\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"station.toml"});
    ::unlink(path.c_str());
  }
}

TEST_F(WholeFileTest, WritesThroughSymbolicLinksToTheirTarget) {
  // etc/station.toml -> ../conf/current.toml -> v2.toml, each relative to
  // its own folder; and a link to a file not there yet.
  ::mkdir((dir_ + "/etc").c_str(), 0755);
  ::mkdir((dir_ + "/conf").c_str(), 0755);
  std::ofstream(dir_ + "/conf/v2.toml") << "old";
  ASSERT_EQ(::chmod((dir_ + "/conf/v2.toml").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("v2.toml", (dir_ + "/conf/current.toml").c_str()), 0);
  ASSERT_EQ(::symlink("../conf/current.toml", (dir_ + "/etc/station.toml").c_str()), 0);
  ASSERT_EQ(::symlink("new.toml", (dir_ + "/etc/later.toml").c_str()), 0);
  std::string error;
  ASSERT_TRUE(runtime::writeWholeFile(dir_ + "/etc/station.toml", "new", error)) << error;
  ASSERT_TRUE(runtime::writeWholeFile(dir_ + "/etc/later.toml", "made", error)) << error;
  EXPECT_TRUE(S_ISLNK(statOf(dir_ + "/etc/station.toml").st_mode));
  EXPECT_TRUE(S_ISLNK(statOf(dir_ + "/conf/current.toml").st_mode));
  EXPECT_TRUE(S_ISLNK(statOf(dir_ + "/etc/later.toml").st_mode));
  EXPECT_EQ(read(dir_ + "/conf/v2.toml"), "new");
  EXPECT_EQ(statOf(dir_ + "/conf/v2.toml").st_mode & 0777, 0600u);
  EXPECT_EQ(read(dir_ + "/etc/new.toml"), "made");
  ASSERT_EQ(::symlink("loop", (dir_ + "/loop").c_str()), 0);
  EXPECT_FALSE(runtime::writeWholeFile(dir_ + "/loop", "x", error));
  EXPECT_NE(error.find("\"" + dir_ + "/loop\""), std::string::npos) << error;
}

TEST_F(WholeFileTest, RefusesAFileWhoseOwnerItCannotKeep) {
  // A process of another user (nobody) may make files in the folder but
  // not give one root's ownership: the file stays root's, whole.
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to make a file of another user";
  const std::string path = dir_ + "/station.toml";
  std::ofstream(path) << "token = \"secret\"\n";
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const std::string said = support::asUser(65534, [&] {
    std::string error;
    return runtime::writeWholeFile(path, "token = \"stolen\"\n", error) ? std::string("written") : error;
  });
  EXPECT_EQ(said.rfind("cannot write \"" + path + "\": it belongs to user 0 and group 0", 0), 0u)
      << said;
  EXPECT_EQ(read(path), "token = \"secret\"\n");
  EXPECT_EQ(statOf(path).st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"station.toml"});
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
