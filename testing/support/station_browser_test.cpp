// The dashboard in a real browser: traffic_station runs two cameras, the
// junction as a live stream at its frame rate (played twice) and the platoon
// scene as a file, and Debian's headless Chromium, driven over the DevTools
// protocol with a real mouse, opens the page. It must load from the station
// alone, show a live picture that moves, draw the day's chart, show the
// database's totals to the crossing once the video has ended, and let a line
// be dragged to a new place, renamed and saved, after which the station
// counts on it. With twelve cameras, twice a browser's six connections to
// one site, every picture shows and the figures keep coming.
#include "crossing_store.h"
#include "devtools.h"
#include "process.h"
#include "stream_server.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <filesystem>
#include <csignal>
#include <map>
#include <thread>

namespace {

using nlohmann::json;

// The page's totals of a camera: "line in/out" -> count, read off its table.
const char* const kPageTotals = R"(
  (() => { const out = {};
    for (const row of document.querySelectorAll('[data-camera="CAMERA"] table.totals tr[data-line]'))
      for (const d of ["in", "out"]) out[row.dataset.line + " " + d] = Number(row.querySelector("td." + d).textContent);
    return out; })())";

std::string forCamera(std::string script, const std::string& camera) {
  for (std::size_t at; (at = script.find("CAMERA")) != std::string::npos;)
    script.replace(at, 6, camera);
  return script;
}

cv::Mat picture(const std::string& png) {
  return cv::imdecode(std::vector<uchar>(png.begin(), png.end()), cv::IMREAD_COLOR);
}

class StationBrowser : public ::testing::Test {
protected:
  void SetUp() override {
    dir = support::scratchDir();
    truth = json::parse(support::readFile(support::samplePath("junction_turns.truth.json")));
    const json platoon = json::parse(support::readFile(support::samplePath("motion_platoon.truth.json")));
    // Twice through the junction: enough time to edit a line in the first
    // pass and see it count in the second.
    testing_live::StreamServer::Options played;
    played.loops = 1;
    const int streamPort = testing_live::freePort();
    ASSERT_TRUE(stream.start(support::samplePath("junction_turns.avi"), streamPort, played));
    port = testing_live::freePort();
    const auto list = [](const json& lines) {
      std::string text;
      for (const json& l : lines)
        text += (text.empty() ? "\"" : ", \"") + l.get<std::string>() + "\"";
      return "[" + text + "]";
    };
    support::writeFile(dir + "/station.toml",
        "[station]\ndata = \"" + dir + "/data\"\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n\n"
        "[[camera]]\nname = \"junction\"\nsource = \"" + stream.url() + "\"\ndetector = \"motion\"\n"
        // The page shows a lost source within a second, not a minute.
        "summary_every = 1\nlines = " + list(truth["lines"]) + "\n\n"
        "[[camera]]\nname = \"platoon\"\nsource = \"" + support::samplePath("motion_platoon.avi") + "\"\n"
        "detector = \"motion\"\nmask = \"" + support::samplePath("motion_platoon.mask.png") + "\"\n"
        "lines = " + list(platoon["lines"]) + "\n");
    support::ProcessOptions options;
    options.endsWithThread = true;
    // A crossing of yesterday in the first quarter hour of the chart's day.
    {
      std::string error;
      std::filesystem::create_directories(dir + "/data");
      auto writer = station::CrossingWriter::open(dir + "/data/station.db", error);
      ASSERT_TRUE(writer) << error;
      const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch()).count();
      station::CrossingRecord yesterday;
      yesterday.camera = "junction";
      yesterday.line = "north";
      yesterday.utcMs = ((now - 86400) / 900 * 900 + 1) * 1000;
      writer->add(yesterday);
      ASSERT_TRUE(writer->flush());
    }
    station = std::make_unique<support::Process>(
        std::vector<std::string>{TRAFFIC_STATION_PATH, dir + "/station.toml"}, options);
    ASSERT_TRUE(station->waitForErr([](const std::string& e) { return e.find("serving") != std::string::npos; }))
        << station->err();
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
  }

  json get(const std::string& path) {
    const auto r = client->Get(path);
    if (!r || r->status != 200)
      return nullptr;
    return json::parse(r->body, nullptr, false);
  }

  // The database's totals for the day as the page asks for them.
  std::map<std::string, long long> apiTotals(const std::string& camera, long long midnight) {
    std::map<std::string, long long> totals;
    const json counts = get("/api/counts?camera=" + camera + "&from=" + std::to_string(midnight) +
                            "&interval=86400");
    for (const json& b : counts["bins"])
      totals[b["line"].get<std::string>() + " " + b["direction"].get<std::string>()] += b["count"].get<long long>();
    return totals;
  }

  std::string dir;
  json truth;
  int port = 0;
  testing_live::StreamServer stream;
  std::unique_ptr<support::Process> station;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(StationBrowser, ShowsTheLiveStationAndEditsALineWithTheMouse) {
  support::Browser browser(dir + "/browser", 1400, 1000);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  browser.open(origin + "/");
  ASSERT_TRUE(browser.waitFor("document.querySelectorAll('section.camera').length == 2 && "
                              "Number(document.body.dataset.ready) >= 1"))
      << "the page shows no cameras: " << ::testing::PrintToString(browser.errors());

  // The live picture moves: two pictures of it a second apart differ.
  ASSERT_TRUE(browser.waitFor("document.querySelector('[data-camera=junction] .view img').naturalWidth > 0"))
      << "no live picture";
  const json box = browser.evaluate(
      "(() => { const r = document.querySelector('[data-camera=junction] .view img').getBoundingClientRect();"
      " return [r.x, r.y, r.width, r.height]; })()");
  const cv::Mat first = picture(browser.screenshot(box.get<std::vector<double>>()));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const cv::Mat second = picture(browser.screenshot(box.get<std::vector<double>>()));
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(first.size(), second.size());
  cv::Mat changed;
  cv::absdiff(first, second, changed);
  EXPECT_GT(cv::countNonZero(changed.reshape(1) > 40), 100) << "the live picture did not change";

  // The view's health: a badge beside the camera's name, seen on the page.
  const std::string badge =
      "(() => { const b = document.querySelector('[data-camera=junction] h2 .badge');"
      " const r = b ? b.getBoundingClientRect() : null;"
      " return b && !b.hidden && r.width > 0 && r.height > 0 ? b.textContent : ''; })()";
  EXPECT_TRUE(browser.waitFor(badge + " == 'view ok'")) << "the badge: " << browser.evaluate(badge);

  // The day's chart gets the crossings as they come.
  EXPECT_TRUE(browser.waitFor(
      "(() => { const c = Chart.getChart(document.querySelector('[data-camera=junction] canvas.chart-canvas'));"
      " return c && c.data.labels.length >= 96 && "
      " c.data.datasets.some(d => d.data.some(v => v > 0)); })()", support::Seconds(30)))
      << "no crossing in the junction's chart";

  // The line editor: the west line's ends dragged 50 pixels further west,
  // the line renamed, saved.
  const json west = truth["lines"][3];
  ASSERT_EQ(west, "155,218,158,128,west");
  const json view = browser.evaluate(
      "(() => { const r = document.querySelector('[data-camera=junction] .view canvas').getBoundingClientRect();"
      " return [r.x, r.y, r.width / 640]; })()");
  const auto at = [&](double x, double y) {
    return std::pair<double, double>{view[0].get<double>() + x * view[2].get<double>(),
                                     view[1].get<double>() + y * view[2].get<double>()};
  };
  const auto centre = [&](const std::string& selector) {
    const json r = browser.evaluate("(() => { const r = document.querySelector('" + selector +
                                    "').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()");
    return std::pair<double, double>{r[0], r[1]};
  };
  // The editor edits the lines the camera counts with, which the page has
  // once the camera counts.
  ASSERT_TRUE(browser.waitFor("document.querySelector('[data-camera=junction]').dataset.state == 'counting'",
                              support::Seconds(30)))
      << "the junction never shows as counting";
  const auto [editX, editY] = centre("[data-camera=junction] button.edit");
  browser.click(editX, editY);
  ASSERT_TRUE(browser.waitFor("!document.querySelector('[data-camera=junction] button.save').hidden"));
  for (const auto& [from, to] : {std::pair{at(155, 218), at(105, 218)}, std::pair{at(158, 128), at(105, 128)}})
    browser.drag(from.first, from.second, to.first, to.second);
  const auto [nameX, nameY] = centre("[data-camera=junction] input[data-line=\"3\"]");
  browser.click(nameX, nameY);
  browser.evaluate("document.activeElement.select()");
  browser.type("west_far");
  // What the page will send: the line where the mouse left it.
  const json edited = browser.evaluate("cards.get('junction').lines[3]");
  EXPECT_EQ(edited["name"], "west_far");
  for (const auto& [key, expected] : std::map<std::string, double>{{"x1", 105}, {"y1", 218}, {"x2", 105}, {"y2", 128}})
    EXPECT_NEAR(edited[key].get<double>(), expected, 1) << key << " of " << edited.dump();
  const auto [saveX, saveY] = centre("[data-camera=junction] button.save");
  browser.click(saveX, saveY);
  ASSERT_TRUE(browser.waitFor("document.querySelector('[data-camera=junction]').dataset.saved !== undefined"))
      << "the page gave no answer to saving";
  const std::string message = browser.evaluate("document.querySelector('[data-camera=junction] .message').textContent");
  const bool saved = browser.evaluate("document.querySelector('[data-camera=junction]').dataset.saved") == "1";
  EXPECT_TRUE(saved) << "the station refused the edited lines; the page says: \"" << message << "\"";
  if (saved) {
    // The station counts on the line as dragged and named: it is in the
    // camera's lines, crossings on it come into the database, and the page
    // shows them.
    // (From the camera's next frame on.)
    json lines;
    const auto named = [&] {
      return std::find_if(lines.begin(), lines.end(), [](const json& l) { return l["name"] == "west_far"; });
    };
    support::waitUntil([&] {
      lines = get("/api/cameras")[0]["lines"];
      return named() != lines.end();
    }, support::Seconds(5));
    const auto moved = named();
    ASSERT_NE(moved, lines.end()) << lines.dump();
    for (const auto& [key, expected] : std::map<std::string, double>{{"x1", 105}, {"y1", 218}, {"x2", 105}, {"y2", 128}})
      EXPECT_NEAR((*moved)[key].get<double>(), expected, 2) << key << " of " << moved->dump();
    EXPECT_TRUE(browser.waitFor(
        "(() => { const r = document.querySelector('[data-camera=junction] table.totals tr[data-line=west_far]');"
        " return r && Number(r.cells[3].textContent) > 0; })()", support::Seconds(60)))
        << "no crossing counted on the edited line";
  }

  // Once the video has ended, the page's totals are the database's, to the
  // crossing, and the camera shows its source lost.
  ASSERT_TRUE(stream.waitDone(90)) << "the stream did not end";
  EXPECT_TRUE(browser.waitFor(
      "document.querySelector('[data-camera=junction] .status').textContent.includes('reconnecting since')",
      support::Seconds(20)))
      << "the status line: " << browser.evaluate("document.querySelector('[data-camera=junction] .status').textContent");
  EXPECT_TRUE(browser.waitFor(badge + " == 'view no signal'", support::Seconds(20)))
      << "the badge: " << browser.evaluate(badge);
  const long long midnight = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count() / 86400 * 86400;
  const int ready = std::stoi(browser.evaluate("document.body.dataset.ready").get<std::string>());
  ASSERT_TRUE(browser.waitFor("Number(document.body.dataset.ready) >= " + std::to_string(ready + 2)));
  for (const std::string camera : {"junction", "platoon"}) {
    const json page = browser.evaluate(forCamera(kPageTotals, camera));
    std::map<std::string, long long> shown;
    for (const auto& [key, value] : page.items())
      if (value.get<long long>() > 0)
        shown[key] = value;
    EXPECT_EQ(shown, apiTotals(camera, midnight)) << camera;
    EXPECT_FALSE(shown.empty()) << camera;
  }
  // The chart holds every crossing from the start of its first bar on.
  const json chart = browser.evaluate(
      "(() => { const c = document.querySelector('[data-camera=junction] canvas.chart-canvas');"
      " return [Number(c.dataset.from), Chart.getChart(c).data.datasets.flatMap(d => d.data).reduce((a, b) => a + b, 0)]; })()");
  long long inDatabase = 0;
  const json counts = get("/api/counts?camera=junction&interval=900&from=" + std::to_string(chart[0].get<long long>()));
  for (const json& b : counts["bins"])
    inDatabase += b["count"].get<long long>();
  EXPECT_EQ(chart[1].get<long long>(), inDatabase);
  EXPECT_EQ(chart[0].get<long long>() % 900, 0);
  // Its latest crossings, newest first, as the database has them.
  const json latest = get("/api/latest?camera=junction&limit=10&from=" + std::to_string(midnight - 86400));
  const json rows = browser.evaluate(
      "[...document.querySelectorAll('[data-camera=junction] table.latest tr[data-utc]')].map(r => r.dataset.utc)");
  ASSERT_EQ(rows.size(), latest.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(rows[i], latest[i]["utc"]) << i;

  // The station stops: the page says so and keeps what it showed. Started
  // again, it is heard from again and the live pictures come back.
  station->signal(SIGTERM);
  EXPECT_TRUE(station->wait(support::Seconds(20)).exited);
  EXPECT_TRUE(browser.waitFor("!document.getElementById('offline').hidden && "
                              "document.getElementById('offline').textContent.includes('does not answer')",
                              support::Seconds(10)));
  EXPECT_NE(browser.evaluate(forCamera(kPageTotals, "platoon")), json::object());
  support::ProcessOptions options;
  options.endsWithThread = true;
  station = std::make_unique<support::Process>(
      std::vector<std::string>{TRAFFIC_STATION_PATH, dir + "/station.toml"}, options);
  EXPECT_TRUE(browser.waitFor("document.getElementById('offline').hidden", support::Seconds(20)))
      << station->err();
  // (Pictures are asked for only for the cameras in view.)
  browser.evaluate("document.querySelector('[data-camera=platoon]').scrollIntoView()");
  const int shown = browser.evaluate(
      "Number(document.querySelector('[data-camera=platoon] .view img').dataset.pictures || 0)").get<int>();
  EXPECT_TRUE(browser.waitFor(
      "Number(document.querySelector('[data-camera=platoon] .view img').dataset.pictures) > " +
      std::to_string(shown), support::Seconds(20)))
      << "the live picture did not come back\n" << station->err() << get("/api/cameras").dump();

  EXPECT_EQ(browser.errors(), std::vector<std::string>{});
  // Nothing asked of anyone but the station.
  for (const std::string& url : browser.requests())
    EXPECT_TRUE(url.rfind(origin + "/", 0) == 0 || url.rfind("data:", 0) == 0 || url.rfind("blob:", 0) == 0)
        << "the page requested " << url;
  // The record sees a request that leaves: a picture from the web.
  browser.evaluate("document.body.append(Object.assign(new Image(), {src: 'http://pictures.example/view.png'}))");
  EXPECT_TRUE(support::waitUntil([&] {
    const auto urls = browser.requests();
    return std::find(urls.begin(), urls.end(), "http://pictures.example/view.png") != urls.end();
  }, support::Seconds(5)));
}

// Twelve cameras, more than a browser's six connections to one site: every
// camera's picture shows, wherever the page is scrolled, and the figures of
// every camera keep coming.
TEST(StationBrowserCameras, TwelveCamerasKeepTheirFiguresComing) {
  const std::string dir = support::scratchDir();
  // A small clip of a square crossing the picture, counted by every camera.
  const std::string clip = dir + "/square.avi";
  {
    cv::VideoWriter writer(clip, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, cv::Size(160, 120));
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < 100; ++i) {
      cv::Mat frame(120, 160, CV_8UC3, cv::Scalar(40, 40, 40));
      cv::rectangle(frame, cv::Rect(i * 2 % 140, 50, 20, 20), cv::Scalar(255, 255, 255), cv::FILLED);
      writer << frame;
    }
  }
  const int port = testing_live::freePort();
  std::string config = "[station]\ndata = \"" + dir + "/data\"\nlisten = \"127.0.0.1:" +
                       std::to_string(port) + "\"\n\n";
  std::vector<std::string> names;
  for (int i = 1; i <= 12; ++i) {
    names.push_back(std::string(i < 10 ? "cam0" : "cam") + std::to_string(i));
    config += "[[camera]]\nname = \"" + names.back() + "\"\nsource = \"" + clip +
              "\"\nlines = [\"80,0,80,120,gate\"]\n\n";
  }
  support::writeFile(dir + "/station.toml", config);
  support::ProcessOptions options;
  options.endsWithThread = true;
  support::Process station({TRAFFIC_STATION_PATH, dir + "/station.toml"}, options);
  ASSERT_TRUE(station.waitForErr([](const std::string& e) { return e.find("serving") != std::string::npos; }))
      << station.err();

  support::Browser browser(dir + "/browser", 1400, 900);
  browser.open("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(browser.waitFor("document.querySelectorAll('section.camera').length == 12 && "
                              "Number(document.body.dataset.ready) >= 1", support::Seconds(30)))
      << "the page shows no cameras: " << ::testing::PrintToString(browser.errors());
  for (const std::string& name : names) {
    browser.evaluate(forCamera("document.querySelector('[data-camera=CAMERA]').scrollIntoView()", name));
    EXPECT_TRUE(browser.waitFor(forCamera("document.querySelector('[data-camera=CAMERA] .view img').naturalWidth > 0",
                                          name), support::Seconds(30)))
        << "no picture of " << name;
  }
  // Three more rounds of every camera's figures, while pictures come.
  const int ready = std::stoi(browser.evaluate("document.body.dataset.ready").get<std::string>());
  EXPECT_TRUE(browser.waitFor("Number(document.body.dataset.ready) >= " + std::to_string(ready + 3),
                              support::Seconds(30)))
      << "the figures stopped coming";
  for (const std::string& name : names)
    EXPECT_TRUE(browser.evaluate(forCamera("document.querySelector('[data-camera=CAMERA] table.totals tr.sum') !== null",
                                           name)).get<bool>())
        << "no totals for " << name;
  EXPECT_EQ(browser.errors(), std::vector<std::string>{});
}

} // namespace
