/*
 * Unit tests for the runtime helpers, each a table of cases run through one function: display
 * detection, the standard-error silencer, key classification, CSV quoting and CSV reading. The
 * display test rewrites the process environment before each call, so every case sets all three
 * variables. The CSV tests pair csvField with readCsv, so a change to either side's quoting shows
 * up as a failed round trip.
 */
#include "csv_field.h"
#include "display.h"
#include "keys.h"
#include "quiet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Sets or clears the three variables that decide whether there is a display.
void setDisplayEnvironment(const char* display, const char* wayland, const char* platform) {
  // A null value unsets the variable rather than setting it to an empty string; the table tries
  // both and expects neither to count as a display.
  const auto put = [](const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  };
  put("DISPLAY", display);
  put("WAYLAND_DISPLAY", wayland);
  put("QT_QPA_PLATFORM", platform);
}

TEST(Display, AvailableByEnvironment) {
  struct Case {
    const char* display;
    const char* wayland;
    const char* platform;
    bool available;
  };
  // DISPLAY or WAYLAND_DISPLAY being non-empty is enough, while QT_QPA_PLATFORM counts only as
  // "offscreen"; "xcb" or "wayland" alone give no display.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, false}, {"", "", "", false},
      {":0", nullptr, nullptr, true},     {nullptr, "wayland-0", nullptr, true},
      {nullptr, nullptr, "offscreen", true}, {nullptr, nullptr, "xcb", false},
      {nullptr, nullptr, "wayland", false},
  };
  for (const Case& c : cases) {
    setDisplayEnvironment(c.display, c.wayland, c.platform);
    EXPECT_EQ(runtime::displayAvailable(), c.available)
        << "DISPLAY=" << (c.display ? c.display : "(unset)")
        << " WAYLAND_DISPLAY=" << (c.wayland ? c.wayland : "(unset)")
        << " QT_QPA_PLATFORM=" << (c.platform ? c.platform : "(unset)");
  }
}

TEST(QuietStandardError, SwallowsWhileAliveAndRestores) {
  // Capture starts before the silencer, so the test checks that the stream is put back onto the
  // captured one: only the line written after the silencer's scope may appear.
  testing::internal::CaptureStderr();
  {
    const runtime::QuietStandardError quiet;
    std::fputs("decoder noise\n", stderr);
  }
  std::fputs("our line\n", stderr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "our line\n");
}

// Silencers on two threads overlap without nesting: the stream comes back
// when the last one ends, not when the first one that began does.
TEST(QuietStandardError, OverlappingSilencersRestoreTheStream) {
  testing::internal::CaptureStderr();
  auto first = std::make_unique<runtime::QuietStandardError>();
  auto second = std::make_unique<runtime::QuietStandardError>();
  // The first silencer ends while the second still lives, so the next line must still be
  // swallowed.
  first.reset();
  std::fputs("noise while the second lives\n", stderr);
  second.reset();
  std::fputs("our line\n", stderr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "our line\n");
}

// Key codes as the X back end reports them: special keys are key symbols
// whose low byte can look like a letter; modifier state may sit above 16 bits.
TEST(Keys, QuitAndModifierKeys) {
  struct Case {
    int key;
    bool quits;
    bool modifier;
  };
  const Case cases[] = {
      {27, true, false},       {'q', true, false},      {'Q', true, false},
      {0xff1b, true, false},   {0x10071, true, false},  {0x4001b, true, false},
      {' ', false, false},     {'a', false, false},     {-1, false, false},
      {0xff51, false, false},  {0xff52, false, false},  {0xffbe, false, false},  // Left, Up, F1
      {0x0651, false, false},  {0xff0d, false, false},                           // a keysym ending in 'Q', Return
      {0xffe1, false, true},   {0xffe3, false, true},   {0xffe9, false, true},   // Shift, Control, Alt
      {0xffe5, false, true},   {0xff7f, false, true},   {0xff14, false, true},   // Caps, Num, Scroll Lock
      {0xfe03, false, true},   {0xfe13, false, true},   {0x1ffe1, false, true},  // AltGr, ISO level 5 lock
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runtime::isQuitKey(c.key), c.quits) << std::hex << c.key;
    // Escape is expected exactly for quit keys whose low byte is 0x1b (27, 0xff1b and 0x4001b
    // here), never for 'q' or 'Q'.
    const bool escape = c.quits && (c.key & 0xff) == 0x1b;
    EXPECT_EQ(runtime::isEscapeKey(c.key), escape) << std::hex << c.key;
    EXPECT_EQ(runtime::isModifierKey(c.key), c.modifier) << std::hex << c.key;
  }
}

} // namespace

// A field holding a comma, quote or line break is quoted with inner quotes doubled; one starting
// with =, +, -, @, a tab or a carriage return gets a leading apostrophe, "\r=1" gets both, and
// "a=b" is left alone.
TEST(CsvField, QuotesWhatMustBeQuotedAndDisarmsFormulas) {
  const struct {
    const char* text;
    const char* field;
  } cases[] = {
      {"north", "north"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\r=1", "\"'\r=1\""},
      {"a=b", "a=b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(runtime::csvField(c.text), c.field) << c.text;
}

// Every field csvField writes reads back as the text it was given, in any
// place of a record.
TEST(ReadCsv, ReadsBackWhatCsvFieldWrites) {
  const std::vector<std::string> texts = {
      "north", "", "a,b", "say \"hi\"", "two\nlines", "=HYPERLINK(\"http://x\",\"y\")",
      "+1", "-1", "@SUM(A1)", "\tx", "\r=1", "a=b", "\r\n", "\"",
  };
  std::string text;
  for (const std::string& t : texts)
    text += runtime::csvField(t) + "," + runtime::csvField(t) + "\r\n";
  std::vector<runtime::CsvRecord> records;
  std::string problem;
  ASSERT_TRUE(runtime::readCsv(text, records, problem)) << problem;
  ASSERT_EQ(records.size(), texts.size());
  int line = 1;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(records[i].fields, std::vector<std::string>(2, texts[i])) << texts[i];
    EXPECT_EQ(records[i].line, line) << texts[i];
    // Each record ends in one line break, and each break inside the text appears twice, once per
    // field; the record after "two\nlines" therefore starts three lines further down.
    line += 1 + 2 * static_cast<int>(std::count(texts[i].begin(), texts[i].end(), '\n'));
  }
}

TEST(ReadCsv, RecordsLinesAndProblems) {
  struct Case {
    const char* text;
    std::vector<std::vector<std::string>> records;
    const char* problem;
  };
  // Blank lines yield no record and a lone carriage return stays in its field. On a problem the
  // records before it are kept; an unclosed quote is reported at the line where it opens (2), not
  // where the text ends.
  const Case cases[] = {
      {"", {}, ""},
      {"\n\r\n", {}, ""},
      {"a,b\n\nc", {{"a", "b"}, {"c"}}, ""},
      {",\n", {{"", ""}}, ""},
      {"a,\"\"\n", {{"a", ""}}, ""},
      {"'x,'+", {{"'x", "+"}}, ""},
      {"a\rb,c\n", {{"a\rb", "c"}}, ""},
      {"\xEF\xBB\xBF" "a,b\n", {{"a", "b"}}, ""},
      {"a\n\"b\nc", {{"a"}}, "line 2: a quoted field is never closed"},
      {"a\n\"b\"c\n", {{"a"}}, "line 2: text after a closing quote"},
      {"\"b\n\" c\n", {}, "line 2: text after a closing quote"},
  };
  for (const Case& c : cases) {
    std::vector<runtime::CsvRecord> records;
    std::string problem;
    // readCsv must succeed exactly when the case expects no problem text.
    EXPECT_EQ(runtime::readCsv(c.text, records, problem), *c.problem == '\0') << c.text;
    EXPECT_EQ(problem, c.problem) << c.text;
    std::vector<std::vector<std::string>> fields;
    for (const runtime::CsvRecord& r : records)
      fields.push_back(r.fields);
    EXPECT_EQ(fields, c.records) << c.text;
  }
}
