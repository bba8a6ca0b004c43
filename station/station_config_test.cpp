// The station's configuration: a sound file becomes each camera's
// traffic_count arguments; every problem is one line naming its table and
// key, all of them at once.
#include "station_config.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

namespace {

using station::StationConfig;

TEST(StationConfig, ReadsTheStationAndEachCameraAsItsArguments) {
  const std::string text = R"(
# A site with two cameras.
[station]
listen = "127.0.0.1:9090"
data = "counts"

[[camera]]
name = "north"
source = "rtsp://10.0.0.5/stream"
detector = ["motion", "cascade:models/buses.xml=bus"]
lines = ["0,200,640,200,north", "320,0,320,360"]
mask = "north-mask.png"
history = 300
var_threshold = 20.5
shadows = false
rotate = "hourly"

[[camera]]
name = "south_2"
source = "videos/south.mp4"
detector = "dnn:/models/yolo.onnx"
keep = ["car", "bus"]
classifier = "models/street.yml"
no_retry = true
)";
  StationConfig config;
  const auto problems = station::parseStationConfig(text, "/etc/quillmor/station.toml", config);
  ASSERT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(config.host, "127.0.0.1");
  EXPECT_EQ(config.port, 9090);
  EXPECT_EQ(config.data, "/etc/quillmor/counts");  // beside the configuration
  EXPECT_EQ(config.token, "");
  ASSERT_EQ(config.cameras.size(), 2u);
  EXPECT_EQ(config.cameras[0].name, "north");
  EXPECT_EQ(config.cameras[0].source, "rtsp://10.0.0.5/stream");
  EXPECT_EQ(config.cameras[1].source, "/etc/quillmor/videos/south.mp4");  // beside it too
  EXPECT_EQ(config.cameras[0].arguments,
            (std::vector<std::string>{
                "--detector", "motion", "--detector", "cascade:/etc/quillmor/models/buses.xml=bus",
                "--history", "300", "--line", "0,200,640,200,north", "--line", "320,0,320,360",
                "--mask", "/etc/quillmor/north-mask.png", "--rotate", "hourly", "--no-shadows",
                "--var-threshold", "20.5"}));  // key by key; a list in its order
  EXPECT_EQ(config.cameras[0].keys.size(), config.cameras[0].arguments.size());
  EXPECT_EQ(config.cameras[0].keys[7], "lines");
  EXPECT_EQ(config.cameras[1].arguments,
            (std::vector<std::string>{"--classifier", "/etc/quillmor/models/street.yml", "--detector",
                                      "dnn:/models/yolo.onnx", "--keep", "car,bus", "--no-retry"}));
}

// The problems the configuration `text` at `path` has, in any order, are
// `expected`; returns them.
std::vector<std::string> expectProblems(const std::string& text, const std::string& path,
                                        std::vector<std::string> expected) {
  StationConfig config;
  std::vector<std::string> problems = station::parseStationConfig(text, path, config);
  std::sort(problems.begin(), problems.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(problems, expected) << text;
  return problems;
}

const std::string kNameRule =
    "key \"name\": must be 1 to 64 letters, digits, '-', '_' or '.', not beginning \"station.\" "
    "(it names the camera's folder, beside the station's own files)";

TEST(StationConfig, SaysEveryProblemInOneLineNamingTableAndKey) {
  const std::string camera = "[[camera]]\nname = \"a\"\nsource = \"a.avi\"\n";
  const std::string station = "[station]\ndata = \"d\"\n";
  const struct {
    std::string text;
    std::vector<std::string> problems;
  } cases[] = {
      {"", {"[station]: the table is missing", "[[camera]]: no camera is configured"}},
      {"[station\n", {"/s/station.toml:1: Error while parsing table header: expected ']', saw '\\n'"}},
      {"[station]\nlisten = \"0.0.0.0:8080\"\n" "data = \"d\"\n" + camera,
       {"[station]: key \"listen\": \"0.0.0.0\" is not the loopback; give a \"token\" to listen "
        "there"}},
      {"[station]\nlisten = \"localhost:http\"\ndata = \"d\"\ntoken = \"short\"\nport = 1\n" + camera,
       {"[station]: key \"listen\": \"localhost:http\": the port \"http\" is not a number from 1 "
        "to 65535",
        "[station]: key \"token\": is shorter than 8 characters",
        "[station]: key \"port\": unknown (the station's keys are listen, data and token)"}},
      {"[station]\nlisten = 8080\n" + camera,
       {"[station]: key \"listen\": must be a string",
        "[station]: key \"data\" is missing: the folder of the station's files"}},
      {station + camera + camera,
       {"camera 2 (\"a\"): key \"name\": another camera has this name"}},
      {station + "[[camera]]\nname = \"../up\"\nlines = [1, 2]\ncsv = \"x.csv\"\n",
       {"camera 1 (\"../up\"): key \"source\" is missing: a video file, camera or stream URL",
        "camera 1 (\"../up\"): key \"csv\": the station names each camera's files itself",
        "camera 1 (\"../up\"): key \"lines\": must be a string or a list of strings",
        "camera 1 (\"../up\"): " + kNameRule}},
      // Unknown keys said with everything else, whatever their value; a
      // flag takes true or false, a setting a value.
      {station + camera + "colour = \"red\"\nsize = [1, 2]\nno_retry = 3\nhistory = true\n"
                          "line = \"1,2,3,4\"\ncheck = true\n[[camera]]\nname = \"a\"\n",
       {"camera 1 (\"a\"): key \"colour\": unknown", "camera 1 (\"a\"): key \"size\": unknown",
        "camera 1 (\"a\"): key \"line\": unknown", "camera 1 (\"a\"): key \"check\": unknown",
        "camera 1 (\"a\"): key \"no_retry\": must be true or false",
        "camera 1 (\"a\"): key \"history\": must be a string or a number",
        "camera 2 (\"a\"): key \"source\" is missing: a video file, camera or stream URL",
        "camera 2 (\"a\"): key \"name\": another camera has this name"}},
      // Names from the file are quoted: each refusal one line, no raw
      // control character.
      {station + "[[camera]]\nname = \"a\\nb\\u0000\\u001b\"\nsource = \"a.avi\"\n\"k\\ney\" = 1\n",
       {"camera 1 (\"a\\nb\\u0000\\u001B\"): " + kNameRule,
        "camera 1 (\"a\\nb\\u0000\\u001B\"): key \"k\\ney\": unknown"}},
      // The station's own files lie beside the cameras' folders.
      {station + "[[camera]]\nname = \"station.db\"\nsource = \"a.avi\"\n",
       {"camera 1 (\"station.db\"): " + kNameRule}},
      {station + "[[camera]]\nsource = \"\"\nhistory = nan\nshadows = \"no\"\n",
       {"camera 1: key \"name\" is missing",
        "camera 1: key \"source\": must be a string: a video file, camera or stream URL",
        "camera 1: key \"history\": must be a finite number",
        "camera 1: key \"shadows\": must be true or false"}},
      {station + camera + "[other]\nx = 1\n",
       {"\"other\": unknown (the file has a [station] table, [[camera]] tables and a [network] table)"}},
  };
  for (const auto& c : cases)
    expectProblems(c.text, "/s/station.toml", c.problems);
}

TEST(StationConfig, SaysWhenTheFileCannotBeRead) {
  StationConfig config;
  const std::string dir = support::scratchDir();
  EXPECT_EQ(station::readStationConfig(dir + "/none.toml", config),
            std::vector<std::string>{"the configuration: cannot read \"" + dir +
                                     "/none.toml\": No such file or directory"});
  EXPECT_EQ(station::readStationConfig(dir, config),
            std::vector<std::string>{"the configuration: cannot read \"" + dir + "\": it is a folder"});
  // Neither read without end nor waited on.
  EXPECT_EQ(station::readStationConfig("/dev/zero", config),
            std::vector<std::string>{
                "the configuration: cannot read \"/dev/zero\": it is not a regular file"});
}

} // namespace

TEST(StationConfig, CameraLinesAreRewrittenLeavingTheRestOfTheFileAsItWas) {
  // A comment, a name with a multi-byte character and a quote before the
  // lines, a list over two lines, a camera without lines, a second camera
  // with a single text.
  const std::string text = "# The site. Café \"Ost\".\n"
                           "[station]\ndata = \"counts\" # where\n\n"
                           "[[camera]] # first\nname = \"north\"\nsource = \"a.avi\"\n"
                           "lines = [\"0,200,640,200,Straße\",\n   \"1,2,3,4,b\"] # the lines\n"
                           "history = 300\n\n"
                           "[[camera]]\nname = \"bare\"\nsource = \"b.avi\"\n\n"
                           "[[camera]]\nname = \"one\"\nsource = \"c.avi\"\nlines = \"5,6,7,8,x\"\n";
  const struct {
    const char* camera;
    std::vector<std::string> lines;
    std::string replaced, by;  // the part of the text that changes
  } cases[] = {
      {"north",
       {"10,20,30,40,a \"quoted\" \\ name"},
       "[\"0,200,640,200,Straße\",\n   \"1,2,3,4,b\"]",
       "[\"10,20,30,40,a \\\"quoted\\\" \\\\ name\"]"},
      {"bare", {"1,1,9,9,new", "2,2,8,8,two"}, "[[camera]]\nname = \"bare\"",
       "[[camera]]\nlines = [\"1,1,9,9,new\", \"2,2,8,8,two\"]\nname = \"bare\""},
      {"one", {"5,6,7,9,x"}, "\"5,6,7,8,x\"", "[\"5,6,7,9,x\"]"},
  };
  for (const auto& c : cases) {
    std::string changed, error;
    ASSERT_TRUE(station::withCameraLines(text, c.camera, c.lines, changed, error)) << error;
    std::string expected = text;
    expected.replace(expected.find(c.replaced), c.replaced.size(), c.by);
    EXPECT_EQ(changed, expected) << c.camera;
    StationConfig config;
    const auto problems = station::parseStationConfig(changed, "/s/station.toml", config);
    ASSERT_TRUE(problems.empty()) << problems.front();
    for (const auto& camera : config.cameras) {
      if (camera.name == c.camera) {
        EXPECT_EQ(camera.lines, c.lines) << c.camera;
      }
    }
  }
  std::string changed, error;
  EXPECT_FALSE(station::withCameraLines(text, "south", {"1,1,9,9"}, changed, error));
  EXPECT_EQ(error, "it has no camera named \"south\"");
  EXPECT_FALSE(station::withCameraLines("[station\n", "north", {"1,1,9,9"}, changed, error));
  EXPECT_EQ(error.rfind("it no longer reads as TOML (line 1", 0), 0u) << error;
}

TEST(StationConfig, AVideosStartIsAnIso8601TimeWithItsOffset) {
  // 2026-12-12T08:00:00Z is 1797062400 s after 1970.
  const struct {
    std::string value;
    std::optional<std::int64_t> ms;  // empty: refused
  } cases[] = {
      {"\"2026-12-12T08:00:00Z\"", 1797062400000},
      {"\"2026-12-12T09:30:00.125+01:30\"", 1797062400125},
      {"\"2026-12-12 03:00:00-05:00\"", 1797062400000},
      {"2026-12-12T08:00:00Z", 1797062400000},  // a TOML date-time
      {"2026-12-12T07:00:00.5-01:00", 1797062400500},
      {"\"2026-12-12T08:00:00\"", std::nullopt},  // whose local time?
      {"2026-12-12T08:00:00", std::nullopt},
      {"2026-12-12", std::nullopt},
      {"\"yesterday\"", std::nullopt},
      {"1797062400", std::nullopt},
      {"\"2026-12-12T08:00:00Z\\nname = 1\"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = "[station]\ndata = \"d\"\n[[camera]]\nname = \"a\"\nsource = \"a.avi\"\n"
                             "start = " + c.value + "\n";
    StationConfig config;
    const auto problems = station::parseStationConfig(text, "/s/station.toml", config);
    if (c.ms) {
      ASSERT_TRUE(problems.empty()) << c.value << ": " << problems.front();
      EXPECT_EQ(config.cameras[0].startMs, c.ms) << c.value;
      EXPECT_TRUE(config.cameras[0].arguments.empty()) << c.value;  // the station's own key
    } else {
      ASSERT_EQ(problems.size(), 1u) << c.value;
      EXPECT_EQ(problems[0].rfind("camera 1 (\"a\"): key \"start\": must be an ISO 8601 time with its "
                                  "offset", 0), 0u) << problems[0];
    }
  }
}

TEST(StationConfig, TheNetworkTableAndEachCamerasPosition) {
  const std::string dir = support::scratchDir();
  support::writeFile(dir + "/pg.pass", "hub.example:5432:traffic:quillmor:secret\n");
  ::chmod((dir + "/pg.pass").c_str(), 0600);
  const std::string text = "[station]\ndata = \"d\"\n"
                           "[[camera]]\nname = \"a\"\nsource = \"a.avi\"\nlatitude = 52.52\n"
                           "longitude = 13\n"
                           "[network]\nstation = \"site-7.north_B\"\nlatitude = -33.9\n"
                           "postgres = \"postgresql://quillmor@hub.example/traffic\"\n"
                           "passfile = \"pg.pass\"\nmqtt = \"mqtt://broker:1883\"\n";
  StationConfig config;
  const auto problems = station::parseStationConfig(text, dir + "/station.toml", config);
  ASSERT_TRUE(problems.empty()) << problems.front();
  ASSERT_TRUE(config.network);
  EXPECT_EQ(config.network->station, "site-7.north_B");
  EXPECT_EQ(config.network->latitude, -33.9);
  EXPECT_FALSE(config.network->longitude);
  EXPECT_EQ(config.network->postgres, "postgresql://quillmor@hub.example/traffic");
  EXPECT_EQ(config.network->passfile, dir + "/pg.pass");  // beside the configuration
  EXPECT_EQ(config.network->mqttTopic, "quillmor");
  EXPECT_EQ(config.cameras[0].latitude, 52.52);
  EXPECT_EQ(config.cameras[0].longitude, 13.0);
  EXPECT_TRUE(config.cameras[0].arguments.empty());  // the station's own keys, not the count's

  StationConfig alone;
  ASSERT_TRUE(station::parseStationConfig("[station]\ndata = \"d\"\n[[camera]]\nname = \"a\"\n"
                                          "source = \"a.avi\"\n", dir + "/station.toml", alone)
                  .empty());
  EXPECT_FALSE(alone.network);
}

TEST(StationConfig, SaysEveryProblemOfTheNetworkInOneLine) {
  const std::string dir = support::scratchDir();
  support::writeFile(dir + "/open.pass", "*:*:*:*:secret\n");
  ::chmod((dir + "/open.pass").c_str(), 0644);
  const std::string head = "[station]\ndata = \"d\"\n[[camera]]\nname = \"a\"\nsource = \"a.avi\"\n";
  const std::string network = "[network]\nstation = \"s\"\n";
  const std::string pg = "postgres = \"host=hub dbname=traffic\"\n";
  const struct {
    std::string text;
    std::vector<std::string> problems;
  } cases[] = {
      {head + "[network]\n",
       {"network: key \"station\" is missing: this site's name in the network",
        "network: neither \"postgres\" nor \"mqtt\" is given: where the station sends its "
        "crossings"}},
      {head + "[network]\nstation = \"a b/c\"\nlatitude = 91\nlongitude = \"east\"\ncolour = 1\n" + pg,
       {"network: key \"station\": must be 1 to 64 letters, digits, '.', '_' or '-'",
        "network: key \"latitude\": must be a number of degrees from -90 to 90",
        "network: key \"longitude\": must be a number of degrees from -180 to 180",
        "network: key \"colour\": unknown (the network's keys are station, latitude, longitude, "
        "postgres, passfile, mqtt, mqtt_topic, mqtt_user and mqtt_passfile)"}},
      {head + network + "station2 = 1\n" + pg + "[network.x]\n",
       {"network: key \"station2\": unknown (the network's keys are station, latitude, longitude, "
        "postgres, passfile, mqtt, mqtt_topic, mqtt_user and mqtt_passfile)",
        "network: key \"x\": unknown (the network's keys are station, latitude, longitude, "
        "postgres, passfile, mqtt, mqtt_topic, mqtt_user and mqtt_passfile)"}},
      // A password in the text is refused, and not repeated.
      {head + network + "postgres = \"host=hub password=hunter2 dbname=t\"\n",
       {"network: key \"postgres\": holds a password; put it in the file of the \"passfile\" key "
        "(or ~/.pgpass), never in the configuration"}},
      {head + network + "postgres = \"postgresql://quillmor:hunter2@hub/traffic\"\n",
       {"network: key \"postgres\": holds a password; put it in the file of the \"passfile\" key "
        "(or ~/.pgpass), never in the configuration"}},
      {head + network + "postgres = \"host=hub 'hunter2\"\n",
       {"network: key \"postgres\": is not a libpq connection string or URI"}},
      {head + network + pg + "passfile = \"none.pass\"\n",
       {"network: key \"passfile\": \"" + dir + "/none.pass\" does not exist"}},
      {head + network + pg + "passfile = \"/\"\n",
       {"network: key \"passfile\": \"/\" is not a regular file"}},
      {head + network + pg + "passfile = \"open.pass\"\n",
       {"network: key \"passfile\": \"" + dir + "/open.pass\" may be read by others, and libpq "
        "ignores such a file: chmod 600 it"}},
      {head + network + "mqtt = \"tcp://broker:1883\"\n", {"network: key \"mqtt\": must be mqtt://HOST:PORT"}},
      {head + network + "mqtt = \"mqtt://broker:99999\"\nmqtt_topic = \"a/#\"\n",
       {"network: key \"mqtt\": the port is not a number from 1 to 65535",
        "network: key \"mqtt_topic\": must hold no '+', '#' or control character"}},
      {head + network + "mqtt = \"mqtt://u:secret@broker\"\nmqtt_topic = \"city//traffic\"\n",
       {"network: key \"mqtt\": must be mqtt://HOST:PORT, with no user or password in it "
        "(mqtt_user, mqtt_passfile)",
        "network: key \"mqtt_topic\": must have no empty level ('//')"}},
      {head + network + pg + "mqtt_user = \"u\"\n",
       {"network: the mqtt_ keys are given without \"mqtt\""}},
      {head + network + pg + "[[camera]]\nname = \"b\"\nsource = \"b.avi\"\nlatitude = true\n",
       {"camera 2 (\"b\"): key \"latitude\": must be a number of degrees from -90 to 90"}},
  };
  for (const auto& c : cases)
    for (const std::string& problem : expectProblems(c.text, dir + "/station.toml", c.problems))
      EXPECT_EQ(problem.find("hunter2"), std::string::npos) << problem;
}
