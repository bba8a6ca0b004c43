// The hub's configuration file (TOML): one [hub] table saying where the hub
// listens, the token that guards it, and the central PostgreSQL database it
// reads (a libpq connection string or URI, its password in a password file
// or libpq's own means, never in the text).
#ifndef QUILLMOR_HUB_HUB_CONFIG_H
#define QUILLMOR_HUB_HUB_CONFIG_H

#include <string>
#include <string_view>
#include <vector>

namespace hub {

struct HubConfig {
  std::string host = "127.0.0.1";
  int port = 8090;
  std::string token;     // empty: none (only on the loopback)
  std::string postgres;  // libpq connection string or URI, without a password
  std::string passfile;  // libpq password file; empty: libpq's own (PGPASSFILE, ~/.pgpass)
  std::string path;      // the file it was read from
};

// Reads the configuration in `text`; `path` names it in messages and its
// folder is where a relative passfile lies. One line per problem, each
// naming the table and key ("[hub]: key \"postgres\": ..."), empty when it
// is sound. A password in the postgres text is refused without being
// repeated.
std::vector<std::string> parseHubConfig(std::string_view text, const std::string& path, HubConfig& config);

// The same for the file at `path` (one problem when it cannot be read: not
// there, no regular file, or larger than 1 MiB).
std::vector<std::string> readHubConfig(const std::string& path, HubConfig& config);

} // namespace hub

#endif // QUILLMOR_HUB_HUB_CONFIG_H
