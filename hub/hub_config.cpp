// The hub's configuration file (see hub_config.h).
#include "hub_config.h"

#include "input_file.h"
#include "listen_address.h"
#include "network_config.h"
#include "station_config.h"

#include <toml++/toml.h>

#include <filesystem>

namespace hub {
namespace {

namespace fs = std::filesystem;

// A configuration this large is no configuration; the limit keeps a path
// to /dev/zero or a huge file from filling the memory.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

} // namespace

std::vector<std::string> parseHubConfig(std::string_view text, const std::string& path, HubConfig& config) {
  config = HubConfig();
  config.path = path;
  toml::table root;
  if (std::string problem; !network::parseConfigText(text, path, root, problem))
    return {problem};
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
        if (const std::string why = network::postgresProblem(*given); !why.empty())
          say(k, why);
      } else if (k == "passfile") {
        config.passfile = given->empty() || fs::path(*given).is_absolute()
                              ? *given
                              : (folder / *given).lexically_normal().string();
        if (given->empty())
          say(k, "is empty");
        else if (const std::string why = network::passfileProblem(config.passfile); !why.empty())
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
