// A station's place in the network: the [network] table of its
// configuration (its name, where it is, the central PostgreSQL database and
// the MQTT broker it reports to) and the position of each camera. The
// station's configuration reads them in the same pass as everything else,
// so every problem of the file is said at once.
#ifndef QUILLMOR_NETWORK_NETWORK_CONFIG_H
#define QUILLMOR_NETWORK_NETWORK_CONFIG_H

#include <toml++/toml.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace network {

struct NetworkConfig {
  std::string station;  // this site's name in the network: [A-Za-z0-9._-]{1,64}
  std::optional<double> latitude, longitude;  // degrees (WGS 84)
  // A libpq connection string or URI, without a password; empty: none.
  std::string postgres;
  // A libpq password file (PGPASSFILE's format), taken from the
  // configuration's folder when relative; empty: libpq's own (PGPASSFILE,
  // ~/.pgpass).
  std::string passfile;
  std::string mqtt;  // "mqtt://HOST:PORT"; empty: none
  std::string mqttTopic = "quillmor";
  std::string mqttUser;
  std::string mqttPassfile;  // the broker's password, alone in the file
};

// Whether two configurations say the same (a reload tells a change).
bool operator==(const NetworkConfig& a, const NetworkConfig& b);
inline bool operator!=(const NetworkConfig& a, const NetworkConfig& b) { return !(a == b); }

// Parses a configuration file's `text` as TOML into `root`. On a syntax
// error returns false with one line "PATH:LINE: what is wrong" in `problem`,
// `path` naming the file.
bool parseConfigText(std::string_view text, const std::string& path, toml::table& root,
                     std::string& problem);

// True for a station's name as the network allows it.
bool goodStationName(const std::string& name);

// Reads the [network] table `table` into `config`; `folder` is where
// relative files lie. One line per problem added to `problems`, each
// "network: key \"postgres\": ..."; a password in the postgres key's text is
// refused without being repeated.
void readNetworkTable(const toml::table& table, const std::filesystem::path& folder,
                      NetworkConfig& config, std::vector<std::string>& problems);

// A latitude (`longitude` false) or longitude in degrees from `node`: a
// number within -90..90 or -180..180. Empty with `why` set otherwise.
std::optional<double> readCoordinate(const toml::node& node, bool longitude, std::string& why);

// Why `conninfo` cannot name the network's database (empty, not a libpq
// connection string or URI, or holding a password, which is not repeated),
// or empty when it can. For the station's and the hub's postgres key.
std::string postgresProblem(const std::string& conninfo);

// Why libpq would not read the password file `path` (missing, no regular
// file, unreadable, or readable by others, which libpq ignores), or empty.
std::string passfileProblem(const std::string& path);

// The parts of a connection string that say which database it is, for
// messages: "host db.example port 5432 database traffic" (libpq's
// defaults where it says nothing). Never its password.
std::string describeConninfo(const std::string& conninfo);

// The connection string libpq is given: `conninfo` with the passfile set
// (when given), and short timeouts and keepalives where it sets none, so
// that a link that dies is noticed in seconds rather than minutes, and the
// server's view of it naming `program` unless it names itself. Empty with
// `error` set when libpq cannot read it.
std::string connectionString(const std::string& conninfo, const std::string& passfile,
                             std::string& error, const std::string& program = "traffic_station");

} // namespace network

#endif // QUILLMOR_NETWORK_NETWORK_CONFIG_H
