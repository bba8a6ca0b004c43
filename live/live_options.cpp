/*
 * Registers the live-source command-line options with CLI11 and turns the parsed values into
 * LiveSettings and a Rotation. checkLiveOptions() rejects --rotate when it is combined with a
 * source or output that cannot use it.
 */
#include "live_options.h"

namespace live {

LiveSettings LiveOptions::settings() const {
  LiveSettings s;
  s.timeoutSeconds = timeout;
  s.reconnectMaxSeconds = reconnectMax;
  // retry is the inverse of --no-retry, so retrying is the default.
  s.retry = !noRetry;
  return s;
}

// An empty or unknown value gives Rotation::None. CLI11's IsMember check lets only "hourly" and
// "daily" through.
Rotation LiveOptions::rotation() const { return parseRotation(rotate).value_or(Rotation::None); }

void addLiveOptions(CLI::App& app, LiveOptions& o) {
  const std::string group = "Live sources (a camera or a stream URL)";
  // Each range check makes CLI11 reject out-of-range values while parsing, before any source is
  // opened.
  app.add_option("--timeout", o.timeout,
                 "time limit in seconds for opening the source and for each frame (default 10)")
      ->check(CLI::Range(0.1, 3600.0))
      ->group(group);
  app.add_option("--reconnect-max", o.reconnectMax,
                 "longest wait in seconds between reconnection attempts; the wait starts at "
                 "1 s and doubles (default 30)")
      ->check(CLI::Range(1.0, 86400.0))
      ->group(group);
  app.add_flag("--no-retry", o.noRetry,
               "end at once when the source cannot be reached or is lost, instead of retrying")
      ->group(group);
  app.add_option("--rotate", o.rotate,
                 "write the CSV into one file per UTC hour or day, named by the period's "
                 "start (counts.csv -> counts.2026-12-12T18.csv)")
      ->check(CLI::IsMember({"hourly", "daily"}))
      ->group(group);
  app.add_option("--summary-every", o.summaryEvery,
                 "rewrite the --json summary every SECONDS while counting (default 60)")
      ->check(CLI::Range(1.0, 86400.0))
      ->group(group);
}

std::string checkLiveOptions(const LiveOptions& options, bool liveSource, bool csv) {
  // Without --rotate there is nothing to check, whatever the source or outputs are.
  if (options.rotate.empty())
    return {};
  if (!liveSource)
    return "--rotate is for live sources (a camera or a stream URL); a video file has one CSV";
  if (!csv)
    return "--rotate needs --csv FILE";
  return {};
}

} // namespace live
