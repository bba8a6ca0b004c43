// traffic_hub's run (see hub_run.h).
#include "hub_run.h"

#include "hub_config.h"
#include "hub_database.h"
#include "hub_web.h"
#include "network_config.h"
#include "parse_command_line.h"
#include "pg_schema.h"

#include <CLI/CLI.hpp>
#include <pqxx/connection>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

namespace hub {
namespace {

const char* const kProgram = "traffic_hub";

// Set only by onSignal and polled by the serving loop at the end of runHub; atomic so that the
// store made in the handler is seen by that loop.
std::atomic<bool> stopRequested{false};

// Does nothing but set the flag, so the server is stopped from the main thread, within about 100
// ms of SIGINT or SIGTERM.
extern "C" void onSignal(int) { stopRequested.store(true); }

// The schema made or upgraded: 0, or 1 with one line.
int initDatabase(const std::string& path, const std::string& conninfo, const std::string& label) {
  // The connection is opened just for this and closed when the try block ends; a server that
  // cannot be reached lands in the catch as one line, not a crash.
  try {
    pqxx::connection db(conninfo);
    const std::string problem = network::initSchema(db);
    if (!problem.empty()) {
      std::cerr << kProgram << ": " << label << ": " << problem << std::endl;
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": " << label << ": " << network::pgMessage(e.what()) << std::endl;
    return 1;
  }
  std::cout << path << ": the database (" << label << ") holds the network's schema, version "
            << network::kSchemaVersion << std::endl;
  return 0;
}

} // namespace

int runHub(int argc, char** argv) {
  std::string path;
  bool checkOnly = false, initDb = false;
  CLI::App app{"Serves a network of counting stations from the central PostgreSQL database "
               "they send their crossings to: the network's page, each station's page, study "
               "reports, the counts and crossings as JSON and CSV, and metrics.",
               kProgram};
  app.add_option("CONFIG", path, "the hub's configuration (TOML)")->required();
  auto* check = app.add_flag("--check", checkOnly,
                             "read the configuration, say whether it is sound and start nothing");
  app.add_flag("--init-db", initDb,
               "make the network's schema in the configured database, or upgrade it to this "
               "build's; harmless on a database that has it")
      ->excludes(check);
  // A status here means the program ends at once (help shown or a bad command line); none means
  // carry on.
  if (const std::optional<int> status = runtime::parseCommandLine(app, argc, argv, kProgram))
    return *status;

  HubConfig config;
  // Every problem is printed, one per line, before giving up, so one run shows them all.
  const std::vector<std::string> problems = readHubConfig(path, config);
  for (const std::string& problem : problems)
    std::cerr << kProgram << ": " << path << ": " << problem << std::endl;
  if (!problems.empty())
    return 1;
  std::string error;
  // An empty result means failure, with the reason left in `error`.
  const std::string conninfo = network::connectionString(config.postgres, config.passfile, error, kProgram);
  if (conninfo.empty()) {
    std::cerr << kProgram << ": " << path << ": " << error << std::endl;
    return 1;
  }
  const std::string label = network::describeConninfo(config.postgres);
  // --check returns before any connection is tried: only the configuration is judged.
  if (checkOnly) {
    std::cout << path << ": sound, the database at " << label << std::endl;
    return 0;
  }
  if (initDb)
    return initDatabase(path, conninfo, label);

  // Handlers are installed only on the serving path; --check and --init-db have returned above.
  for (int signal : {SIGINT, SIGTERM})
    std::signal(signal, onSignal);
  std::signal(SIGPIPE, SIG_IGN);  // a client gone mid-answer is no reason to stop
  // A database of another schema is refused at once; one that cannot be
  // reached now is said, and served as 503 until it is back.
  try {
    // This connection serves only the schema check and is closed before serving; an unreachable
    // database falls to the catch and serving goes on regardless.
    pqxx::connection db(conninfo);
    const std::string problem = network::checkSchema(db);
    if (!problem.empty()) {
      std::cerr << kProgram << ": " << label << ": " << problem << std::endl;
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": " << label << ": " << network::pgMessage(e.what())
              << " (serving; its pages answer 503 until it is back)" << std::endl;
  }
  // Made even when the check above could not connect.
  const Database db(conninfo, label);
  HubSettings settings;
  settings.host = config.host;
  settings.port = config.port;
  settings.token = config.token;
  HubWeb web(db, settings);
  if (!web.start(error)) {
    std::cerr << kProgram << ": " << error << std::endl;
    return 1;
  }
  std::cerr << kProgram << ": serving http://" << config.host << ":" << web.port()
            << "/ from the database at " << label << std::endl;
  // Sleeps in steps of 100 ms until a signal sets the flag.
  while (!stopRequested)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  web.stop();
  return 0;
}

} // namespace hub
