#include "station.h"

#include "count_view.h"
#include "live_clock.h"
#include "live_connection.h"
#include "study.h"
#include "traffic_count_options.h"
#include "traffic_count_plan.h"

#include "utc.h"
#include "whole_file.h"

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <variant>

namespace station {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The wall clock the cameras' live runs go by (the real one, or the one
// QUILLMOR_TEST_CLOCK asks for), so that the page and a video file's
// default start agree with their files.
const live::Clock& wallClock() {
  static const live::Clock clock = [] {
    std::string error;
    const std::optional<live::Clock> asked = live::Clock::fromEnvironment(error);
    return asked ? *asked : live::Clock();
  }();
  return clock;
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(wallClock().now().time_since_epoch())
      .count();
}

std::string utcNow() { return runtime::utcText(nowMs()); }

// "--max-missed" in a message of traffic_count's, as the key that gives it:
// "max_missed".
std::string asKeys(const std::string& message) {
  std::string out;
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message.compare(i, 2, "--") == 0 && i + 2 < message.size() &&
        std::isalpha(static_cast<unsigned char>(message[i + 2]))) {
      i += 2;
      while (i < message.size() &&
             (std::isalnum(static_cast<unsigned char>(message[i])) || message[i] == '-'))
        out += message[i] == '-' ? '_' : message[i], ++i;
      --i;
      continue;
    }
    out += message[i];
  }
  return out;
}

// The key of a camera's table that gave traffic_count's `option`.
std::string keyOf(const std::string& option, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& keys) {
  if (option.empty())
    return {};
  if (option == "SOURCE")
    return "source";
  if (option == "CASCADE")
    return "detector";
  for (std::size_t i = 0; i < arguments.size() && i < keys.size(); ++i)
    if (arguments[i] == option)
      return keys[i];
  return asKeys(option);
}

// A message of traffic_count's about `option` in the words of the keys:
// the option's own name, which the key already says, left out of its start
// ("--max-speed must be above 0" and "--max-speed: 0 not in range" become
// "must be above 0" and "0 not in range"), any other option named as its
// key.
std::string keyWords(const std::string& message, const std::string& option) {
  std::string rest = message;
  if (!option.empty() && option.rfind("--", 0) == 0 && rest.rfind(option, 0) == 0) {
    rest = rest.substr(option.size());
    if (rest.rfind(":", 0) == 0)
      rest = rest.substr(1);
    if (rest.rfind(" ", 0) == 0)
      rest = rest.substr(1);
  }
  return asKeys(rest);
}

// Lines that a camera's run writes on its error stream, each handed on as
// one notice of the station's.
class LineStream : public std::streambuf {
public:
  explicit LineStream(std::function<void(const std::string&)> line) : line_(std::move(line)) {}

protected:
  int overflow(int c) override {
    if (c == '\n') {
      line_(pending_);
      pending_.clear();
    } else if (c != EOF) {
      pending_ += static_cast<char>(c);
    }
    return c;
  }

private:
  std::function<void(const std::string&)> line_;
  std::string pending_;
};

} // namespace

std::vector<counting::TrafficCountOptions> cameraOptions(const StationConfig& config,
                                                         std::vector<std::string>& problems) {
  const std::vector<std::string> alreadySaid = problems;
  std::vector<counting::TrafficCountOptions> all;
  for (std::size_t i = 0; i < config.cameras.size(); ++i) {
    const CameraConfig& camera = config.cameras[i];
    const std::string where = cameraLabel(i, camera.name) + ": ";
    // A problem under the key that gave it, unless the file's own reading
    // has already said one of that key.
    const auto say = [&](const std::string& key, const std::string& what) {
      const std::string line = where + (key.empty() ? "" : "key \"" + key + "\": ") + what;
      const std::string head = where + "key \"" + key + "\"";
      for (const std::string& said : alreadySaid)
        if (!key.empty() && said.rfind(head, 0) == 0)
          return;
      problems.push_back(line);
    };
    std::vector<std::string> arguments = camera.arguments;
    std::vector<std::string> keys = camera.keys;
    // The motion detector counts on day one, with nothing to train.
    if (std::find(keys.begin(), keys.end(), "detector") == keys.end()) {
      arguments.insert(arguments.begin(), {"--detector", "motion"});
      keys.insert(keys.begin(), {"detector", "detector"});
    }
    // Each key's settings read alone first, so that every key at fault is
    // said, not only the first the parser meets; the rest is then checked
    // without them.
    std::vector<std::string> sound, soundKeys;
    for (std::size_t a = 0; a < arguments.size();) {
      std::size_t end = a;
      while (end < arguments.size() && keys[end] == keys[a])
        ++end;
      // With a detector and a source of their own, so that only the
      // key's settings can be at fault.
      std::vector<std::string> part;
      if (keys[a] != "detector")
        part = {"--detector", "motion"};
      part.insert(part.end(), arguments.begin() + static_cast<long>(a),
                  arguments.begin() + static_cast<long>(end));
      part.insert(part.end(), {"--", "source"});
      counting::TrafficCountOptions alone;
      if (const std::string wrong = counting::parseTrafficCountArguments(part, alone);
          !wrong.empty()) {
        say(keys[a], keyWords(wrong, arguments[a]));
      } else {
        sound.insert(sound.end(), arguments.begin() + static_cast<long>(a),
                     arguments.begin() + static_cast<long>(end));
        soundKeys.insert(soundKeys.end(), end - a, keys[a]);
      }
      a = end;
    }
    const bool parsed = sound.size() == arguments.size();
    arguments = std::move(sound);
    keys = std::move(soundKeys);
    // After "--" the source is the source, whatever the list before it.
    arguments.push_back("--");
    arguments.push_back(camera.source);
    counting::TrafficCountOptions o;
    // Every camera's run may use every core: their task arenas draw on the
    // one worker pool of the process, which shares the cores among them.
    o.run.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // The page shows a camera's drops and reconnections from its summary:
    // kept current every few seconds unless the camera's table says otherwise.
    o.live.summaryEvery = 5;
    if (const std::string wrong = counting::parseTrafficCountArguments(arguments, o); !wrong.empty()) {
      say("", keyWords(wrong, ""));
      continue;
    }
    const std::string folder = config.data + "/" + camera.name;
    o.noWindow = true;
    o.csv = folder + "/crossings.csv";
    o.json = folder + "/summary.json";
    // A live camera's files roll over each day unless told otherwise; a
    // video file (for a test, or counting a recording) has one of each.
    if (o.live.rotate.empty() && live::isLive(live::classifySource(camera.source)))
      o.live.rotate = "daily";
    // Everything the camera's run would refuse, refused now, by key; its
    // files' folders are made when the station starts.
    counting::TrafficCountPlan plan;
    const std::vector<counting::OptionProblem> refused =
        counting::planTrafficCount(o, plan, counting::OutputCheck::NamesOnly);
    for (const counting::OptionProblem& problem : refused)
      say(keyOf(problem.option, arguments, keys), keyWords(problem.text, problem.option));
    // A camera or a stream is timed by its frames' arrival.
    const bool timed = !(camera.startMs && live::isLive(live::classifySource(camera.source)));
    if (!timed)
      say("start", "only a video file has a start; the frames of " + quoted(camera.source) +
                       " are timed as they arrive");
    if (parsed && refused.empty() && timed)
      all.push_back(std::move(o));
  }
  return all;
}

struct Station::Camera : counting::CountSink {
  Station* station = nullptr;
  std::string name;
  counting::TrafficCountOptions options;
  std::optional<std::int64_t> startMs;  // the video file's, as configured
  // While it counts: its run's hooks, and where a video file's timeline
  // starts.
  const counting::TrafficCountIo* io = nullptr;
  std::int64_t fileStartMs = 0;
  counting::LineMailbox lineChanges;
  std::thread thread;
  std::atomic<bool> stop{false};
  int status = 0;

  mutable std::mutex mutex;
  CameraStatus shown;       // what the page shows of it
  std::string jpeg;         // its latest picture
  long long serial = 0;
  Clock::time_point lastPicture{};
  // The rate over the last two seconds or so, not since the start, so that
  // a camera back from a reconnection shows what it does now.
  Clock::time_point rateMark{};
  long long rateFrames = 0;
  bool rateKnown = false;
  cv::Mat drawn;            // reused for each picture
  std::vector<uchar> encoded;

  void crossing(const counting::Crossing& c, const counting::TrafficCounter& counter) override {
    CrossingRecord r;
    r.camera = name;
    r.line = counter.lines()[static_cast<std::size_t>(c.line)].name;
    r.in = c.in;
    r.label = c.label;
    r.utcMs = frameUtcMs(c.frame, c.time_s);
    r.frame = c.frame;
    r.track = c.track;
    r.speedKmh = c.speedKmh;
    r.lengthM = c.lengthM;
    station->writer_->add(std::move(r));
    std::lock_guard<std::mutex> lock(mutex);
    ++shown.crossings;
  }

  // When frame `frame` (at video time `time_s`) was taken, the time its
  // row in the camera's CSV carries: its arrival for a camera or a stream;
  // its place on a video file's timeline, so that a recording counted
  // faster than it was made lands in the hours it shows. The same for a
  // crossing handed over late (its speed measured, the run ending).
  std::int64_t frameUtcMs(long long frame, double time_s) const {
    if (io && io->arrivalOf)
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 io->arrivalOf(frame).time_since_epoch())
          .count();
    return fileStartMs + std::llround(time_s * 1000);
  }

  // Each frame once counted: the figures, and at most five pictures a
  // second, drawn and encoded here so that no client ever waits for one.
  void watch(const counting::FrameView& view) {
    const Clock::time_point now = Clock::now();
    const bool drawIt = now - lastPicture >= std::chrono::milliseconds(200);
    if (drawIt) {
      counting::drawCountingView(view, drawn);
      cv::imencode(".jpg", drawn, encoded, {cv::IMWRITE_JPEG_QUALITY, 80});
      lastPicture = now;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (shown.state != "counting") {
      shown.state = "counting";
      shown.sinceUtc = utcNow();
    }
    shown.frames = view.index + 1;
    if (rateMark == Clock::time_point{}) {
      rateMark = now;
      rateFrames = view.index;
    } else if (now - rateMark < std::chrono::seconds(2)) {
      if (!rateKnown)
        shown.fps = view.fps;  // the rate so far, until a window is full
    } else {
      rateKnown = true;
      shown.fps = static_cast<double>(view.index - rateFrames) /
                  std::chrono::duration<double>(now - rateMark).count();
      rateMark = now;
      rateFrames = view.index;
    }
    shown.width = view.frame.cols;
    shown.height = view.frame.rows;
    const auto& lines = view.counter.lines();
    shown.lines.clear();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (!view.counter.retired(i))
        shown.lines.push_back({lines[i], view.counter.totals()[i].in, view.counter.totals()[i].out});
    if (drawIt) {
      jpeg.assign(encoded.begin(), encoded.end());
      ++serial;
    }
  }
};

Station::Station(StationConfig config, std::vector<counting::TrafficCountOptions> cameras,
                 std::ostream& log)
    : config_(std::move(config)), log_(log) {
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    auto camera = std::make_unique<Camera>();
    camera->station = this;
    camera->name = config_.cameras[i].name;
    camera->options = std::move(cameras[i]);
    camera->startMs = config_.cameras[i].startMs;
    camera->shown.name = camera->name;
    camera->shown.state = "starting";
    camera->shown.sinceUtc = utcNow();
    cameras_.push_back(std::move(camera));
  }
}

Station::~Station() {
  for (auto& camera : cameras_) {
    camera->stop = true;
    if (camera->thread.joinable())
      camera->thread.join();
  }
  if (web_)
    web_->stop();
}

void Station::say(const std::string& line) {
  std::lock_guard<std::mutex> lock(logMutex_);
  log_ << "traffic_station: " << line << std::endl;
}

bool Station::start(std::string& error, WebSettings web) {
  std::error_code ec;
  // One station to a data folder: a second one would count into the same
  // files and database. Held before anything is made or started.
  fs::create_directories(config_.data, ec);
  if (ec) {
    error = "cannot make the folder \"" + config_.data + "\": " + ec.message();
    return false;
  }
  const std::string database = config_.data + "/station.db";
  if (!dataLock_.lock(database, "station database", error)) {
    error += " (another station on the data folder \"" + config_.data + "\"?)";
    return false;
  }
  for (const auto& camera : cameras_) {
    fs::create_directories(config_.data + "/" + camera->name, ec);
    if (ec) {
      error = "cannot make the folder \"" + config_.data + "/" + camera->name + "\": " + ec.message();
      return false;
    }
  }
  writer_ = CrossingWriter::open(database, error, {}, [this](const std::string& said) { say(said); });
  if (!writer_)
    return false;
  web.host = config_.host;
  // A client watching a camera's live.mjpg holds a worker while it watches
  // (the page asks for single pictures instead); room for a few such
  // watchers per camera beside the pages' requests.
  web.workers = std::max(web.workers, 16 + 4 * static_cast<int>(cameras_.size()));
  web.token = config_.token;
  web.database = database;
  web_ = std::make_unique<StationWeb>(*this, web);
  if (!web_->start(error))
    return false;
  for (auto& camera : cameras_)
    camera->thread = std::thread([this, c = camera.get()] { count(*c); });
  return true;
}

void Station::count(Camera& camera) {
  LineStream lines([this, &camera](const std::string& line) {
    const std::string prefix = "traffic_count: ";
    say("camera " + camera.name + ": " +
        (line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line));
  });
  std::ostream err(&lines);
  std::ostringstream out;  // the totals at the end: the files and the database hold them
  std::atomic<bool>& stop = camera.stop;
  counting::TrafficCountIo io(out, err, stop);
  io.also = &camera;
  io.lineChanges = &camera.lineChanges;
  io.watch = [&camera](const counting::FrameView& view) { camera.watch(view); };
  camera.fileStartMs = camera.startMs ? *camera.startMs : nowMs();
  camera.io = &io;
  camera.status = counting::runTrafficCount(camera.options, io);
  camera.io = nullptr;
  std::lock_guard<std::mutex> lock(camera.mutex);
  camera.shown.state = camera.status == 0 ? "ended" : "failed";
  camera.shown.sinceUtc = utcNow();
  if (camera.status != 0)
    ++failures_;
}

int Station::run(std::atomic<bool>& stop, std::atomic<bool>* reloadAsked) {
  while (!stop.load()) {
    if (reloadAsked && reloadAsked->exchange(false))
      reload();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (auto& camera : cameras_)
    camera->stop = true;
  for (auto& camera : cameras_)
    if (camera->thread.joinable())
      camera->thread.join();
  if (web_)
    web_->stop();
  if (writer_ && !writer_->flush())
    ++failures_;
  writer_.reset();
  return failures_.load() == 0 ? 0 : 1;
}

std::vector<CameraStatus> Station::cameras() const {
  std::vector<CameraStatus> all;
  for (const auto& camera : cameras_) {
    std::lock_guard<std::mutex> lock(camera->mutex);
    all.push_back(camera->shown);
  }
  // A camera whose source is away: its live summary says since when.
  for (CameraStatus& status : all) {
    if (status.state != "counting")
      continue;
    std::ifstream file(config_.data + "/" + status.name + "/summary.json");
    const auto summary = nlohmann::json::parse(file, nullptr, false);
    if (summary.is_discarded() || !summary.contains("live"))
      continue;
    const auto& live = summary["live"];
    status.dropped = live.value("frames_dropped", 0LL);
    if (live.contains("gaps")) {
      status.reconnects = live["gaps"].value("count", 0LL);
      const auto& current = live["gaps"]["current"];
      if (current.is_object()) {
        status.state = "reconnecting";
        status.sinceUtc = current.value("start_utc", status.sinceUtc);
      }
    }
  }
  return all;
}

bool Station::picture(const std::string& camera, std::string& jpeg, long long& serial) const {
  for (const auto& c : cameras_) {
    if (c->name != camera)
      continue;
    std::lock_guard<std::mutex> lock(c->mutex);
    if (c->serial == 0)
      return false;
    if (c->serial != serial) {
      jpeg = c->jpeg;
      serial = c->serial;
    }
    return true;
  }
  return false;
}

Station::Camera* Station::find(const std::string& name) const {
  for (const auto& camera : cameras_)
    if (camera->name == name)
      return camera.get();
  return nullptr;
}

namespace {

std::string coordinate(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  std::string s = text;
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0)
    s.resize(s.size() - 2);
  return s;
}

// A line as --line takes it, ends to a tenth of a pixel.
std::string lineText(const counting::CountingLine& line) {
  return coordinate(line.a.x) + "," + coordinate(line.a.y) + "," + coordinate(line.b.x) + "," +
         coordinate(line.b.y) + "," + line.name;
}

// The lines in `texts`, or a line saying what is wrong with them: the rule
// every line of the suite is held to, and within reach of the camera's
// `frame` (when its size is known).
std::string readLines(const std::vector<std::string>& texts, cv::Size frame,
                      std::vector<counting::CountingLine>& lines) {
  if (const auto problems = counting::parseLines(texts, lines); !problems.empty())
    return problems.front();
  if (frame.area() > 0)
    for (const counting::CountingLine& line : lines)
      if (std::string far = counting::placementProblem(line, frame); !far.empty())
        return far;
  return {};
}

} // namespace

std::string Station::setLines(const std::string& name, const std::vector<counting::CountingLine>& given,
                              bool& fileRefused) {
  Camera* camera = find(name);
  if (!camera)
    return "no camera \"" + name + "\"";
  {
    std::lock_guard<std::mutex> lock(camera->mutex);
    if (camera->shown.state == "ended" || camera->shown.state == "failed")
      return "camera " + name + " is not counting (" + camera->shown.state + ")";
  }
  // The lines as the file will keep them, and as read back from there.
  std::vector<std::string> texts;
  for (const counting::CountingLine& line : given)
    texts.push_back(lineText(line));
  std::vector<counting::CountingLine> lines;
  cv::Size frame;
  {
    std::lock_guard<std::mutex> lock(camera->mutex);
    frame = cv::Size(camera->shown.width, camera->shown.height);
  }
  if (std::string wrong = readLines(texts, frame, lines); !wrong.empty())
    return wrong;

  std::lock_guard<std::mutex> lock(configMutex_);
  if (!config_.path.empty()) {
    // The file as it is now (a person may have edited it since the start),
    // changed in the camera's lines alone, checked, then written whole.
    // Whatever stops it from here on is the file's doing, not the lines'.
    fileRefused = true;
    std::ifstream in(config_.path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in && !in.eof())
      return "cannot read the configuration \"" + config_.path + "\"";
    std::string changed, error;
    if (!withCameraLines(text, name, texts, changed, error))
      return "the configuration \"" + config_.path + "\" was not changed: " + error;
    StationConfig check;
    const std::vector<std::string> problems = parseStationConfig(changed, config_.path, check);
    const auto same = std::find_if(check.cameras.begin(), check.cameras.end(),
                                   [&](const CameraConfig& c) { return c.name == name; });
    if (!problems.empty() || same == check.cameras.end() || same->lines != texts)
      return "the configuration \"" + config_.path + "\" was not changed: " +
             (problems.empty() ? "the new lines do not read back" : problems.front());
    // Written as it is: the token it may hold stays behind its mode, a
    // link stays a link, and a file the station may not give back to its
    // owner is refused, not taken over.
    if (!runtime::writeWholeFile(config_.path, changed, error))
      return "the lines were not saved: " + error;
    fileRefused = false;
  }
  for (CameraConfig& c : config_.cameras)
    if (c.name == name)
      c.lines = texts;
  camera->lineChanges.post(lines);
  std::string said;
  for (const counting::CountingLine& line : lines)
    said += (said.empty() ? "" : ", ") + line.name;
  say("camera " + name + ": counting on the lines " + said + " from the next frame");
  return {};
}

void Station::reload() {
  if (config_.path.empty())
    return;
  StationConfig fresh;
  std::vector<std::string> problems = readStationConfig(config_.path, fresh);
  // Held to what --check and the start hold it to.
  cameraOptions(fresh, problems);
  if (!problems.empty()) {
    for (const std::string& problem : problems)
      say(config_.path + ": " + problem);
    say("the configuration was not applied; counting goes on as before");
    return;
  }
  std::lock_guard<std::mutex> lock(configMutex_);
  bool otherChanges = fresh.host != config_.host || fresh.port != config_.port ||
                      fresh.data != config_.data || fresh.token != config_.token ||
                      fresh.cameras.size() != config_.cameras.size();
  int applied = 0;
  for (const CameraConfig& now : fresh.cameras) {
    auto before = std::find_if(config_.cameras.begin(), config_.cameras.end(),
                               [&](const CameraConfig& c) { return c.name == now.name; });
    Camera* camera = find(now.name);
    if (before == config_.cameras.end() || !camera) {
      otherChanges = true;
      continue;
    }
    // Everything but the lines as before?
    const auto withoutLines = [](const CameraConfig& c) {
      std::vector<std::string> rest;
      for (std::size_t i = 0; i < c.arguments.size(); ++i)
        if (c.keys[i] != "lines")
          rest.push_back(c.arguments[i]);
      return rest;
    };
    if (now.source != before->source || withoutLines(now) != withoutLines(*before))
      otherChanges = true;
    if (now.lines == before->lines)
      continue;
    std::vector<counting::CountingLine> lines;
    std::vector<std::string> texts = now.lines;
    cv::Size frame;
    {
      std::lock_guard<std::mutex> shownLock(camera->mutex);
      frame = cv::Size(camera->shown.width, camera->shown.height);
    }
    if (texts.empty())  // none given: the default line, as at the start
      texts.push_back(lineText(counting::defaultLine(frame)));
    if (const std::string wrong = readLines(texts, frame, lines); !wrong.empty()) {
      say("camera " + now.name + ": lines not applied: " + wrong);
      continue;
    }
    before->lines = now.lines;
    camera->lineChanges.post(lines);
    ++applied;
    say("camera " + now.name + ": lines re-read; counting on them from the next frame");
  }
  if (otherChanges)
    say("configuration re-read: changes other than lines apply when the station starts again");
  else if (applied == 0)
    say("configuration re-read: no line changed");
}

} // namespace station
