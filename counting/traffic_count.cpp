// traffic_count: counts the vehicles that pass counting lines in a road
// video, by direction, with one CSV row per crossing and a JSON summary.
//
//   traffic_count CASCADE VIDEO [--line X1,Y1,X2,Y2[,NAME]]... [options]
//
// The window (unless --no-window, or when there is no display) shows the
// tracked vehicles and the lines with their totals; Space pauses until the
// next key, Esc ends the run with every output completed.
#include "count_outputs.h"
#include "count_run.h"
#include "count_view.h"
#include "live_frames.h"
#include "live_options.h"
#include "live_report.h"
#include "picture_relay.h"

#include "display.h"
#include "keys.h"
#include "quiet.h"
#include "whole_file.h"
#include "window_wait.h"
#include "cascade_detector.h"

#include <CLI/CLI.hpp>
#include <opencv2/highgui.hpp>

#include <atomic>
#include <csignal>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace {

const char* const kProgram = "traffic_count";
const char* const kWindow = "traffic_count";

std::atomic<bool> stopRequested{false};

extern "C" void onSignal(int) { stopRequested.store(true); }

int fail(const std::string& message) {
  std::cerr << kProgram << ": " << message << std::endl;
  return 1;
}

struct Options {
  std::string cascade, video, csv, json;
  std::vector<std::string> lines;
  counting::RunParameters run; // the search and tracking, as the summary states them
  bool noWindow = false;
  live::LiveOptions live;
};

// Shows the run's pictures until the run ends or Esc; Space pauses until
// the next key.
void showWindow(counting::PictureRelay& relay) {
  cv::namedWindow(kWindow, cv::WINDOW_AUTOSIZE);
  cv::Mat picture;
  while (relay.take(picture)) {
    cv::imshow(kWindow, picture);
    int key = runtime::waitKeyOrClose({kWindow}, 1);
    if (key == ' ')
      key = runtime::waitKeyOrClose({kWindow}, 0);
    if (runtime::isEscapeKey(key) || key == runtime::kWindowClosed) {
      stopRequested.store(true);
      break;
    }
  }
  relay.close();
  cv::destroyAllWindows();
}

} // namespace

int main(int argc, char** argv) {
  runtime::silenceLibraryLogs();

  Options o;
  o.run.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  CLI::App app{"Counts the vehicles that cross counting lines in a road video, by direction.",
               kProgram};
  app.add_option("CASCADE", o.cascade, "cascade classifier file (OpenCV XML)")->required();
  app.add_option("SOURCE", o.video,
                 "video file, camera (/dev/videoN or its number N) or stream URL "
                 "(rtsp://, http://, https://, udp://, tcp://, srt://, ...)")
      ->required();
  app.add_option("--line", o.lines,
                 "counting line X1,Y1,X2,Y2[,NAME] in video pixels; repeatable "
                 "(default: across the middle, named line1)");
  app.add_option("--scale", o.run.scalePercent, "search a picture resized to PCT percent")
      ->check(CLI::Range(1, 1000));
  app.add_option("--scale-factor", o.run.scaleFactor, "step between search scales")
      ->check(CLI::Range(1.0001, 10.0));
  app.add_option("--min-neighbors", o.run.minNeighbors, "neighbouring hits a detection needs")
      ->check(CLI::Range(1, 1000));
  app.add_option("--min-size", o.run.minSize,
                 "smallest vehicle searched, pixels on each side of the searched picture "
                 "(default: the cascade's window)")
      ->check(CLI::Range(1, 100000));
  app.add_option("--confirm", o.run.confirm, "detections in a row before a track counts")
      ->check(CLI::Range(1, 1000));
  app.add_option("--max-missed", o.run.maxMissed,
                 "frames a track may go undetected and still continue")
      ->check(CLI::Range(0, 100000));
  app.add_option("--csv", o.csv, "write one row per crossing to FILE");
  app.add_option("--json", o.json, "write a summary to FILE at the end");
  app.add_flag("--no-window", o.noWindow, "show no window");
  app.add_option("--threads", o.run.threads, "detection workers (default: all cores)")
      ->check(CLI::Range(1, 1024));
  live::addLiveOptions(app, o.live);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    return fail(std::string(e.what()) + " (see --help)");
  }

  // Everything the user gave is checked before any work starts.
  std::vector<counting::CountingLine> lines;
  for (std::size_t i = 0; i < o.lines.size(); ++i) {
    auto parsed = counting::parseLine(o.lines[i], static_cast<int>(i) + 1);
    if (auto* message = std::get_if<std::string>(&parsed))
      return fail(*message);
    lines.push_back(std::get<counting::CountingLine>(parsed));
  }
  detection::CascadeSettings search;
  search.percent = o.run.scalePercent;
  search.search.scaleFactor = o.run.scaleFactor;
  search.search.minNeighbors = o.run.minNeighbors;
  search.search.minSize = cv::Size(o.run.minSize, o.run.minSize);
  const std::string label = detection::labelFromPath(o.cascade);
  std::string error;
  if (!detection::CascadeDetector::open(o.cascade, search, label, error))
    return fail(error);
  const detection::DetectorFactory makeDetector = detection::cascadeFactory(o.cascade, search, label);
  const live::SourceAddress address = live::classifySource(o.video);
  if (const std::string wrong = live::checkLiveOptions(o.live, live::isLive(address), !o.csv.empty());
      !wrong.empty())
    return fail(wrong);
  std::unique_ptr<counting::FrameSource> source;
  // A camera or a stream: outputs are checked before waiting for it, its
  // drops are lines on standard error, and the signals end the wait too.
  std::optional<live::Clock> clock;
  std::unique_ptr<live::LiveReport> liveReport;
  live::LiveFrameSource* liveSource = nullptr;
  const auto say = [](const std::string& line) { std::cerr << kProgram << ": " << line << std::endl; };
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  if (live::isLive(address)) {
    clock = live::Clock::fromEnvironment(error);
    if (!clock)
      return fail(error);
    liveReport = std::make_unique<live::LiveReport>(
        live::LiveReport::Settings{o.csv, o.live.rotation(), o.json, o.live.summaryEvery}, *clock);
    liveReport->setReport(say);
    if (!liveReport->open(error))
      return fail(error);
    auto opened = live::LiveFrameSource::open(address, o.live.settings(), *clock, stopRequested,
                                              o.run.maxMissed, say, error);
    if (!opened) {
      if (stopRequested.load())
        say("stopped before the first frame; nothing counted");
      return stopRequested.load() ? 0 : 1;
    }
    liveSource = opened.get();
    source = std::move(opened);
  } else {
    source = counting::VideoFileSource::open(o.video, error);
    if (!source)
      return fail(error);
  }
  const cv::Size frameSize = source->info().size;
  const std::optional<cv::Size> working = detection::workingSize(frameSize, o.run.scalePercent);
  if (!working)
    return fail("--scale " + std::to_string(o.run.scalePercent) +
                " gives no usable picture for " + std::to_string(frameSize.width) + " x " +
                std::to_string(frameSize.height) + " frames");
  if (o.run.minSize > std::min(working->width, working->height))
    return fail("--min-size " + std::to_string(o.run.minSize) +
                " is larger than the searched picture (" + std::to_string(working->width) +
                " x " + std::to_string(working->height) + ")");
  if (lines.empty())
    lines.push_back(counting::defaultLine(frameSize));
  for (const counting::CountingLine& line : lines)
    if (!counting::touchesFrame(line, frameSize))
      std::cerr << kProgram << ": warning: the line " << line.name << " lies wholly outside the "
                << frameSize.width << " x " << frameSize.height << " frame; nothing can cross it"
                << std::endl;

  counting::CsvWriter csv;
  if (!liveReport && !o.csv.empty() && !csv.open(o.csv, error))
    return fail(error);
  if (!liveReport && !o.json.empty() && !counting::checkWritable(o.json, error))
    return fail(error);

  bool window = !o.noWindow;
  if (window && !runtime::displayAvailable()) {
    std::cerr << kProgram << ": no display (DISPLAY and WAYLAND_DISPLAY are unset); counting without a window" << std::endl;
    window = false;
  }

  counting::TrafficCounter counter(lines, {o.run.confirm, o.run.maxMissed});
  const counting::RunParameters& parameters = o.run;
  const auto summary = [&](int frames, double fps, const std::string& ended) {
    counting::RunReport report;
    report.source = source->info();
    report.framesProcessed = frames;
    report.processingFps = fps;
    report.ended = ended;
    return counting::summaryJson(report, parameters, counter);
  };

  // A live count keeps its outputs current as it goes: the CSV rolled at
  // each period's end, the summary rewritten every --summary-every seconds.
  counting::CountSink* sink = &csv;
  const auto withLive = [&](counting::FrameObserver inner) -> counting::FrameObserver {
    if (!liveReport)
      return inner;
    return [&, inner = std::move(inner)](const counting::FrameView& view) {
      liveReport->frameDone(view);
      if (inner)
        inner(view);
    };
  };
  if (liveReport) {
    std::vector<std::string> names;
    for (const counting::CountingLine& line : lines)
      names.push_back(line.name);
    liveReport->attach(*liveSource, names, [&](const counting::FrameView& view) {
      return summary(view.index + 1, view.fps, "running");
    });
    liveSource->setIdle([&] { liveReport->idle(); });
    sink = liveReport.get();
  }

  counting::RunOutcome outcome;
  if (window) {
    counting::PictureRelay relay;
    cv::Mat picture;
    std::thread run([&] {
      outcome = counting::runCounting(*source, makeDetector, o.run.threads, counter, sink,
                                      withLive([&](const counting::FrameView& view) {
                                        counting::drawCountingView(view, picture);
                                        relay.offer(picture);
                                      }),
                                      &stopRequested);
      relay.finish();
    });
    showWindow(relay);
    run.join();
  } else {
    counting::ProgressLine progress(stderr, source->info().frameCount);
    const bool terminal = ::isatty(STDERR_FILENO);
    counting::FrameObserver observer;
    if (terminal)
      observer = [&](const counting::FrameView& view) { progress.update(view.index + 1, view.fps); };
    outcome = counting::runCounting(*source, makeDetector, o.run.threads, counter, sink,
                                    withLive(observer), &stopRequested);
    progress.finish();
  }

  int status = 0;
  std::string ended = outcome.stopped || stopRequested.load() ? "stopped" : "end";
  if (!outcome.error.empty()) {
    status = fail(outcome.error + "; counted up to frame " + std::to_string(outcome.frames));
    ended = "failed";
  } else if (!outcome.stopped) {
    const std::string note = source->endNote();
    if (!note.empty()) {
      std::cerr << kProgram << ": " << note << std::endl;
      ended = "broken";
    }
  }
  if (!csv.failure().empty())
    status = fail(csv.failure());
  if (liveReport) {
    liveReport->close();
    if (!liveReport->failure().empty())
      status = fail(liveReport->failure());
  }

  if (!o.json.empty()) {
    nlohmann::json json =
        summary(outcome.frames, outcome.seconds > 0 ? outcome.frames / outcome.seconds : 0.0, ended);
    if (liveReport)
      liveReport->addLiveFields(json);
    if (!runtime::writeWholeFile(o.json, json.dump(2) + "\n", error))
      status = fail(error);
  }

  for (std::size_t i = 0; i < counter.lines().size(); ++i)
    std::cout << counter.lines()[i].name << ": " << counter.totals()[i].in << " in, "
              << counter.totals()[i].out << " out\n";
  std::cout << "tracks: " << counter.confirmedTracks() << std::endl;
  return status;
}
