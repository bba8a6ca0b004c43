// Where a web service of the suite listens, as its configuration says it
// ("HOST:PORT"), and whether that is the loopback: the rule every service
// keeps is that anything but the loopback needs a token.
#ifndef QUILLMOR_WEB_LISTEN_ADDRESS_H
#define QUILLMOR_WEB_LISTEN_ADDRESS_H

#include <string>

namespace web {

// Reads "HOST:PORT" ("[::1]:8080" for an IPv6 address) into `host` and
// `port` (1 to 65535); false with why in `why` (without the text itself)
// when it is not one.
bool readListen(const std::string& text, std::string& host, int& port, std::string& why);

// True when every address `host` resolves to is a loopback address
// (127.0.0.0/8, ::1); false when it does not resolve.
bool isLoopback(const std::string& host);

} // namespace web

#endif // QUILLMOR_WEB_LISTEN_ADDRESS_H
