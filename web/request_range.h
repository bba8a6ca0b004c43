// The time range of a request to a web service of the suite (`from` and
// `to` in its address), read one way by every service, so that an address
// that works on a station's API works on the hub's.
#ifndef QUILLMOR_WEB_REQUEST_RANGE_H
#define QUILLMOR_WEB_REQUEST_RANGE_H

#include <httplib.h>

#include <cstdint>
#include <string>

namespace web {

// Milliseconds since 1970, now.
std::int64_t nowMs();

// The `from` and `to` of `req` in milliseconds since 1970: ISO 8601 UTC
// ("2026-12-13T08:00:00Z", the seconds or the "Z" may be left out) or
// seconds since 1970. `from` defaults to `defaultFrom` (-1: the last
// midnight, UTC), `to` to now. False with one line in `why` when either is
// no time or `to` is before `from`.
bool readRange(const httplib::Request& req, std::int64_t& from, std::int64_t& to, std::string& why,
               std::int64_t defaultFrom = -1);

} // namespace web

#endif // QUILLMOR_WEB_REQUEST_RANGE_H
