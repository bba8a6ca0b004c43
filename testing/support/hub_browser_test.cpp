// traffic_hub's pages in Debian's Chromium, headless, against the real
// program and a real PostgreSQL: the network page shows every station,
// online or not, its cameras and their state and its totals today; a
// station's page draws each camera's last 24 hours from the 15-minute bins
// and links its study report. Nothing is fetched from anywhere but the hub.
#include "devtools.h"
#include "pg_schema.h"
#include "postgres_server.h"
#include "process.h"
#include "stream_server.h"
#include "test_support.h"
#include "utc.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include <chrono>

namespace {

using nlohmann::json;

// Seeds a fresh database with two stations, three cameras, five count bins and one quality flag,
// then starts the hub against it. It reads the network page, then camera a's chart on the station
// page and its report link. Finally it checks the hub's database sessions, every URL the browser
// requested and the page error record.
TEST(HubBrowser, ShowsTheNetworkAndAStationsLastDay) {
  support::PostgresServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string dir = support::scratchDir();
  // Milliseconds since the epoch. Because the epoch's days are whole 86,400,000 ms, `midnight` is
  // the start of the current UTC day.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t midnight = now - now % 86400000;
  // Bins of camera a: an hour ago, 23 hours ago, and 25 hours ago (off the
  // chart); with their counts per line and direction.
  const struct {
    std::int64_t at;
    const char* camera;
    const char* line;
    const char* direction;
    int count;
  } bins[] = {
      {now - 3600000, "a", "gate", "in", 5},
      {now - 3600000, "a", "gate", "out", 3},
      {now - 23 * 3600000LL, "a", "gate", "in", 2},
      {now - 25 * 3600000LL, "a", "gate", "in", 100},
      {now - 600000, "b", "kerb", "out", 4},
  };
  // Expected totals derived from the same rows: `aDay` sums camera a's samples newer than 24
  // hours, while `aToday` and `stationToday` sum those whose quarter-hour bin starts at or after
  // midnight.
  long long aDay = 0, aToday = 0, stationToday = 0;
  {
    pqxx::connection db(server.conninfo());
    ASSERT_EQ(network::initSchema(db), "");
    pqxx::work t(db);
    // north-gate was heard 2 seconds ago and has 7 unsent; quarry was heard 10 minutes ago, which
    // the page must show as offline.
    t.exec_params("INSERT INTO stations (station, last_heard, unsent) VALUES"
                  " ('north-gate', $1::timestamptz, 7), ('quarry', $2::timestamptz, 0)",
                  runtime::utcText(now - 2000), runtime::utcText(now - 600000));
    t.exec_params("INSERT INTO cameras (station, camera, state, health) VALUES"
                  " ('north-gate', 'a', 'counting', 'ok'), ('north-gate', 'b', 'reconnecting', 'no signal'),"
                  " ('quarry', 'pit', 'counting', '')");
    for (const auto& b : bins) {
      t.exec_params("INSERT INTO counts_15min (station, camera, line, direction, class, bin, count) VALUES"
                    " ('north-gate', $1, $2, $3, 'car', date_bin('15 minutes', $4::timestamptz, 'epoch'), $5)",
                    b.camera, b.line, b.direction, runtime::utcText(b.at), b.count);
      // Rounds down to the quarter hour, as date_bin with the epoch origin does, so 10:07:30
      // becomes 10:00:00.
      const std::int64_t bin = b.at - b.at % 900000;
      // Uses the sample time rather than its bin for the 24-hour window: the sample 23 hours ago
      // counts and the one 25 hours ago does not, so aDay = 5 + 3 + 2 = 10.
      if (std::string(b.camera) == "a" && b.at > now - 24 * 3600000LL)
        aDay += b.count;
      // These totals depend on when the test runs. At 12:00 UTC the bins at 11:00 and 11:45 count,
      // giving aToday = 8 and stationToday = 12.
      if (bin >= midnight) {
        stationToday += b.count;
        aToday += std::string(b.camera) == "a" ? b.count : 0;
      }
    }
    // Camera a's view blocked for part of the bin an hour ago.
    t.exec_params("INSERT INTO camera_quality VALUES ('north-gate', 'a', date_bin('15 minutes', $1::timestamptz, "
                  "'epoch'), 900, 0.4, 'blocked', 3)",
                  runtime::utcText(now - 3600000));
    t.commit();
  }
  // The hub listens on a free loopback port written into its config, and it is taken to be up once
  // its stderr mentions serving.
  const int port = testing_live::freePort();
  support::writeFile(dir + "/hub.toml", "[hub]\nlisten = \"127.0.0.1:" + std::to_string(port) +
                                            "\"\npostgres = \"" + server.conninfo() + "\"\n");
  support::ProcessOptions options;
  options.endsWithThread = true;
  support::Process hub({TRAFFIC_HUB_PATH, dir + "/hub.toml"}, options);
  ASSERT_TRUE(hub.waitForErr([](const std::string& e) { return e.find("serving") != std::string::npos; }))
      << hub.err();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);

  support::Browser browser(dir + "/browser", 1400, 1000);
  browser.open(origin + "/");
  // The page marks its body ready once it has been filled; reading before then would find an empty
  // table.
  ASSERT_TRUE(browser.waitFor("document.body.dataset.ready === '1'"));
  // One plain object per table row, which comes back as JSON because `evaluate` returns by value.
  const json network = browser.evaluate(
      "[...document.querySelectorAll('#stations tbody tr')].map(tr => ({"
      " station: tr.dataset.station, state: tr.querySelector('.state').textContent,"
      " cameras: [...tr.querySelectorAll('.camera')].map(c => c.textContent),"
      " today: Number(tr.querySelector('.today').textContent),"
      " unsent: tr.querySelector('.unsent').textContent}))");
  ASSERT_EQ(network.size(), 2u) << network;
  EXPECT_EQ(network[0]["station"], "north-gate");
  EXPECT_EQ(network[0]["state"], "online");
  // Camera b shows its health after its state. Each camera shows its own count for today, and b's
  // is the station total less a's because b is the only other camera with bins.
  EXPECT_EQ(network[0]["cameras"], json({"a counting (" + std::to_string(aToday) + " today)",
                                          "b reconnecting, view no signal (" +
                                              std::to_string(stationToday - aToday) + " today)"}));
  EXPECT_EQ(network[0]["today"], stationToday);
  EXPECT_EQ(network[0]["unsent"], "7");
  EXPECT_EQ(network[1]["station"], "quarry");
  EXPECT_EQ(network[1]["state"], "offline") << "last heard 10 minutes ago";
  // Only b is counted as not ok: a's health is ok, and quarry's empty health is not counted
  // either.
  EXPECT_EQ(browser.evaluate("document.getElementById('summary').textContent"), "2 stations, 1 online; 1 camera's view not ok");

  // The station's page, reached by its link.
  browser.evaluate("document.querySelector('[data-station=north-gate] a').click()");
  // The pathname check stops the old page, which is already marked ready, from satisfying the
  // wait.
  ASSERT_TRUE(browser.waitFor("location.pathname === '/station' && document.body && document.body.dataset.ready === '1'"));
  ASSERT_TRUE(browser.waitFor("document.querySelectorAll('section.camera').length === 2"));
  // Reads camera a's chart: the label count, each non-flag series with its sum, and each flag
  // series with the index of its first 1 and whether it is shown. It also reads the box's flagged
  // mark, the totals rows and the report link.
  const json a = browser.evaluate(
      "(() => { const c = charts.get('a'); return {"
      " labels: c.chart.data.labels.length,"
      " series: c.chart.data.datasets.filter(d => d.yAxisID !== 'flag')"
      "   .map(d => [d.label, d.data.reduce((s, v) => s + v, 0)]),"
      " flagged: c.chart.data.datasets.filter(d => d.yAxisID === 'flag')"
      "   .map(d => [d.label, d.data.findIndex(v => v === 1), c.chart.getDatasetMeta(c.chart.data.datasets.indexOf(d)).visible]),"
      " shaded: c.box.dataset.flagged,"
      " totals: [...c.totals.querySelectorAll('tr[data-line]')].map(tr => tr.textContent),"
      " report: c.report.getAttribute('href')}; })()");
  EXPECT_EQ(a["labels"], 96) << "a day in quarter hours";
  long long drawn = 0;
  for (const json& s : a["series"])
    drawn += s[1].get<long long>();
  EXPECT_EQ(drawn, aDay) << a << ": the bins of the last 24 hours, not the one before";
  EXPECT_EQ(a["series"][0][0], "gate in");
  EXPECT_EQ(a["series"][1], json({"gate out", 3}));
  // The flagged bin shaded: the one an hour ago, of the 96 from the first
  // whole bin of the last day.
  const std::int64_t firstBin = (now + 899999) / 900000 * 900000 - 96 * 900000LL;
  EXPECT_EQ(a["flagged"], json::array({json::array({"camera flagged", (now - 3600000 - firstBin) / 900000, true})})) << a;
  EXPECT_EQ(a["shaded"], "1");
  // rfind at 0 tests that the link begins with this prefix.
  EXPECT_EQ(a["report"].get<std::string>().rfind("/report?station=north-gate&camera=a&from=", 0), 0u) << a;
  EXPECT_NE(browser.evaluate("document.getElementById('status').textContent").get<std::string>().find("online"),
            std::string::npos);

  // Its study report opens, self-contained, from the link.
  browser.open(origin + a["report"].get<std::string>());
  EXPECT_TRUE(browser.waitFor("document.querySelector('h1') !== null"));
  EXPECT_EQ(browser.evaluate("document.querySelector('h1').textContent").get<std::string>().rfind(
                "Traffic study: north-gate / a", 0),
            0u);

  // The database sees the hub's connections as the hub's.
  {
    // At least one session with the hub's application name must appear in pg_stat_activity.
    pqxx::connection db(server.adminConninfo());
    pqxx::read_transaction t(db);
    EXPECT_GT(t.exec1("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'traffic_hub'")[0].as<int>(), 0);
  }
  // Every request, including the report's, must start with the hub's origin; a fetch elsewhere
  // would fail in this browser but would still appear in the record.
  for (const std::string& url : browser.requests())
    EXPECT_EQ(url.rfind(origin + "/", 0), 0u) << "the pages fetch only from the hub: " << url;
  // No uncaught exception or console error recorded across the pages visited.
  EXPECT_EQ(browser.errors(), std::vector<std::string>{});
}

} // namespace
