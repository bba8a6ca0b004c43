// The study report made from hand-made summaries that follow the summary's
// agreed keys (testdata/study.json has every section), and from summaries
// that lack sections, as older runs and runs without calibration or zones
// write them.
#include "study_report.h"

#include "process.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <regex>
#include <filesystem>
#include <sstream>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kData = REPORT_TESTDATA;
const std::string kNorth = "north <N1> & \"main\"";

// The summary traffic_count writes today, without any study section.
json plainSummary() {
  return json::parse(R"({"video": "road.avi", "width": 640, "height": 360, "frames": 200,
    "fps": 25, "frames_processed": 200, "processing_fps": 80.5, "ended": "end",
    "parameters": {"scale": 100, "scale_factor": 1.1, "min_neighbors": 3, "min_size": 0,
                   "confirm": 3, "max_missed": 10, "threads": 2, "detectors": ["cascade:cars.xml"]},
    "lines": [{"name": "line1", "from": [0, 180], "to": [639, 180], "in": 3, "out": 4,
               "classes": {"": {"in": 3, "out": 4}}}],
    "tracks": 7})");
}

// EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value; a
// failed read still renders what was read. The Chart.js text is a comment, so the page holds no
// script library.
std::string render(const std::string& path) {
  report::StudyInput input;
  std::string error;
  EXPECT_TRUE(report::readStudy(path, input, error)) << error;
  return report::renderReport(input, "/* chart library */");
}

// The charts' data as the page's script reads it.
json chartsOf(const std::string& html) {
  // Reads up to the first "</script>" after the opening tag, so the check works only while the
  // charts' JSON never contains that text; the test of names inside the charts script relies on
  // this.
  const std::string open = "<script type=\"application/json\" id=\"report-charts\">";
  const std::size_t from = html.find(open);
  EXPECT_NE(from, std::string::npos);
  const std::size_t start = from + open.size();
  return json::parse(html.substr(start, html.find("</script>", start) - start));
}

bool has(const std::string& html, const std::string& part) { return html.find(part) != std::string::npos; }

// The summary's snapshot is relative, so it is read beside study.json in the test data folder.
TEST(StudyReport, ShowsEverySectionOfAFullSummary) {
  const std::string html = render(kData + "/study.json");

  // The picture inline, nothing fetched from anywhere.
  EXPECT_TRUE(has(html, "src=\"data:image/png;base64," +
                            report::base64(support::readFile(kData + "/view.png")) + "\""));
  // Neither a link nor any "http" text may appear, so the page needs no network.
  EXPECT_FALSE(has(html, "http"));
  EXPECT_FALSE(has(html, "<link"));

  // The line's name is text, not markup, wherever it appears.
  EXPECT_FALSE(has(html, "<N1>"));
  EXPECT_FALSE(has(html, "<east>"));
  // The escaped north line with 412 in, 388 out and their total of 800.
  EXPECT_TRUE(has(html, "<td>north &lt;N1&gt; &amp; &quot;main&quot;</td><td>412</td><td>388</td><td>800</td>"));

  // Movements: origins as rows, destinations as columns, totals on both margins.
  EXPECT_TRUE(has(html, "<td>north &lt;N1&gt; &amp; &quot;main&quot;</td><td>560</td><td>120</td><td>680</td></tr>"));
  EXPECT_TRUE(has(html, "<tr><td>east</td><td>0</td><td>30</td><td>30</td></tr>"));
  EXPECT_TRUE(has(html, "<tr><td>total</td><td>560</td><td>150</td><td>710</td></tr>"));

  // Peak hours, with one not computed; calibration; classes; zones; plausibility.
  EXPECT_TRUE(has(html, "<td>0:15:00</td><td>1:15:00</td><td>230</td><td>70</td><td>0.82</td>"));
  EXPECT_TRUE(has(html, "<td>0:15:00</td><td>1:15:00</td><td>440</td><td>131</td><td>0.84</td>"));
  EXPECT_TRUE(has(html, "<td>out</td><td>not computed</td>"));
  EXPECT_TRUE(has(html, "÷ (4 × the busiest 15 min volume in it)"));
  EXPECT_TRUE(has(html, "<tr><td>mean error (m)</td><td>0.08</td></tr>"));
  EXPECT_TRUE(has(html, "<tr><td>largest error (m)</td><td>0.21</td></tr>"));
  EXPECT_TRUE(has(html, "<td>bus</td><td>32</td><td>28</td>"));
  EXPECT_TRUE(has(html, "<td>L3</td><td>27</td><td>26</td>"));
  EXPECT_TRUE(has(html, "biased long"));
  EXPECT_TRUE(has(html, "<tr><td>car park</td><td>17</td><td>15</td><td>4</td><td>312.5</td><td>1800</td><td>2</td><td>balanced</td></tr>"));
  EXPECT_TRUE(has(html, "<td>east out</td>"));
  EXPECT_TRUE(has(html, "<td>42–52 km/h (62 %)</td>"));
  EXPECT_TRUE(has(html, "<tr><td>motion.history</td><td>500</td></tr>"));
  EXPECT_TRUE(has(html, "<tr><td>zones</td><td>car park</td></tr>"));

  // Volumes as stacked bars per line, by direction (the north line's one
  // class is no split), in the lines' order; intervals missing for a
  // series stay empty.
  const json charts = chartsOf(html);
  // One volume chart per line in the lines' order, then the camera's speeds; the order is the
  // order in which the sections append to the charts array.
  ASSERT_EQ(charts.size(), 3u);
  EXPECT_EQ(charts[0]["kind"], "stacked");
  EXPECT_EQ(charts[0]["labels"], json({"0:00:00", "0:15:00"}));
  EXPECT_EQ(charts[0]["yTitle"], "vehicles per 15 min");
  ASSERT_EQ(charts[0]["datasets"].size(), 2u);
  EXPECT_EQ(charts[0]["datasets"][0]["label"], "in");
  EXPECT_EQ(charts[0]["datasets"][0]["data"], json({61, 70}));
  EXPECT_EQ(charts[0]["datasets"][1]["data"], json({57, 61}));
  EXPECT_TRUE(has(html, "<h4>east</h4>"));
  ASSERT_EQ(charts[1]["datasets"].size(), 1u);
  EXPECT_EQ(charts[1]["datasets"][0]["data"], json({19, 23}));
  // Speeds: the mean weighted over the lines that measured any; the 85th
  // percentile of two lines' crossings from the histogram (748th of 880,
  // 8 of the 40 in the bin from 49 km/h).
  EXPECT_EQ(charts[2]["kind"], "speeds");
  ASSERT_EQ(charts[2]["marks"].size(), 2u);
  // The mean comes exact from the lines' own means; only the percentile is read off the bins.
  EXPECT_DOUBLE_EQ(charts[2]["marks"][0]["value"].get<double>(), 45.74);
  EXPECT_NEAR(charts[2]["marks"][1]["value"].get<double>(), 49.2, 1e-9);
  EXPECT_EQ(charts[2]["marks"][1]["label"], "85th percentile 49.2 km/h");
  // Empty bins below the last one with vehicles stay in the data as zeros; only trailing ones are
  // trimmed.
  EXPECT_EQ(std::count(charts[2]["datasets"][0]["data"].begin(),
                       charts[2]["datasets"][0]["data"].end(), json(0)), 39);
}

TEST(StudyReport, SaysWhatASummaryLacks) {
  const std::string dir = support::scratchDir();
  const json full = json::parse(support::readFile(kData + "/study.json"));
  json noCalibration = full, noZones = full, missingPicture = full, notPng = full;
  noCalibration.erase("calibration");
  // The calibration is removed both as a section and from the parameters.
  noCalibration["parameters"]["calibration"] = nullptr;
  noZones.erase("zones");
  missingPicture["snapshot"] = "gone.png";
  // The first case writes plain.json into the same folder, so this case depends on the cases
  // running in order.
  notPng["snapshot"] = "plain.json";  // written by the first case
  // A snapshot that is no file must neither exhaust the memory nor wait
  // for a writer.
  json zero = full, pipe = full;
  // Reading /dev/zero never ends and opening a FIFO waits for a writer; both must be refused as
  // files that are not regular before they are opened for reading.
  zero["snapshot"] = "/dev/zero";
  pipe["snapshot"] = "pipe.png";
  ASSERT_EQ(::mkfifo((dir + "/pipe.png").c_str(), 0600), 0);
  const struct {
    const char* name;
    json summary;
    std::vector<std::string> says;
  } cases[] = {
      {"plain", plainSummary(),
       {"without --snapshot", "no volumes per interval", "no speeds", "no movements", "had no zones",
        "no plausibility checks", "had no calibration", "<td>(no class)</td><td>3</td><td>4</td>",
        "<td>line1</td><td>3</td><td>4</td><td>7</td>"}},
      {"nocal", noCalibration, {"had no calibration", "<td>0.82</td>"}},
      {"nozones", noZones, {"had no zones", "<td>0.08</td>"}},
      {"missing", missingPicture, {"No camera picture: cannot read &quot;" + dir + "/gone.png&quot;: No such file"}},
      {"notpng", notPng, {"the snapshot " + dir + "/plain.json is not a PNG picture"}},
      {"zero", zero, {"No camera picture: cannot read &quot;/dev/zero&quot;: it is not a regular file"}},
      {"pipe", pipe, {"cannot read &quot;" + dir + "/pipe.png&quot;: it is not a regular file"}},
  };
  // Each summary is written into the scratch folder, and a relative snapshot resolves against it;
  // nocal and nozones keep the full summary's snapshot name, which finds no picture there.
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.name + ".json";
    support::writeFile(path, c.summary.dump());
    const std::string html = render(path);
    for (const std::string& part : c.says)
      EXPECT_TRUE(has(html, part)) << c.name << ": " << part;
    // None of the cases has a readable PNG beside it, so none may embed a picture.
    EXPECT_FALSE(has(html, "data:image/png")) << c.name;
  }
  // Fields of the wrong type are shown as missing, not trusted.
  json odd = plainSummary();
  // A count that is a string shows as a dash, and so does the line's total, which needs both
  // counts; a line that is a bare number must not stop the rendering.
  odd["lines"][0]["in"] = "three";
  odd["frames"] = json::array();
  odd["lines"].push_back(17);
  support::writeFile(dir + "/odd.json", odd.dump());
  EXPECT_TRUE(has(render(dir + "/odd.json"), "<td>line1</td><td>—</td><td>4</td><td>—</td>"));
}

// The hostile name is used for every interval row's line, for the first line's name, and in a
// movement row named "<name>>east".
TEST(StudyReport, NamesAreTextEvenInsideTheChartsScript) {
  const std::string dir = support::scratchDir();
  json summary = json::parse(support::readFile(kData + "/study.json"));
  const std::string evil = "</script><script>alert(1)</script>";
  for (json& row : summary["intervals"]["rows"])
    row["line"] = evil;
  summary["lines"][0]["name"] = evil;
  summary["intervals"]["rows"].push_back(
      {{"start_s", 0}, {"end_s", 900}, {"line", evil + ">east"}, {"direction", ""}, {"class", "all"}, {"count", 4}});
  support::writeFile(dir + "/s.json", summary.dump());
  const std::string html = render(dir + "/s.json");
  // In the HTML text the name only ever appears escaped.
  EXPECT_FALSE(has(html, "<script>alert"));
  EXPECT_TRUE(has(html, "&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_TRUE(has(html, "<h4>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;</h4>"));
  // Inside the charts' JSON the label must come back intact once it is parsed, so the script
  // element's escaping is undone by the JSON parser.
  EXPECT_EQ(chartsOf(html)[1]["datasets"][0]["label"], evil + ">east");
  // Three script elements: the charts' data, Chart.js, the page's own.
  std::size_t scripts = 0;
  // Exactly three script openings means the name opened none; the Chart.js placeholder text
  // contains no "<script".
  for (std::size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1))
    ++scripts;
  EXPECT_EQ(scripts, 3u);
}

TEST(StudyReport, ABatchFolderGivesACameraEachAndTheirTotals) {
  const std::string dir = support::scratchDir() + "/batch";
  // A dotted folder is neither a .json file nor a regular file, so readStudy's filter skips it
  // without entering it; road.csv is skipped by its extension.
  fs::create_directories(dir + "/.quillmor");
  fs::copy_file(kData + "/study.json", dir + "/junction.json");
  fs::copy_file(kData + "/view.png", dir + "/view.png");
  support::writeFile(dir + "/road.json", plainSummary().dump());
  support::writeFile(dir + "/road.csv", "frame,time_s\n");
  support::writeFile(dir + "/.quillmor/task.json", "not a summary");
  std::ostringstream out, err;
  // No QUILLMOR_CHART_JS is set here, so the installed copy of Chart.js is read, and the report
  // goes to report.html inside the folder.
  ASSERT_EQ(report::runReport({dir, ""}, out, err), 0) << err.str();
  EXPECT_EQ(out.str(), "report: " + dir + "/report.html\n");
  EXPECT_EQ(err.str(), "");
  const std::string html = support::readFile(dir + "/report.html");
  EXPECT_TRUE(has(html, "<h2>Camera junction</h2>"));
  EXPECT_TRUE(has(html, "<h2>Camera road</h2>"));
  // Cameras follow the sorted file names: junction before road.
  EXPECT_LT(html.find("Camera junction"), html.find("Camera road"));
  EXPECT_TRUE(has(html, "<tr><td>road</td><td>line1</td><td>3</td><td>4</td><td>7</td></tr>"));
  // The merged row sums the in and out counts over both cameras.
  EXPECT_TRUE(has(html, "<tr><td>all</td><td></td><td>565</td><td>392</td><td>957</td></tr>"));
  EXPECT_TRUE(has(html, "<tr><td>junction</td><td>east</td><td>east</td><td>30</td></tr>"));
  EXPECT_TRUE(has(html, "data:image/png;base64,"));
  // Chart.js itself is in the page, from the installed copy.
  EXPECT_TRUE(has(html, "Chart.js v"));
  // The merged speeds, the junction's volumes (a chart per line) and speeds.
  EXPECT_EQ(chartsOf(html).size(), 4u);
}

TEST(StudyReport, RefusesBadInputInOneLineAndWritesNothing) {
  const std::string dir = support::scratchDir();
  support::writeFile(dir + "/broken.json", "{\"video\": ");
  support::writeFile(dir + "/list.json", "[1, 2]");
  support::writeFile(dir + "/other.json", "{\"video\": \"a.avi\", \"lines\": 3}");
  support::writeFile(dir + "/ok.json", plainSummary().dump());
  fs::create_directory(dir + "/empty");
  json pictured = plainSummary();
  pictured["snapshot"] = "view.png";
  support::writeFile(dir + "/pictured.json", pictured.dump());
  fs::copy_file(kData + "/view.png", dir + "/view.png");
  support::writeFile(dir + "/chart.js", "/* a copy of Chart.js */");
  // 20000 nested objects under "parameters", closed again and then once more for the outer object;
  // the depth limit must refuse it long before the parser reaches the end.
  std::string deep = R"({"video": "a.avi", "lines": [], "parameters": )";
  for (int i = 0; i < 20000; ++i)
    deep += "{\"a\": ";
  deep += "1" + std::string(20000, '}') + "}";
  support::writeFile(dir + "/deep.json", deep);
  ASSERT_EQ(::mkfifo((dir + "/pipe.json").c_str(), 0600), 0);
  fs::create_directory(dir + "/mixed");
  support::writeFile(dir + "/mixed/a.json", plainSummary().dump());
  // In name order a.json is read first, and then b.json fails the whole study.
  support::writeFile(dir + "/mixed/b.json", "[]");
  const struct {
    // When chartJs is set, it names the Chart.js file through QUILLMOR_CHART_JS for that case
    // alone; it is unset again after each run.
    std::string source, out, chartJs, says;
  } cases[] = {
      {dir + "/missing.json", "", "", "cannot read \"" + dir + "/missing.json\": "},
      {dir + "/nofolder/", "", "", "cannot read \"" + dir + "/nofolder/\""},
      {dir + "/broken.json", "", "", "\"" + dir + "/broken.json\" is not JSON"},
      {dir + "/list.json", "", "", "\"" + dir + "/list.json\" is not a traffic_count summary"},
      {dir + "/other.json", "", "", "\"" + dir + "/other.json\" is not a traffic_count summary"},
      {dir + "/empty", "", "", "the folder \"" + dir + "/empty\" holds no summary (*.json)"},
      {dir + "/mixed", "", "", "\"" + dir + "/mixed/b.json\" is not a traffic_count summary"},
      {dir + "/deep.json", "", "", "\"" + dir + "/deep.json\" nests deeper than 64 levels"},
      {"/dev/zero", "", "", "cannot read \"/dev/zero\": it is not a regular file"},
      {dir + "/pipe.json", "", "", "cannot read \"" + dir + "/pipe.json\": it is not a regular file"},
      {dir + "/ok.json", dir + "/ok.json", "", "--out \"" + dir + "/ok.json\" is the summary " + dir + "/ok.json; refusing to write over an input"},
      {dir + "/pictured.json", dir + "/./view.png", "", "--out \"" + dir + "/./view.png\" is the snapshot picture " + dir + "/view.png"},
      {dir + "/ok.json", dir + "/chart.js", dir + "/chart.js", "--out \"" + dir + "/chart.js\" is Chart.js"},
      {dir + "/ok.json", dir + "/no/r.html", "", "cannot write the report \"" + dir + "/no/r.html\""},
      {dir + "/ok.json", "", dir + "/chart.min.js",
       "cannot read \"" + dir + "/chart.min.js\": No such file or directory (Chart.js: install libjs-chart.js)"},
  };
  // Every case must fail with status 1 before anything is written.
  for (const auto& c : cases) {
    if (!c.chartJs.empty())
      ::setenv("QUILLMOR_CHART_JS", c.chartJs.c_str(), 1);
    std::ostringstream out, err;
    EXPECT_EQ(report::runReport({c.source, c.out}, out, err), 1) << c.says;
    ::unsetenv("QUILLMOR_CHART_JS");
    const std::string said = err.str();
    // The error begins with the program's name and is exactly one line; nothing goes to the output
    // stream.
    EXPECT_EQ(said.rfind("traffic_report: ", 0), 0u) << said;
    EXPECT_TRUE(has(said, c.says)) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(out.str(), "");
  }
  // No failed run may have left a report anywhere in the folder, and the inputs the report would
  // have written over are unchanged.
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    EXPECT_NE(entry.path().extension(), ".html") << entry.path();
  EXPECT_EQ(support::readFile(dir + "/view.png"), support::readFile(kData + "/view.png"));
  EXPECT_EQ(support::readFile(dir + "/chart.js"), "/* a copy of Chart.js */");
}

// Runs the built program at TRAFFIC_REPORT_PATH and checks its exit status and both streams.
TEST(TrafficReport, CommandLine) {
  const std::string dir = support::scratchDir();
  support::writeFile(dir + "/s.json", plainSummary().dump());
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--help"}, 0, "--out", ""},
      {{dir + "/s.json"}, 0, "report: " + dir + "/s.html\n", ""},
      {{dir + "/s.json", "--out", dir + "/r.html"}, 0, "report: " + dir + "/r.html\n", ""},
      {{}, 1, "", "traffic_report: SUMMARY is required (see --help)\n"},
      {{dir + "/s.json", "--colour"}, 1, "", "traffic_report: The following argument was not expected: --colour (see --help)\n"},
      {{dir + "/s.json", "--out", ""}, 1, "", "traffic_report: --out: must name a file (see --help)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {TRAFFIC_REPORT_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const support::Outcome o = support::run(argv);
    EXPECT_EQ(o.status, c.status) << o.err;
    // A failure must print nothing on stdout; a success must print the expected text, such as the
    // help mentioning --out.
    EXPECT_TRUE(c.status ? o.out.empty() : has(o.out, c.out)) << o.out;
    EXPECT_EQ(o.err, c.err);
  }
  // The --out case wrote the report where it was told.
  EXPECT_TRUE(has(support::readFile(dir + "/r.html"), "<td>line1</td><td>3</td><td>4</td><td>7</td>"));
}

// An interval row of the summary's table.
json intervalRow(double start, double end, const std::string& line, const std::string& direction,
                 const std::string& label, double count) {
  // Speeds are null, so the rows carry counts only.
  return {{"start_s", start}, {"end_s", end},     {"line", line},       {"direction", direction},
          {"class", label},   {"count", count}, {"mean_kmh", nullptr}, {"p85_kmh", nullptr}};
}

TEST(StudyReport, VolumesAreStackedBarsPerApproachAndMovementsHaveTheirOwnChart) {
  json s = plainSummary();
  s["lines"] = json::array({{{"name", "a"}, {"in", 4}, {"out", 1}}, {{"name", "b"}, {"in", 2}, {"out", 0}}});
  s["zones"] = json::array({{{"name", "stop"}, {"entries", 1}}});
  json rows = json::array();
  // Two classes in, one out on "a"; "b" without classes; the video ends
  // 7 s into the third interval.
  const double ends[] = {10, 20, 27};
  // The in "all" counts include the truck: 3 = 2 cars + 1 truck in the first interval.
  const double aInCar[] = {2, 1, 0}, aInAll[] = {3, 1, 0}, aOut[] = {1, 0, 0}, bIn[] = {2, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const double start = i * 10.0, end = ends[i];
    rows.push_back(intervalRow(start, end, "a", "in", "all", aInAll[i]));
    rows.push_back(intervalRow(start, end, "a", "in", "car", aInCar[i]));
    // The truck appears only in the first interval, so its series has nulls for the other two.
    if (i == 0)
      rows.push_back(intervalRow(start, end, "a", "in", "truck", 1));
    rows.push_back(intervalRow(start, end, "a", "out", "all", aOut[i]));
    rows.push_back(intervalRow(start, end, "a", "out", "car", aOut[i]));
    rows.push_back(intervalRow(start, end, "b", "in", "all", bIn[i]));
    rows.push_back(intervalRow(start, end, "b", "out", "all", 0));
    // Rows with an empty direction are movements (a>b, b>b) or the entries of the zone "stop".
    rows.push_back(intervalRow(start, end, "a>b", "", "all", i == 0 ? 2 : 0));
    rows.push_back(intervalRow(start, end, "b>b", "", "all", i == 1 ? 1 : 0));
    rows.push_back(intervalRow(start, end, "stop", "", "all", i == 0 ? 1 : 0));
  }
  s["intervals"] = {{"seconds", 10}, {"rows", rows}};
  const std::string dir = support::scratchDir();
  support::writeFile(dir + "/s.json", s.dump());
  const std::string html = render(dir + "/s.json");
  const json charts = chartsOf(html);

  // Charts for "a", for "b" and for the movements; the zone has no chart.
  ASSERT_EQ(charts.size(), 3u);
  // The last interval ends at 27 s, so its label carries its length of 7 s.
  const json labels = {"0:00:00", "0:00:10", "0:00:20 (7 s)"};
  for (const json& chart : charts) {
    EXPECT_EQ(chart["kind"], "stacked");
    EXPECT_EQ(chart["labels"], labels);
    EXPECT_EQ(chart["yTitle"], "vehicles per 10 s");
  }
  // "a": its classes in, one part "out" (one class is no split).
  ASSERT_EQ(charts[0]["datasets"].size(), 3u);
  EXPECT_EQ(charts[0]["datasets"][0]["label"], "in car");
  EXPECT_EQ(charts[0]["datasets"][0]["data"], json({2, 1, 0}));
  EXPECT_EQ(charts[0]["datasets"][1]["label"], "in truck");
  EXPECT_EQ(charts[0]["datasets"][1]["data"], json({1, nullptr, nullptr}));
  // "out" has only the class "car", so its counts stay one series rather than one per class.
  EXPECT_EQ(charts[0]["datasets"][2]["label"], "out");
  EXPECT_EQ(charts[0]["datasets"][2]["data"], json({1, 0, 0}));
  EXPECT_NE(charts[0]["datasets"][0]["colour"], charts[0]["datasets"][1]["colour"]);
  ASSERT_EQ(charts[1]["datasets"].size(), 2u);
  EXPECT_EQ(charts[1]["datasets"][0]["data"], json({2, 0, 0}));
  // The movements alone; the zone's entries only in the table.
  ASSERT_EQ(charts[2]["datasets"].size(), 2u);
  EXPECT_EQ(charts[2]["datasets"][0]["label"], "a>b");
  EXPECT_EQ(charts[2]["datasets"][1]["data"], json({0, 1, 0}));
  // The table has a column per line direction, then the movements, then the zone's entries.
  EXPECT_TRUE(has(html, "<tr><th>interval</th><th>a in</th><th>a out</th><th>b in</th><th>b out</th>"
                        "<th>a&gt;b</th><th>b&gt;b</th><th>stop (entries)</th></tr>"));
  EXPECT_TRUE(has(html, "<tr><td>0:00:00–0:00:10</td><td>3</td><td>1</td><td>2</td><td>0</td><td>2</td>"
                        "<td>0</td><td>1</td></tr>"));
  EXPECT_TRUE(has(html, "<td>0:00:20–0:00:27</td>"));
}

// The factor in each formula is 3600 divided by the interval: 900 s gives 4, 10 s gives 360 and
// 2.5 s gives 1440. 420 s does not divide an hour, and 7200 s is longer than one.
TEST(StudyReport, SaysWhatWasComputedInTheRunsOwnUnits) {
  // A run's interval and video length; the peak hour the run found, if any.
  const struct {
    double interval_s, video_s;
    bool peak;
    std::vector<std::string> says;
  } cases[] = {
      {900, 7200, true, {"vehicles per 15 min", "÷ (4 × the busiest 15 min volume in it)", "<td>0.82</td>"}},
      {10, 27, false,
       {"vehicles per 10 s", "not computed: less than an hour observed (0:00:27)",
        "÷ (360 × the busiest 10 s volume in it)"}},
      {420, 7200, false,
       {"vehicles per 7 min", "not computed: the interval (7 min) does not divide an hour",
        "÷ (intervals in an hour × the busiest interval&#39;s volume in it)"}},
      {7200, 10800, false, {"vehicles per 2 h", "not computed: the interval (2 h) is longer than an hour"}},
      {2.5, 4000, true, {"vehicles per 2.5 s", "÷ (1440 × the busiest 2.5 s volume in it)"}},
  };
  const std::string dir = support::scratchDir();
  for (const auto& c : cases) {
    json s = plainSummary();
    // At 25 fps this many frames make the video the given number of seconds long.
    s["frames_processed"] = c.video_s * 25;
    const json peak = c.peak ? json({{"start_s", 0}, {"end_s", 3600}, {"volume", 230},
                                     {"busiest_interval_volume", 70}, {"phf", 0.82}})
                             : json(nullptr);
    s["lines"][0]["directions"] = {{"in", {{"volume", 3}, {"peak_hour", peak}}}};
    s["intervals"] = {{"seconds", c.interval_s},
                      {"rows", {intervalRow(0, std::min(c.interval_s, c.video_s), "line1", "in", "all", 3)}}};
    support::writeFile(dir + "/s.json", s.dump());
    const std::string html = render(dir + "/s.json");
    for (const std::string& part : c.says)
      EXPECT_TRUE(has(html, part)) << c.interval_s << ": " << part;
    // No fixed unit and no rounded minutes (10 s as 0.17 min) may appear for any interval.
    EXPECT_FALSE(has(html, "15-minute")) << c.interval_s;
    EXPECT_FALSE(has(html, "0.17 min")) << c.interval_s;
    EXPECT_EQ(chartsOf(html)[0]["yTitle"], c.says[0]);
  }
}

// Intervals the camera flagged are shaded and left out of the peak hour
// and its factor, which are found again over the others, unless
// --keep-flagged keeps the run's own.
TEST(StudyReport, FlaggedIntervalsShadedAndLeftOutOfThePeakHour) {
  json s = plainSummary();
  s["frames_processed"] = 7200 * 25;
  // Eight quarter hours; the run's peak hour is 0:15-1:15 (the busiest
  // quarter, 0:30, flagged: the lens was covered), the clean one 1:00-2:00.
  const double volumes[] = {10, 40, 90, 40, 40, 30, 30, 20};
  json rows = json::array();
  for (int i = 0; i < 8; ++i) {
    json row = intervalRow(i * 900.0, (i + 1) * 900.0, "line1", "in", "all", volumes[i]);
    // Only the third quarter is flagged: a quarter ok and marked "blocked".
    row["quality"] = i == 2 ? 0.25 : 1.0;
    row["state"] = i == 2 ? "blocked" : "";
    rows.push_back(row);
  }
  s["intervals"] = {{"seconds", 900}, {"rows", rows}};
  s["lines"][0]["directions"] = {{"in", {{"volume", 300},
                                         {"peak_hour", {{"start_s", 900}, {"end_s", 4500}, {"volume", 210},
                                                        {"busiest_interval_volume", 90}, {"phf", 0.58}}}}}};
  const std::string dir = support::scratchDir();
  support::writeFile(dir + "/s.json", s.dump());
  report::StudyInput input;
  std::string error;
  ASSERT_TRUE(report::readStudy(dir + "/s.json", input, error)) << error;

  const std::string html = report::renderReport(input, "");
  EXPECT_TRUE(has(html, "<tr class=\"flagged\"><td>0:30:00–0:45:00</td><td>90</td><td>blocked, 25% ok</td></tr>"));
  EXPECT_TRUE(has(html, "<tr><td>0:15:00–0:30:00</td><td>40</td><td>ok</td></tr>"));
  EXPECT_EQ(chartsOf(html)[0]["labels"][2], "0:30:00 [blocked]");
  // Without the flagged quarter, the best four whole quarters after it are 0:45 to 1:45: 40 + 40 +
  // 30 + 30 = 140, and 140 / (4 × 40) rounds to 0.88.
  EXPECT_TRUE(has(html, "<td>line1</td><td>in</td><td>0:45:00</td><td>1:45:00</td><td>140</td><td>40</td><td>0.88</td>"));
  EXPECT_TRUE(has(html, "traffic_report --keep-flagged keeps them"));

  // With the flagged intervals kept, the run's own peak hour and 0.58 return.
  const std::string kept = report::renderReport(input, "", true);
  EXPECT_TRUE(has(kept, "<td>line1</td><td>in</td><td>0:15:00</td><td>1:15:00</td><td>210</td><td>90</td><td>0.58</td>"));
  EXPECT_TRUE(has(kept, "are kept in the peak hour"));
}

TEST(StudyReport, ShowsAbsurdValuesAsOutOfRange) {
  json s = json::parse(support::readFile(kData + "/study.json"));
  s["frames"] = 1e308;
  s["frames_processed"] = 1e308;
  s["lines"][0]["in"] = 1e62;
  s["lines"][0]["directions"]["in"]["peak_hour"]["start_s"] = 1e300;
  s["lines"][0]["directions"]["in"]["peak_hour"]["end_s"] = -1e300;
  s["lines"][0]["directions"]["in"]["mean_headway_s"] = -1e308;
  s["intervals"]["rows"][0]["start_s"] = 1e300;
  s["parameters"]["scale"] = 1e200;
  const std::string dir = support::scratchDir();
  support::writeFile(dir + "/s.json", s.dump());
  fs::copy_file(kData + "/view.png", dir + "/view.png");
  const std::string html = render(dir + "/s.json");
  EXPECT_TRUE(has(html, "<tr><td>frames</td><td>out of range</td></tr>"));
  EXPECT_TRUE(has(html, "<tr><td>video time counted</td><td>out of range</td></tr>"));
  // The absurd in count makes the line's total out of range too, while its out count of 388 is
  // still shown.
  EXPECT_TRUE(has(html, "<td>out of range</td><td>388</td><td>out of range</td>"));
  EXPECT_TRUE(has(html, "<td>in</td><td>out of range</td><td>out of range</td><td>230</td>"));
  EXPECT_TRUE(has(html, "<tr><td>scale</td><td>out of range</td></tr>"));
  EXPECT_TRUE(has(html, "<td>out of range–0:15:00</td>"));
  // No figure of absurd length anywhere but inside the picture's data.
  const std::string text = html.substr(0, html.find("data:image/png")) + html.substr(html.find("\"><figcaption"));
  // No run of 16 digits may appear in the page's text.
  EXPECT_FALSE(std::regex_search(text.substr(0, text.find("<script")), std::regex("[0-9]{16}")));
}

// Only a ".json" extension is replaced; a name without one, or with another, gets ".html"
// appended.
TEST(StudyReport, WritesBesideTheSummaryUnlessToldWhere) {
  const struct {
    std::string source;
    bool batch;
    std::string report;
  } cases[] = {
      {"out/count.json", false, "out/count.html"},
      {"count", false, "count.html"},
      {"count.json.txt", false, "count.json.txt.html"},
      {"batch-out", true, "batch-out/report.html"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(report::defaultReportPath(c.source, c.batch), c.report) << c.source;
}

TEST(StudyReport, Base64) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\xff\x00\x80", 3), "/wCA"}};
  for (const auto& [bytes, text] : cases)
    EXPECT_EQ(report::base64(bytes), text);
}

} // namespace
