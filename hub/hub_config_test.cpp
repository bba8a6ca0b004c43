// The hub's configuration: every problem of a file said at once, one line
// each naming the table and key, and a password never taken from the text.
#include "hub_config.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

TEST(HubConfig, SaysEveryProblemInOneLineNamingTableAndKey) {
  const std::string folder = support::scratchDir();
  support::writeFile(folder + "/open.pgpass", "*:*:*:*:secret\n");
  ::chmod((folder + "/open.pgpass").c_str(), 0644);
  const struct {
    std::string text;
    std::vector<std::string> problems;
  } cases[] = {
      {"", {"[hub]: the table is missing"}},
      {"[hub]\n", {"[hub]: key \"postgres\" is missing: the network's database (postgresql://USER@HOST/DATABASE)"}},
      {"[hub]\npostgres = \"postgresql://quillmor:hunter2@db.example/traffic\"\n",
       {"[hub]: key \"postgres\": holds a password; put it in the file of the \"passfile\" key (or "
        "~/.pgpass), never in the configuration"}},
      {"[hub]\npostgres = \"host=db password=hunter2\"\nlisten = \"0.0.0.0:8090\"\ntoken = \"short\"\n"
       "colour = 3\n[station]\n",
       {"[hub]: key \"colour\": unknown (the hub's keys are listen, postgres, passfile and token)",
        "[hub]: key \"postgres\": holds a password; put it in the file of the \"passfile\" key (or "
        "~/.pgpass), never in the configuration",
        "[hub]: key \"token\": is shorter than 8 characters",
        "\"station\": unknown (the file has one [hub] table)"}},
      {"[hub]\npostgres = \"host=db\"\nlisten = \"0.0.0.0:8090\"\n",
       {"[hub]: key \"listen\": \"0.0.0.0\" is not the loopback; give a \"token\" to listen there"}},
      {"[hub]\npostgres = \"host=db\"\nlisten = \"localhost:http\"\npassfile = \"open.pgpass\"\n",
       {"[hub]: key \"listen\": \"localhost:http\": the port \"http\" is not a number from 1 to 65535",
        "[hub]: key \"passfile\": \"" + folder + "/open.pgpass\" may be read by others, and libpq ignores "
        "such a file: chmod 600 it"}},
      {"[hub]\npostgres = \"postgresql://db.example:5432/traffic\"\nlisten = 8090\n",
       {"[hub]: key \"listen\": must be a string"}},
  };
  for (const auto& c : cases) {
    hub::HubConfig config;
    const std::vector<std::string> problems = hub::parseHubConfig(c.text, folder + "/hub.toml", config);
    EXPECT_EQ(problems, c.problems) << c.text;
    for (const std::string& p : problems)
      EXPECT_EQ(p.find("hunter2"), std::string::npos) << p;
  }
  hub::HubConfig config;
  EXPECT_TRUE(hub::parseHubConfig("[hub]\npostgres = \"host=db dbname=traffic\"\n", folder + "/hub.toml", config).empty());
  EXPECT_EQ(config.host, "127.0.0.1");
  EXPECT_EQ(config.port, 8090);
}

} // namespace
