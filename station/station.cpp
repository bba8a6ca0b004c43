#include "station.h"

#include "count_view.h"
#include "live_connection.h"
#include "traffic_count_options.h"

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace station {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string utcNow() {
  const std::int64_t ms = nowMs();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

// "--max-missed" in a message of the options' parser, as the key that gave
// it: "max_missed".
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
  std::vector<counting::TrafficCountOptions> all;
  for (std::size_t i = 0; i < config.cameras.size(); ++i) {
    const CameraConfig& camera = config.cameras[i];
    std::vector<std::string> arguments = camera.arguments;
    // The motion detector counts on day one, with nothing to train.
    if (std::find(camera.keys.begin(), camera.keys.end(), "detector") == camera.keys.end())
      arguments.insert(arguments.begin(), {"--detector", "motion"});
    // After "--" the source is the source, whatever the list before it.
    arguments.push_back("--");
    arguments.push_back(camera.source);
    counting::TrafficCountOptions o;
    o.run.threads = 1;
    const std::string wrong = counting::parseTrafficCountArguments(arguments, o);
    if (!wrong.empty()) {
      problems.push_back("camera " + std::to_string(i + 1) + " (\"" + camera.name + "\"): " +
                         asKeys(wrong));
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
    all.push_back(std::move(o));
  }
  return all;
}

struct Station::Camera : counting::CountSink {
  Station* station = nullptr;
  std::string name;
  counting::TrafficCountOptions options;
  std::thread thread;
  std::atomic<bool> stop{false};
  int status = 0;

  mutable std::mutex mutex;
  CameraStatus shown;       // what the page shows of it
  std::string jpeg;         // its latest picture
  long long serial = 0;
  Clock::time_point lastPicture{};
  cv::Mat drawn;            // reused for each picture
  std::vector<uchar> encoded;

  void crossing(const counting::Crossing& c, const counting::TrafficCounter& counter) override {
    CrossingRecord r;
    r.camera = name;
    r.line = counter.lines()[static_cast<std::size_t>(c.line)].name;
    r.in = c.in;
    r.label = c.label;
    r.utcMs = nowMs();
    r.frame = c.frame;
    r.track = c.track;
    r.speedKmh = c.speedKmh;
    r.lengthM = c.lengthM;
    station->writer_->add(std::move(r));
    std::lock_guard<std::mutex> lock(mutex);
    ++shown.crossings;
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
    shown.fps = view.fps;
    shown.width = view.frame.cols;
    shown.height = view.frame.rows;
    const auto& lines = view.counter.lines();
    shown.lines.resize(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
      shown.lines[i] = {lines[i], view.counter.totals()[i].in, view.counter.totals()[i].out};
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
  for (const auto& camera : cameras_) {
    fs::create_directories(config_.data + "/" + camera->name, ec);
    if (ec) {
      error = "cannot make the folder \"" + config_.data + "/" + camera->name + "\": " + ec.message();
      return false;
    }
  }
  const std::string database = config_.data + "/station.db";
  writer_ = CrossingWriter::open(database, error, {}, [this](const std::string& said) { say(said); });
  if (!writer_)
    return false;
  web.host = config_.host;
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
  io.watch = [&camera](const counting::FrameView& view) { camera.watch(view); };
  camera.status = counting::runTrafficCount(camera.options, io);
  std::lock_guard<std::mutex> lock(camera.mutex);
  camera.shown.state = camera.status == 0 ? "ended" : "failed";
  camera.shown.sinceUtc = utcNow();
  if (camera.status != 0)
    ++failures_;
}

int Station::run(std::atomic<bool>& stop) {
  while (!stop.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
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

std::string Station::setLines(const std::string& camera, const std::vector<counting::CountingLine>&) {
  for (const auto& c : cameras_)
    if (c->name == camera)
      return "changing the lines of a running camera is not built yet";
  return "no camera \"" + camera + "\"";
}

} // namespace station
