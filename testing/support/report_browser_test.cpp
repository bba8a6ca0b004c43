// The report in a real browser: Debian's Chromium, headless, opens the
// report made from the fixture summary, with every way out to a network
// shut (a proxy on a closed port, every host name unresolvable). The page
// must draw its charts, show the summary's numbers, show the picture, and
// ask the network for nothing: the browser's net log lists every request.
#include "study_report.h"

#include "process.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kData = REPORT_TESTDATA;

struct Browser {
  std::string dom;     // the page after its scripts ran
  std::string netLog;  // the net log, JSON
  cv::Mat shot;        // a screenshot of the page
  std::string failure;
};

// Runs Chromium twice on `page` (a file): once to dump the DOM, once for a
// screenshot; each with a profile, HOME and runtime folder of its own in
// `dir`, and a net log.
Browser openInBrowser(const std::string& page, const std::string& dir) {
  Browser b;
  const std::vector<std::string> common = {
      CHROMIUM_PATH, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
      "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--disable-extensions", "--hide-scrollbars",
      // No way out: a proxy that refuses and no host name that resolves.
      "--proxy-server=http://127.0.0.1:9", "--host-resolver-rules=MAP * ~NOTFOUND"};
  fs::create_directories(dir + "/home");
  fs::permissions(dir + "/home", fs::perms::owner_all);
  support::ProcessOptions options;
  options.env = {{"HOME", dir + "/home"}, {"XDG_RUNTIME_DIR", dir + "/home"}};
  options.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  const std::string url = "file://" + page;

  std::vector<std::string> dump = common;
  dump.insert(dump.end(), {"--user-data-dir=" + dir + "/profile-dom", "--log-net-log=" + dir + "/net.json",
                           "--dump-dom", url});
  const support::Outcome dumped = support::run(dump, options, support::Seconds(90));
  if (!dumped.exited || dumped.status != 0) {
    b.failure = "chromium --dump-dom failed: " + dumped.err;
    return b;
  }
  b.dom = dumped.out;
  b.netLog = support::readFile(dir + "/net.json");

  std::vector<std::string> shoot = common;
  shoot.insert(shoot.end(), {"--user-data-dir=" + dir + "/profile-shot", "--window-size=1200,5000",
                             "--screenshot=" + dir + "/shot.png", url});
  const support::Outcome shot = support::run(shoot, options, support::Seconds(90));
  if (!shot.exited || shot.status != 0) {
    b.failure = "chromium --screenshot failed: " + shot.err;
    return b;
  }
  b.shot = cv::imread(dir + "/shot.png");
  return b;
}

// What the page asked of the network: the URL of every request the page
// started (its initiator is the page's origin, "null" for a file). The
// browser's own requests (updates, accounts; started by no page) go to
// `own`, to be shown, not counted against the page.
std::vector<std::string> pageRequests(const std::string& netLog, std::vector<std::string>& own) {
  std::vector<std::string> urls;
  const json log = json::parse(netLog, nullptr, false);
  if (log.is_discarded() || !log.contains("events"))
    return {"(the net log cannot be read)"};
  int startJob = -1;
  for (const auto& [name, id] : log["constants"]["logEventTypes"].items())
    if (name == "URL_REQUEST_START_JOB")
      startJob = id.get<int>();
  for (const json& e : log["events"]) {
    if (e.value("type", -2) != startJob || !e.contains("params") || !e["params"].contains("url"))
      continue;
    const json& p = e["params"];
    const std::string url = p.value("url", "");
    const std::string initiator = p.value("initiator", "");
    (initiator == "not an origin" ? own : urls).push_back(url);
  }
  return urls;
}

// The page's text: tags become tabs (runs of them one), entities decoded.
std::string pageText(const std::string& dom) {
  std::string text;
  bool inTag = false;
  for (char c : dom) {
    if (c == '<')
      inTag = true;
    if (inTag || c == '\n') {
      if (text.empty() || text.back() != '\t')
        text += '\t';
    } else {
      text += c;
    }
    if (c == '>')
      inTag = false;
  }
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities)
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
      text.replace(at, std::strlen(from), to);
  return text;
}

std::string num(const json& v) {
  std::ostringstream s;
  s << v.get<double>();
  return s.str();
}

// Pixels within `tolerance` of the BGR colour.
int pixelsNear(const cv::Mat& picture, cv::Scalar colour, int tolerance) {
  cv::Mat mask;
  cv::inRange(picture, colour - cv::Scalar::all(tolerance), colour + cv::Scalar::all(tolerance), mask);
  return cv::countNonZero(mask);
}

class ReportBrowser : public ::testing::Test {
protected:
  void SetUp() override {
    dir = support::scratchDir();
    fs::copy_file(kData + "/study.json", dir + "/study.json");
    fs::copy_file(kData + "/view.png", dir + "/view.png");
    std::ostringstream out, err;
    ASSERT_EQ(report::runReport({dir + "/study.json", ""}, out, err), 0) << err.str();
  }
  std::string dir;
};

TEST_F(ReportBrowser, DrawsTheChartsAndShowsTheSummarysNumbersWithoutTheNetwork) {
  const Browser b = openInBrowser(dir + "/study.html", dir);
  ASSERT_EQ(b.failure, "");

  // Every canvas drawn, and none failed.
  const std::regex drawn("data-charts-drawn=\"([0-9]+)\"");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(b.dom, m, drawn)) << "the page's script did not finish";
  std::size_t canvases = 0, done = 0;
  for (std::size_t at = b.dom.find("<canvas"); at != std::string::npos; at = b.dom.find("<canvas", at + 1)) {
    ++canvases;
    done += b.dom.substr(at, b.dom.find('>', at) - at).find("data-drawn=\"yes\"") != std::string::npos;
  }
  EXPECT_EQ(canvases, 3u);  // the volumes of each of two lines, the speeds
  EXPECT_EQ(std::stoul(m[1]), canvases);
  EXPECT_EQ(done, canvases);
  EXPECT_EQ(b.dom.find("data-chart-error=\""), std::string::npos);

  // The numbers on the page are the summary's.
  const json s = json::parse(support::readFile(dir + "/study.json"));
  const std::string text = pageText(b.dom);
  for (const json& line : s["lines"]) {
    const std::string name = line["name"];
    EXPECT_NE(text.find("\t" + name + "\t" + num(line["in"]) + "\t" + num(line["out"]) + "\t" +
                        num(line["in"].get<double>() + line["out"].get<double>()) + "\t"),
              std::string::npos) << name;
    const json& in = line["directions"]["in"];
    if (!in["speed"]["p85_kmh"].is_null()) {
      EXPECT_NE(text.find("\t" + num(in["speed"]["mean_kmh"]) + "\t" + num(in["speed"]["p50_kmh"]) +
                          "\t" + num(in["speed"]["p85_kmh"]) + "\t"),
                std::string::npos) << name;
    }
    if (!in["peak_hour"].is_null()) {
      EXPECT_NE(text.find("\t" + num(in["peak_hour"]["volume"]) + "\t" +
                          num(in["peak_hour"]["busiest_interval_volume"]) + "\t" +
                          num(in["peak_hour"]["phf"]) + "\t"),
                std::string::npos) << name;
    }
  }
  double movements = 0;
  for (const json& mv : s["movements"])
    movements += mv["count"].get<double>();
  EXPECT_NE(text.find("\ttotal\t"), std::string::npos);
  EXPECT_NE(text.find("\t" + num(movements) + "\t"), std::string::npos);
  EXPECT_NE(text.find("\tmean error (m)\t" + num(s["calibration"]["error_mean_m"]) + "\t"), std::string::npos);
  EXPECT_NE(text.find("\tlargest error (m)\t" + num(s["calibration"]["error_max_m"]) + "\t"), std::string::npos);
  EXPECT_NE(text.find("biased long"), std::string::npos);

  // Nothing asked of the network by the page.
  std::vector<std::string> own;
  for (const std::string& url : pageRequests(b.netLog, own))
    EXPECT_TRUE(url.rfind("file:", 0) == 0 || url.rfind("data:", 0) == 0) << "the page requested " << url;
  for (const std::string& url : own)
    std::cout << "(the browser's own request, not the page's: " << url.substr(0, 60) << ")\n";

  // The screenshot: the page, the camera picture (its orange stripe) and
  // the charts' bars and marks in their colours.
  ASSERT_FALSE(b.shot.empty());
  cv::Scalar mean, deviation;
  cv::meanStdDev(b.shot, mean, deviation);
  EXPECT_GT(deviation[0], 10.0) << "a blank page";
  EXPECT_GE(pixelsNear(b.shot, cv::Scalar(0, 160, 255), 2), 64 * 3 / 2) << "no camera picture";
  EXPECT_GT(pixelsNear(b.shot, cv::Scalar(180, 119, 31), 8), 200) << "no volume bars";
  EXPECT_GT(pixelsNear(b.shot, cv::Scalar(192, 96, 32), 8), 50) << "no mean marked";
  EXPECT_GT(pixelsNear(b.shot, cv::Scalar(32, 32, 192), 8), 50) << "no 85th percentile marked";
}

// The check above sees a request when a page makes one: the same browser
// run on a page that loads a picture and a script from the web.
TEST_F(ReportBrowser, TheNetLogCheckSeesAPageThatReachesOut) {
  support::writeFile(dir + "/online.html",
                     "<html><body><img src=\"http://pictures.example/view.png\">"
                     "<script src=\"https://cdn.example/chart.js\"></script></body></html>");
  const Browser b = openInBrowser(dir + "/online.html", dir);
  ASSERT_EQ(b.failure, "");
  std::vector<std::string> own;
  const std::vector<std::string> urls = pageRequests(b.netLog, own);
  EXPECT_NE(std::find(urls.begin(), urls.end(), "http://pictures.example/view.png"), urls.end());
  EXPECT_NE(std::find(urls.begin(), urls.end(), "https://cdn.example/chart.js"), urls.end());
}

} // namespace
