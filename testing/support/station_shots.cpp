// station_shots: the README's pictures of the dashboard, taken in headless
// Chromium from the real traffic_station counting two sample scenes served
// as live streams. The database is first given a day of made-up crossings
// (a morning and an evening rush) so that the charts show what a day looks
// like; the live pictures, totals and latest crossings are the station's.
//
//   station_shots OUTDIR    writes OUTDIR/station_dashboard.png and
//                           OUTDIR/station_line_editor.png
#include "crossing_store.h"

#include "devtools.h"
#include "process.h"
#include "stream_server.h"
#include "test_support.h"
#include "whole_file.h"

#include <chrono>
#include <cmath>
#include <iostream>
#include <random>
#include <thread>

namespace {

// Prefix for every message this program prints, so its lines can be told apart from the station's.
const char* const kProgram = "station_shots";

// A day of crossings before now on each line, busiest at 08:00 and 17:00.
bool seed(const std::string& database, std::string& error) {
  // On failure `open` leaves its reason in `error`, which `main` prints through `fail`.
  auto writer = station::CrossingWriter::open(database, error);
  if (!writer)
    return false;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  const std::vector<std::pair<std::string, std::vector<std::string>>> cameras = {
      {"junction", {"north", "east", "south", "west"}}, {"platoon", {"middle"}}};
  // A fixed seed makes the draws the same on each run, though the crossing times still shift with
  // the clock.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> unit(0, 1);
  // One step per minute, from a minute after this time yesterday to two minutes before now, so
  // every seeded crossing lies in the past.
  const std::int64_t start = now - 86400000 + 60000;
  for (std::int64_t t = start; t < now - 120000; t += 60000) {
    // Hour of the UTC day, since epoch milliseconds modulo a day start at UTC midnight; for
    // example 08:30 UTC gives 8.5.
    const double hour = static_cast<double>(t % 86400000) / 3600000.0;
    // Two bell curves: about 1.0 at 08:00 and about 0.8 at 17:00, with almost nothing left around
    // noon.
    const double rush = std::exp(-std::pow(hour - 8, 2) / 2) + 0.8 * std::exp(-std::pow(hour - 17, 2) / 3);
    // A floor of 0.15 plus the rush, so about 1.75 at 08:00, about 1.43 at 17:00 and 0.15 at
    // night.
    const double perMinute = 0.15 + 1.6 * rush;
    for (const auto& [camera, lines] : cameras)
      for (std::size_t l = 0; l < lines.size(); ++l)
        for (const bool in : {true, false}) {
          // Mornings lean in, evenings out.
          const double lean = in ? (hour < 12 ? 1.3 : 0.7) : (hour < 12 ? 0.7 : 1.3);
          // The chance of one crossing this minute for this line and direction; at 08:00 inbound
          // it is 1.75 × 1.3 / 5 ≈ 0.46 per junction line, and 1.75 × 1.3 / 2 > 1 for the
          // platoon's one line, which then gets a crossing every minute.
          if (unit(random) < perMinute * lean / static_cast<double>(lines.size() + 1)) {
            station::CrossingRecord r;
            r.camera = camera;
            r.line = lines[l];
            r.in = in;
            r.label = "motion";
            // A second draw spreads the crossing over its minute, within [t, t + 60 s).
            r.utcMs = t + static_cast<std::int64_t>(unit(random) * 60000);
            writer->add(std::move(r));
          }
        }
  }
  // Until the flush succeeds nothing is known to be in the database, so its result is what `seed`
  // returns.
  return writer->flush();
}

// Returns 1 so `main` can print the reason and exit in one statement.
int fail(const std::string& why) {
  std::cerr << kProgram << ": " << why << std::endl;
  return 1;
}

} // namespace

int main(int argc, char** argv) {
  // Exactly one argument, the directory the two PNG files go to.
  if (argc != 2)
    return fail("usage: station_shots OUTDIR");
  const std::string out = argv[1];
  // The scratch directory holds the database, the station's configuration and the browser's
  // profile.
  const std::string dir = support::scratchDir();
  std::string error;
  // The data directory must exist before the database file can be opened in it.
  std::filesystem::create_directories(dir + "/data");
  if (!seed(dir + "/data/station.db", error))
    return fail(error);

  testing_live::StreamServer junction, platoon;
  testing_live::StreamServer::Options looped;
  // ffmpeg's `-stream_loop 5` plays each video six times, which keeps both streams live while the
  // page fills and the shots are taken.
  looped.loops = 5;
  if (!junction.start(support::samplePath("junction_turns.avi"), testing_live::freePort(), looped) ||
      !platoon.start(support::samplePath("motion_platoon.avi"), testing_live::freePort(), looped))
    return fail("cannot serve the sample videos with ffmpeg");
  const int port = testing_live::freePort();
  // The line names are the same ones `seed` used, so the made-up day and the live counts fall on
  // the same lines. Each line is given as "x1,y1,x2,y2,name".
  support::writeFile(dir + "/station.toml",
      "[station]\ndata = \"" + dir + "/data\"\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n\n"
      "[[camera]]\nname = \"junction\"\nsource = \"" + junction.url() + "\"\ndetector = \"motion\"\n"
      "lines = [\"278,75,362,75,north\", \"482,128,485,218,east\", \"364,275,276,275,south\", "
      "\"155,218,158,128,west\"]\n\n"
      "[[camera]]\nname = \"platoon\"\nsource = \"" + platoon.url() + "\"\ndetector = \"motion\"\n"
      "mask = \"" + support::samplePath("motion_platoon.mask.png") + "\"\n"
      "lines = [\"320,120,320,350,middle\"]\n");
  support::ProcessOptions options;
  options.endsWithThread = true;
  support::Process station({TRAFFIC_STATION_PATH, dir + "/station.toml"}, options);
  // The station is ready once its stderr mentions "serving"; before that the page could not load.
  if (!station.waitForErr([](const std::string& e) { return e.find("serving") != std::string::npos; }))
    return fail("traffic_station did not start: " + station.err());

  // Browser failures that surface as exceptions end the program through `fail`, like every other
  // error.
  try {
    support::Browser browser(dir + "/browser", 1440, 900);
    browser.open("http://127.0.0.1:" + std::to_string(port) + "/");
    // Both cameras counting for a while: pictures, totals and latest rows.
    if (!browser.waitFor("document.querySelectorAll('section.camera[data-state=counting]').length == 2 && "
                         "document.querySelectorAll('table.latest tr[data-utc]').length >= 10",
                         support::Seconds(60)))
      return fail("the page did not fill: " + station.err());
    // Four more seconds of counting pass before the whole page is captured.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    // `fullPage` captures the entire page, not just the 1440×900 window.
    if (!runtime::writeWholeFile(out + "/station_dashboard.png", browser.fullPage(), error))
      return fail(error);

    // The line editor: the west line's outer end dragged, a line added.
    const auto centre = [&](const std::string& selector) {
      const auto r = browser.evaluate("(() => { const r = document.querySelector('" + selector +
                                      "').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()");
      return std::pair<double, double>{r[0], r[1]};
    };
    // The mouse clicks at the centre of the junction's Edit button.
    const auto [editX, editY] = centre("[data-camera=junction] button.edit");
    browser.click(editX, editY);
    const auto view = browser.evaluate(
        "(() => { const r = document.querySelector('[data-camera=junction] .view canvas').getBoundingClientRect();"
        " return [r.x, r.y, r.width, r.height]; })()");
    const double x = view[0], y = view[1];
    // The drag starts at the west line's first end, (155,218) in the configuration, counted from
    // the canvas's top-left corner. It ends 35 pixels west and 4 pixels down.
    browser.drag(x + 155, y + 218, x + 120, y + 222);
    const auto [addX, addY] = centre("[data-camera=junction] button.add");
    browser.click(addX, addY);
    // Half a second passes so the added line is on the page before the shot.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The clip is the junction's card, cut off at 560 pixels high.
    const auto card = browser.evaluate(
        "(() => { const r = document.querySelector('[data-camera=junction]').getBoundingClientRect();"
        " return [r.x, r.y, r.width, Math.min(r.height, 560)]; })()");
    if (!runtime::writeWholeFile(out + "/station_line_editor.png",
                                 browser.screenshot(card.get<std::vector<double>>()), error))
      return fail(error);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // The message names both files written under OUTDIR.
  std::cout << kProgram << ": " << out << "/station_dashboard.png and station_line_editor.png" << std::endl;
  return 0;
}
