// The hub's configuration file (see hub_config.h).
#include "hub_config.h"

#include "input_file.h"
#include "listen_address.h"
#include "station_config.h"

#include <libpq-fe.h>
#include <toml++/toml.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace hub {
namespace {

namespace fs = std::filesystem;

// A configuration this large is no configuration; the limit keeps a path
// to /dev/zero or a huge file from filling the memory.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

// Why `conninfo` cannot be the postgres key, or empty. libpq's own message
// is not kept: it may quote the text, and with it a password.
std::string conninfoProblem(const std::string& conninfo) {
  if (conninfo.empty())
    return "is empty";
  char* message = nullptr;
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(
      PQconninfoParse(conninfo.c_str(), &message), PQconninfoFree);
  PQfreemem(message);
  if (!options)
    return "is not a libpq connection string or URI";
  for (const PQconninfoOption* o = options.get(); o->keyword; ++o)
    if (std::string(o->keyword) == "password" && o->val && *o->val)
      return "holds a password; put it in the file of the \"passfile\" key (or ~/.pgpass), never "
             "in the configuration";
  return {};
}

// Why libpq would not read the password file `path`, or empty: it must be
// a regular file this user may read, and no one else may (libpq ignores a
// file its group or others may read).
std::string passfileProblem(const std::string& path) {
  struct stat s {};
  if (::stat(path.c_str(), &s) != 0)
    return station::quoted(path) + " does not exist";
  if (!S_ISREG(s.st_mode))
    return station::quoted(path) + " is not a regular file";
  if (::access(path.c_str(), R_OK) != 0)
    return station::quoted(path) + " cannot be read by this user";
  if (s.st_mode & (S_IRWXG | S_IRWXO))
    return station::quoted(path) + " may be read by others, and libpq ignores such a file: chmod 600 it";
  return {};
}

} // namespace

std::vector<std::string> parseHubConfig(std::string_view text, const std::string& path, HubConfig& config) {
  config = HubConfig();
  config.path = path;
  toml::table root;
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    std::ostringstream line;
    line << path << ":" << e.source().begin.line << ": " << e.description();
    return {line.str()};
  }
  std::vector<std::string> problems;
  const fs::path folder = fs::absolute(fs::path(path)).parent_path();
  const auto say = [&](const std::string& key, const std::string& what) {
    problems.push_back("[hub]: key " + station::quoted(key) + ": " + what);
  };
  bool haveHub = false;
  for (const auto& [name, node] : root) {
    if (name.str() != "hub" || !node.is_table()) {
      problems.push_back(station::quoted(std::string(name.str())) + ": unknown (the file has one [hub] table)");
      continue;
    }
    haveHub = true;
    for (const auto& [key, value] : *node.as_table()) {
      const std::string k(key.str());
      const auto given = value.value<std::string>();
      if (k != "listen" && k != "postgres" && k != "passfile" && k != "token") {
        say(k, "unknown (the hub's keys are listen, postgres, passfile and token)");
      } else if (!value.is_string()) {
        say(k, "must be a string");
      } else if (k == "listen") {
        std::string why;
        if (!web::readListen(*given, config.host, config.port, why))
          say(k, station::quoted(*given) + ": " + why);
      } else if (k == "postgres") {
        config.postgres = *given;
        if (const std::string why = conninfoProblem(*given); !why.empty())
          say(k, why);
      } else if (k == "passfile") {
        config.passfile = given->empty() || fs::path(*given).is_absolute()
                              ? *given
                              : (folder / *given).lexically_normal().string();
        if (given->empty())
          say(k, "is empty");
        else if (const std::string why = passfileProblem(config.passfile); !why.empty())
          say(k, why);
      } else if (k == "token") {
        if (given->size() < 8)
          say(k, "is shorter than 8 characters");
        config.token = *given;
      }
    }
    if (!node.as_table()->contains("postgres"))
      problems.push_back("[hub]: key \"postgres\" is missing: the network's database "
                         "(postgresql://USER@HOST/DATABASE)");
  }
  if (!haveHub)
    problems.push_back("[hub]: the table is missing");
  else if (!web::isLoopback(config.host) && config.token.empty())
    problems.push_back("[hub]: key \"listen\": " + station::quoted(config.host) +
                       " is not the loopback; give a \"token\" to listen there");
  return problems;
}

std::vector<std::string> readHubConfig(const std::string& path, HubConfig& config) {
  std::string text, error;
  if (!runtime::readRegularFile(path, kMaxConfigBytes, text, error)) {
    config = HubConfig();
    return {"the configuration: " + error};
  }
  return parseHubConfig(text, path, config);
}

} // namespace hub
