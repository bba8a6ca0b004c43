// The [network] table of a station's configuration (see network_config.h).
#include "network_config.h"

#include "mqtt_feed.h"

#include <libpq-fe.h>

#include <cmath>
#include <map>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace network {
namespace {

namespace fs = std::filesystem;

// Keywords given to libpq unless the connection string sets them: a link
// that fails must be noticed in seconds (libpq's defaults wait for as
// long as TCP does, minutes), and the server's view names the program.
const std::map<std::string, std::string> kLinkDefaults = {
    {"connect_timeout", "10"},    {"keepalives", "1"},      {"keepalives_idle", "30"},
    {"keepalives_interval", "10"}, {"keepalives_count", "3"}, {"tcp_user_timeout", "30000"},
    {"application_name", "traffic_station"},
};

// Lets the array that PQconninfoParse returns be released with PQconninfoFree when an Options goes
// out of scope, on every return path of the callers below.
struct OptionsDeleter {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsDeleter>;

// libpq's reading of `conninfo`: every keyword it knows with the value the
// text gives (none for the rest); null when it cannot read it. libpq's own
// message is not kept: it may quote the text, and with it a password.
Options parse(const std::string& conninfo) {
  // The message is freed at once whether parsing worked or not, so no text built from the
  // connection string outlives this call.
  char* message = nullptr;
  Options options(PQconninfoParse(conninfo.c_str(), &message));
  PQfreemem(message);
  return options;
}

// Walks the option array up to the entry whose keyword is null, which ends it. A keyword the array
// lacks, one present with no value, and a null Options all give an empty string, so callers cannot
// tell unset from empty.
std::string valueOf(const Options& options, const std::string& keyword) {
  for (const PQconninfoOption* o = options.get(); o && o->keyword; ++o)
    if (keyword == o->keyword && o->val)
      return o->val;
  return {};
}

// A value as a connection string's keyword=value pair takes it.
std::string conninfoValue(const std::string& value) {
  // Wraps the value in single quotes and puts a backslash before each quote and backslash. For
  // example, /p/it's.pass becomes '/p/it\'s.pass', and an empty value becomes '', so the pair
  // stays well formed.
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "'";
}

// An empty or absolute name is returned as given. A relative one is joined to the configuration's
// folder and normalized without touching the disk, so folder /etc/q with ../pg.pass gives
// /etc/pg.pass.
std::string fromFolder(const fs::path& folder, const std::string& file) {
  if (file.empty() || fs::path(file).is_absolute())
    return file;
  return (folder / file).lexically_normal().string();
}

// Empty when `path` is a regular file this process may read, else why not.
// With `private`, a file that its group or others may read is refused too,
// as libpq ignores such a password file.
std::string fileProblem(const std::string& path, bool ownerOnly) {
  // stat follows symbolic links, so a link to a regular file passes the regular-file test below.
  struct stat s {};
  if (::stat(path.c_str(), &s) != 0)
    return "\"" + path + "\" does not exist";
  if (!S_ISREG(s.st_mode))
    return "\"" + path + "\" is not a regular file";
  if (::access(path.c_str(), R_OK) != 0)
    return "\"" + path + "\" cannot be read by this user";
  // Any group or other permission bit counts, not only read. Mode 0640 or 0604 is refused, while
  // 0600 and 0400 pass.
  if (ownerOnly && (s.st_mode & (S_IRWXG | S_IRWXO)))
    return "\"" + path + "\" may be read by others, and libpq ignores such a file: chmod 600 it";
  return {};
}

} // namespace

// Every field is compared, the optional coordinates too, so an absent coordinate differs from any
// given one, and a reload that changes one key compares unequal.
bool operator==(const NetworkConfig& a, const NetworkConfig& b) {
  return a.station == b.station && a.latitude == b.latitude && a.longitude == b.longitude &&
         a.postgres == b.postgres && a.passfile == b.passfile && a.mqtt == b.mqtt &&
         a.mqttTopic == b.mqttTopic && a.mqttUser == b.mqttUser && a.mqttPassfile == b.mqttPassfile;
}

// `root` is assigned only when parsing succeeds; on an error it keeps its old contents and only
// `problem` is set.
bool parseConfigText(std::string_view text, const std::string& path, toml::table& root,
                     std::string& problem) {
  try {
    root = toml::parse(text, path);
    return true;
  } catch (const toml::parse_error& e) {
    // The line number is where the error's source region begins.
    problem = path + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
    return false;
  }
}

// Length is counted in bytes. The cast keeps a byte above 127 from reaching isalnum as a negative
// value, and the bytes of a letter such as ä are refused.
bool goodStationName(const std::string& name) {
  if (name.empty() || name.size() > 64)
    return false;
  for (const char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'))
      return false;
  return true;
}

// is_number holds for TOML integers as well as floats, so 45 is accepted like 45.0. NaN and
// infinities are refused, and the bounds are inclusive: 90 and -180 pass, 90.5 fails as a
// latitude.
std::optional<double> readCoordinate(const toml::node& node, bool longitude, std::string& why) {
  const double limit = longitude ? 180 : 90;
  const std::optional<double> v = node.is_number() ? node.value<double>() : std::nullopt;
  if (!v || !std::isfinite(*v) || *v < -limit || *v > limit) {
    why = std::string("must be a number of degrees from ") + (longitude ? "-180 to 180" : "-90 to 90");
    return std::nullopt;
  }
  return v;
}

void readNetworkTable(const toml::table& table, const fs::path& folder, NetworkConfig& config,
                      std::vector<std::string>& problems) {
  const auto say = [&](const std::string& key, const std::string& what) {
    problems.push_back("network: key \"" + key + "\": " + what);
  };
  // Each key is checked on its own in the table's order, so several bad keys give one line each;
  // checks that need more than one key follow the loop.
  for (const auto& [key, node] : table) {
    const std::string k(key.str());
    // Empty unless the node is a string; it is dereferenced only in branches past the is_string
    // test.
    const auto text = node.value<std::string>();
    if (k == "latitude" || k == "longitude") {
      std::string why;
      (k == "latitude" ? config.latitude : config.longitude) = readCoordinate(node, k == "longitude", why);
      if (!why.empty())
        say(k, why);
    } else if (k != "station" && k != "postgres" && k != "passfile" && k != "mqtt" &&
               k != "mqtt_topic" && k != "mqtt_user" && k != "mqtt_passfile") {
      say(k, "unknown (the network's keys are station, latitude, longitude, postgres, passfile, "
             "mqtt, mqtt_topic, mqtt_user and mqtt_passfile)");
    } else if (!node.is_string()) {
      say(k, "must be a string");
    } else if (k == "station") {
      // Values are stored even when refused, here and below; the caller goes by `problems`, not by
      // `config`, to know whether the table is usable.
      config.station = *text;
      if (!goodStationName(config.station))
        say(k, "must be 1 to 64 letters, digits, '.', '_' or '-'");
    } else if (k == "postgres") {
      config.postgres = *text;
      if (const std::string why = postgresProblem(config.postgres); !why.empty())
        say(k, why);
    } else if (k == "passfile" || k == "mqtt_passfile") {
      // An empty text stays empty through fromFolder and is reported as empty rather than looked
      // for on disk. Only the postgres password file must be owner-only; the broker's need only be
      // readable.
      const std::string path = fromFolder(folder, *text);
      (k == "passfile" ? config.passfile : config.mqttPassfile) = path;
      if (text->empty())
        say(k, "is empty");
      else if (const std::string why = k == "passfile" ? passfileProblem(path) : fileProblem(path, false);
               !why.empty())
        say(k, why);
    } else if (k == "mqtt") {
      config.mqtt = *text;
      // host and port are filled only to check the URL and are then dropped; only the text is
      // kept.
      std::string host;
      int port = 0;
      if (const std::string why = parseMqttUrl(*text, host, port); !why.empty())
        say(k, why);
    } else if (k == "mqtt_topic") {
      config.mqttTopic = *text;
      if (const std::string why = mqttTopicProblem(*text); !why.empty())
        say(k, why);
    } else if (k == "mqtt_user") {
      config.mqttUser = *text;
    }
  }
  // Tested on the table, not on config.station, so a station key that is present but invalid gives
  // only its own problem above.
  if (!table.contains("station"))
    problems.push_back("network: key \"station\" is missing: this site's name in the network");
  if (config.postgres.empty() && config.mqtt.empty())
    problems.push_back("network: neither \"postgres\" nor \"mqtt\" is given: where the station "
                       "sends its crossings");
  if (!config.passfile.empty() && config.postgres.empty())
    say("passfile", "is given without \"postgres\"");
  // mqtt_topic is looked up in the table because mqttTopic has a default and so cannot show
  // whether the key was given.
  if ((!config.mqttUser.empty() || !config.mqttPassfile.empty() || table.contains("mqtt_topic")) &&
      config.mqtt.empty())
    problems.push_back("network: the mqtt_ keys are given without \"mqtt\"");
}

// The empty test is placed before the parse result is read, so an empty text reads "is empty"
// rather than "not a connection string". No message repeats the text or its password.
std::string postgresProblem(const std::string& conninfo) {
  const Options options = parse(conninfo);
  if (conninfo.empty())
    return "is empty";
  if (!options)
    return "is not a libpq connection string or URI";
  if (!valueOf(options, "password").empty())
    return "holds a password; put it in the file of the \"passfile\" key (or ~/.pgpass), never in "
           "the configuration";
  return {};
}

std::string passfileProblem(const std::string& path) { return fileProblem(path, true); }

// Fills gaps in a fixed way: hostaddr when no host, the user as database when no dbname, 5432 when
// no port. For example, "dbname=t" gives "host (local socket) port 5432 database t".
std::string describeConninfo(const std::string& conninfo) {
  const Options options = parse(conninfo);
  if (!options)
    return "an unreadable connection string";
  std::string host = valueOf(options, "host");
  if (host.empty())
    host = valueOf(options, "hostaddr");
  std::string port = valueOf(options, "port");
  std::string database = valueOf(options, "dbname");
  if (database.empty())
    database = valueOf(options, "user");
  return "host " + (host.empty() ? std::string("(local socket)") : host) + " port " +
         (port.empty() ? std::string("5432") : port) + " database " +
         (database.empty() ? std::string("(the user's)") : database);
}

// Rebuilds the string from libpq's parse rather than appending to the text, so each keyword
// appears once, in libpq's order, with every value requoted.
std::string connectionString(const std::string& conninfo, const std::string& passfile,
                             std::string& error, const std::string& program) {
  const Options options = parse(conninfo);
  if (!options) {
    error = "the postgres key is not a libpq connection string or URI";
    return {};
  }
  std::string out;
  const auto add = [&out](const std::string& keyword, const std::string& value) {
    out += (out.empty() ? "" : " ") + keyword + "=" + conninfoValue(value);
  };
  // A keyword the text set keeps its value; one it left unset gets a kLinkDefaults value if
  // listed, else it is left out. The text's passfile is skipped when the argument gives one, which
  // is added after the loop, so the argument wins.
  for (const PQconninfoOption* o = options.get(); o->keyword; ++o) {
    const std::string keyword = o->keyword;
    if (keyword == "passfile" && !passfile.empty())
      continue;
    if (o->val)
      add(keyword, o->val);
    else if (const auto d = kLinkDefaults.find(keyword); d != kLinkDefaults.end())
      add(keyword, keyword == "application_name" ? program : d->second);
  }
  if (!passfile.empty())
    add("passfile", passfile);
  return out;
}

} // namespace network
