// The command-line options of a live count, shared by the programs that
// count live sources: time limits, reconnection, rolling outputs, summaries.
#ifndef QUILLMOR_LIVE_LIVE_OPTIONS_H
#define QUILLMOR_LIVE_LIVE_OPTIONS_H

#include "live_outputs.h"
#include "live_connection.h"

#include <CLI/CLI.hpp>

#include <string>

namespace live {

struct LiveOptions {
  double timeout = 10;        // --timeout SECONDS
  double reconnectMax = 30;   // --reconnect-max SECONDS
  bool noRetry = false;       // --no-retry
  std::string rotate;         // --rotate hourly|daily (empty: one file)
  double summaryEvery = 60;   // --summary-every SECONDS

  LiveSettings settings() const;
  Rotation rotation() const;
};

// Adds the options to `app`, in a group of their own, with their ranges.
void addLiveOptions(CLI::App& app, LiveOptions& options);

// A line saying what is wrong with the options for this run, or empty:
// --rotate needs a live source and --csv.
std::string checkLiveOptions(const LiveOptions& options, bool liveSource, bool csv);

} // namespace live

#endif // QUILLMOR_LIVE_LIVE_OPTIONS_H
