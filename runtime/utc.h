// Times as the suite writes and reads them: UTC in ISO 8601 with
// milliseconds, "2026-12-13T08:00:00.000Z". One formatter and one parser for
// every file, report and address of the suite, so that what one part writes
// another reads back the same.
#ifndef QUILLMOR_RUNTIME_UTC_H
#define QUILLMOR_RUNTIME_UTC_H

#include <cstdint>
#include <optional>
#include <string>

namespace runtime {

// `ms` milliseconds since 1970 (before it too) as "2026-12-13T08:00:00.000Z".
std::string utcText(std::int64_t ms);

// Which forms parseUtc takes beyond the full "YYYY-MM-DDTHH:MM:SS[.F]Z".
struct UtcForms {
  bool epochSeconds = false;  // also whole seconds since 1970, "1797148800" (up to 12 digits)
  bool shortForms = false;    // the seconds (with their fraction) and the "Z" may be left out
};

// Reads a UTC time "YYYY-MM-DDTHH:MM:SS[.F]Z" (F one to nine digits, kept to
// the millisecond, truncated) from 1970 to the end of 9999, or the further
// forms `forms` allows, as milliseconds since 1970; empty when `text` is
// none of them or out of that range.
std::optional<std::int64_t> parseUtc(const std::string& text, UtcForms forms = {});

} // namespace runtime

#endif // QUILLMOR_RUNTIME_UTC_H
