// traffic_station: counts every camera of a site in one process, keeps
// every crossing in one database and serves the dashboard.
//
//   traffic_station [--check] CONFIG
#include "parse_command_line.h"
#include "station.h"

#include "live_clock.h"
#include "quiet.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <iostream>
#include <optional>

namespace {

const char* const kProgram = "traffic_station";

std::atomic<bool> stopRequested{false};
std::atomic<bool> reloadRequested{false};

extern "C" void onSignal(int) { stopRequested.store(true); }
extern "C" void onHangUp(int) { reloadRequested.store(true); }

} // namespace

int main(int argc, char** argv) {
  runtime::silenceLibraryLogs();
  std::string path;
  CLI::App app{"Counts every camera of a site in one process, keeps every crossing in one "
               "database and serves a dashboard in the browser.",
               kProgram};
  bool checkOnly = false;
  app.add_option("CONFIG", path, "the station's configuration (TOML)")->required();
  app.add_flag("--check", checkOnly,
               "read the configuration and check every camera as its count would (files, "
               "sources, settings), say whether it is sound and start nothing");
  if (const std::optional<int> status = runtime::parseCommandLine(app, argc, argv, kProgram))
    return *status;

  station::StationConfig config;
  std::vector<std::string> problems = station::readStationConfig(path, config);
  // Every camera checked as its run would check it, whatever else is wrong,
  // so that each problem of the file is said at once.
  std::vector<counting::TrafficCountOptions> cameras = station::cameraOptions(config, problems);
  for (const std::string& problem : problems)
    std::cerr << kProgram << ": " << path << ": " << problem << std::endl;
  if (!problems.empty())
    return 1;
  if (checkOnly) {
    std::cout << path << ": sound, " << config.cameras.size() << " camera"
              << (config.cameras.size() == 1 ? "" : "s") << std::endl;
    return 0;
  }

  for (int signal : {SIGINT, SIGTERM})
    std::signal(signal, onSignal);
  std::signal(SIGHUP, onHangUp);  // re-read the configuration
  std::signal(SIGPIPE, SIG_IGN);  // a client gone mid-answer is no reason to stop
  // The clock QUILLMOR_TEST_CLOCK asks for (the measuring scripts run the
  // station's days fast), refused when malformed as traffic_count refuses it.
  std::string clockError;
  const std::optional<live::Clock> clock = live::Clock::fromEnvironment(clockError);
  if (!clock) {
    std::cerr << kProgram << ": " << clockError << std::endl;
    return 1;
  }
  station::Station site(config, std::move(cameras), std::cerr, *clock);
  std::string error;
  station::WebSettings web;
  web.port = config.port;
  if (!site.start(error, web)) {
    std::cerr << kProgram << ": " << error << std::endl;
    return 1;
  }
  std::cerr << kProgram << ": serving http://" << config.host << ":" << site.port() << "/ with "
            << config.cameras.size() << " camera" << (config.cameras.size() == 1 ? "" : "s")
            << std::endl;
  return site.run(stopRequested, &reloadRequested);
}
