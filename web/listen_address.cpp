// Where a web service listens, and whether that is the loopback (see
// listen_address.h).
#include "listen_address.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

namespace web {

bool readListen(const std::string& text, std::string& host, int& port, std::string& why) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    why = "write it as HOST:PORT, e.g. 127.0.0.1:8080";
    return false;
  }
  std::string name = text.substr(0, colon);
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  const std::string digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(digits) < 1 || std::stoi(digits) > 65535) {
    // The port named only when it is printable: a message stays one line.
    const bool printable = std::all_of(digits.begin(), digits.end(), [](char c) {
      return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    });
    why = "the port " + (printable ? "\"" + digits + "\" " : std::string()) +
          "is not a number from 1 to 65535";
    return false;
  }
  host = name;
  port = std::stoi(digits);
  return true;
}

bool isLoopback(const std::string& host) {
  // Resolved as the server will resolve it to listen: a name that merely
  // starts with "127." may be anyone's.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
    return false;
  bool loopback = found != nullptr;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET)
      loopback = loopback && (ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr) >> 24) == 127;
    else if (a->ai_family == AF_INET6)
      loopback = loopback && IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
    else
      loopback = false;
  }
  ::freeaddrinfo(found);
  return loopback;
}

} // namespace web
