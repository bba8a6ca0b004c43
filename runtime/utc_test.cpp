// The suite's one way of writing and reading UTC: round trips, the forms
// each caller allows, and what is refused.
#include "utc.h"

#include <gtest/gtest.h>

namespace {

TEST(Utc, WritesMillisecondsAndReadsThemBack) {
  EXPECT_EQ(runtime::utcText(0), "1970-01-01T00:00:00.000Z");
  // -1 checks the borrowed second for times before 1970.
  EXPECT_EQ(runtime::utcText(-1), "1969-12-31T23:59:59.999Z");
  // The last instant of 9999 is the latest parseUtc accepts; it and a leap day must survive the
  // round trip unchanged.
  for (const char* text : {"2026-12-12T18:04:05.123Z", "2024-02-29T23:59:59.000Z",
                           "9999-12-31T23:59:59.999Z"}) {
    const auto ms = runtime::parseUtc(text);
    ASSERT_TRUE(ms) << text;
    EXPECT_EQ(runtime::utcText(*ms), text);
  }
}

TEST(Utc, ReadsEachFormOnlyWhereAllowed) {
  // addresses allows both extra forms: bare epoch seconds and a date without seconds or Z.
  const runtime::UtcForms full{}, addresses{true, true};
  struct Case {
    const char* text;
    runtime::UtcForms forms;
    // An empty ms means parseUtc must refuse the text.
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"1970-01-01T00:00:00.5Z", full, 500},
      {"1970-01-01T00:00:00.123456789Z", full, 123},
      {"1970-01-01T00:01:00Z", full, 60000},
      {"1797148800", addresses, 1797148800000},
      {"1797148800", full, std::nullopt},
      {"2026-12-13T08:00", addresses, 1797148800000},
      {"2026-12-13T08:00Z", addresses, 1797148800000},
      {"2026-12-13T08:00:00", addresses, 1797148800000},
      {"2026-12-13T08:00", full, std::nullopt},
      {"2026-12-13T08:00:00", full, std::nullopt},
      {"253402300800", addresses, std::nullopt},  // past 9999
      {"1969-12-31T23:59:59Z", full, std::nullopt},
      {"", addresses, std::nullopt},
      {"2026-12-12", addresses, std::nullopt},
      {"2026-13-01T00:00:00Z", addresses, std::nullopt},
      {"2026-12-12T18:04:05.Z", addresses, std::nullopt},
      {"2026-12-12T18:04:05.1234567890Z", addresses, std::nullopt},
      {"2026-12-12T18:04:05Zx", addresses, std::nullopt},
      {"2026-12-12 18:04:05Z", addresses, std::nullopt},
      {" 2026-12-12T18:04:05Z", full, std::nullopt},
  };
  // 253402300800 is one second past 9999, a fraction needs one to nine digits, and nothing may
  // precede the date or follow the Z.
  for (const Case& c : cases)
    EXPECT_EQ(runtime::parseUtc(c.text, c.forms), c.ms) << c.text;
}

} // namespace
