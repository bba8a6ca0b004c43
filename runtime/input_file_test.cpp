// Given files are read only when they are regular and small enough, and an
// output naming an input under another path is caught.
#include "input_file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

// Writes `text` to `name` in the scratch folder and returns the full path.
std::string write(const std::string& name, const std::string& text) {
  const std::string path = support::scratchDir() + "/" + name;
  support::writeFile(path, text);
  return path;
}

TEST(InputFile, ReadsOnlyRegularFilesWithinTheLimit) {
  const std::string small = write("small.json", "{\"a\": 1}");
  const std::string fifo = support::scratchDir() + "/fifo";
  // A FIFO with no writer: opening it with a blocking open would wait for ever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each case gives a path, a limit, whether the read succeeds, and a phrase the error must hold.
  // The small file is 8 bytes, so the limits 100 and 8 pass and 7 fails.
  const struct {
    std::string path;
    std::size_t limit;
    bool ok;
    std::string says;
  } cases[] = {
      {small, 100, true, ""},
      {small, 8, true, ""},  // exactly the limit
      {small, 7, false, "larger than 7 bytes"},
      {"/dev/zero", 1 << 20, false, "not a regular file"},
      {fifo, 1 << 20, false, "not a regular file"},  // would otherwise wait for a writer
      {support::scratchDir(), 1 << 20, false, "a folder"},
      {support::scratchDir() + "/missing", 100, false, "No such file"},
  };
  // A failure must name the path in quotes and carry the phrase, e.g. "larger than 7 bytes" or
  // strerror's "No such file".
  for (const auto& c : cases) {
    std::string text, error;
    EXPECT_EQ(runtime::readRegularFile(c.path, c.limit, text, error), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(text, "{\"a\": 1}");
    } else {
      EXPECT_NE(error.find("\"" + c.path + "\""), std::string::npos) << error;
      EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
  }
}

TEST(InputFile, AnOutputThatIsAnInputUnderAnotherNameIsCaught) {
  const std::string cascade = write("cars.xml", "<x/>");
  const std::string link = support::scratchDir() + "/link.xml";
  // The symbolic link, the hard link and the "./" path below all reach the same device and inode
  // as cars.xml.
  std::filesystem::create_symlink(cascade, link);
  const std::string hard = support::scratchDir() + "/hard.xml";
  std::filesystem::create_hard_link(cascade, hard);
  // The video comes first and never matches, so each match has to be found against the second
  // input.
  const std::vector<runtime::NamedPath> inputs = {{"the video", write("v.avi", "v")},
                                                  {"the cascade", cascade}};
  // Every spelling of the cascade is caught. The empty --csv before it is skipped, and the message
  // shows the path exactly as given.
  for (const std::string& out : {cascade, link, hard, support::scratchDir() + "/./cars.xml"})
    EXPECT_EQ(runtime::outputOverInput({{"--csv", ""}, {"--json", out}}, inputs),
              "--json \"" + out + "\" is the cascade; refusing to write over an input");
  // The output does not exist yet, so it matches no input, and the empty --csv is skipped.
  EXPECT_EQ(runtime::outputOverInput({{"--json", support::scratchDir() + "/new.json"}, {"--csv", ""}}, inputs), "");
}

} // namespace
