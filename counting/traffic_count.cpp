// traffic_count: counts the vehicles that pass counting lines in a road
// video, by direction, with one CSV row per crossing and a JSON summary.
//
//   traffic_count CASCADE VIDEO [--line X1,Y1,X2,Y2[,NAME]]... [options]
//   traffic_count --detector DETECTOR [--detector DETECTOR]... VIDEO [options]
//   traffic_count --check ...   (the same options: checked, nothing run)
//
// The window (unless --no-window, or when there is no display) shows the
// tracked vehicles and the lines with their totals; Space pauses until the
// next key, Esc ends the run with every output completed.
#include "parse_command_line.h"
#include "count_detectors.h"
#include "traffic_count_options.h"
#include "traffic_count_plan.h"
#include "traffic_count_run.h"

#include "quiet.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace {

const char* const kProgram = "traffic_count";

std::atomic<bool> stopRequested{false};

extern "C" void onSignal(int) { stopRequested.store(true); }

} // namespace

int main(int argc, char** argv) {
  runtime::silenceLibraryLogs();

  counting::TrafficCountOptions o;
  o.run.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  CLI::App app{"Counts the vehicles that cross counting lines in a road video, by direction.",
               kProgram};
  counting::addTrafficCountOptions(app, o);
  bool checkOnly = false;
  app.add_flag("--check", checkOnly,
               "read and check every option and input as a run would, open nothing for writing "
               "and count nothing: no output and status 0 when all is sound, else one line per "
               "problem and status 1");
  if (const std::optional<int> status = runtime::parseCommandLine(app, argc, argv, kProgram))
    return *status;
  if (const std::string wrong = counting::settleDetectorArguments(app, o); !wrong.empty()) {
    std::cerr << kProgram << ": " << wrong << " (see --help)" << std::endl;
    return 1;
  }

  if (checkOnly) {
    counting::TrafficCountPlan plan;
    const std::vector<counting::OptionProblem> problems = counting::planTrafficCount(o, plan);
    for (const counting::OptionProblem& problem : problems)
      std::cerr << kProgram << ": " << problem.text << std::endl;
    return problems.empty() ? 0 : 1;
  }

  // A stop signal, or a hung-up terminal or closed pipe, ends the run with
  // its outputs completed, as Esc does.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
    std::signal(signal, onSignal);
  counting::TrafficCountIo io(std::cout, std::cerr, stopRequested);
  io.viewer = [](counting::PictureRelay& relay, std::atomic<bool>& stop) {
    counting::showCountingWindow(relay, stop, std::cerr);
  };
  if (::isatty(STDERR_FILENO))
    io.progress = stderr;
  return counting::runTrafficCount(o, io);
}
