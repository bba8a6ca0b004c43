// The station's cameras at work: each counted on a thread of its own as
// traffic_count's live mode counts one, its crossings into the database,
// its figures and latest picture kept for the page; the web side and the
// database started before them and ended after.
#include "station_camera.h"

#include "live_clock.h"
#include "view_health.h"

#include "utc.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <sstream>

namespace station {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Lines that a camera's run writes on its error stream, each handed on as
// one notice of the station's.
class LineStream : public std::streambuf {
public:
  // Text reaches this buffer one character at a time through overflow(), because no put area is
  // ever set; pending_ gathers the current line until its newline arrives.
  explicit LineStream(std::function<void(const std::string&)> line) : line_(std::move(line)) {}

protected:
  // A newline hands on the gathered text without the newline and starts a new line. Returning c
  // rather than EOF tells the ostream the write succeeded, so writing to err never sets its
  // failbit.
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

// A view state's rank, rising with its severity (ok 0), as the monitor
// orders them.
int severityOf(const std::string& state) {
  using health::ViewState;
  // The rank is the enum's own value, so it follows the order the enumerators are declared in. A
  // name that matches none of these states gives 0, the same as ok.
  for (const ViewState s : {ViewState::Ok, ViewState::Dark, ViewState::Moved, ViewState::Blocked,
                            ViewState::Frozen, ViewState::NoSignal})
    if (state == health::stateName(s))
      return static_cast<int>(s);
  return 0;
}

} // namespace

// Runs on the camera's counting thread. add() only queues the row, so counting never waits on the
// disk. The crossing's line index picks its name from the counter's lines. The page's count rises
// under the camera's mutex because the web side reads shown.
void Station::Camera::crossing(const counting::Crossing& c, const counting::TrafficCounter& counter) {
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

// A live source gives each frame's arrival time. Otherwise the frame's time in the run is added to
// the file's start: fileStartMs 1,000,000 and time_s 2.0004 give 1,002,000.
std::int64_t Station::Camera::frameUtcMs(long long frame, double time_s) const {
  if (io && io->arrivalOf)
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               io->arrivalOf(frame).time_since_epoch())
        .count();
  return fileStartMs + std::llround(time_s * 1000);
}

void Station::Camera::watch(const counting::FrameView& view) {
  const std::int64_t utcMs = frameUtcMs(view.index, view.time_s);
  // The gap between UTC and run seconds. closeBins uses it to turn bin edges back into the run's
  // seconds.
  runOffsetMs = static_cast<double>(utcMs) - view.time_s * 1000;
  lastTime_s = view.time_s;
  if (!openBinMs) {
    firstTime_s = view.time_s;
    // Floors to the start of the frame's 15-minute bin. The double modulo also floors a negative
    // time: -1000 gives (-1000 + 900000) % 900000 = 899000, so the bin starts at -900000.
    openBinMs = utcMs - ((utcMs % kQualityBinMs) + kQualityBinMs) % kQualityBinMs;
  }
  // A bin is written one check and a second after its end.
  closeBins(utcMs - std::llround((options.health.every_s + 1) * 1000), view.time_s, false);
  const Clock::time_point now = Clock::now();
  // The picture is drawn and encoded at most every 200 ms, outside the lock, so page requests are
  // not held up while it encodes.
  const bool drawIt = now - lastPicture >= std::chrono::milliseconds(200);
  if (drawIt) {
    counting::drawCountingView(view, drawn);
    cv::imencode(".jpg", drawn, encoded, {cv::IMWRITE_JPEG_QUALITY, 80});
    lastPicture = now;
  }
  std::lock_guard<std::mutex> lock(mutex);
  if (shown.state != "counting") {
    shown.state = "counting";
    shown.sinceUtc = station->utcNow();
  }
  shown.frames = view.index + 1;
  // The first frame sets the mark. Until a 2-second window has passed, the source's own rate is
  // shown. After that, each window's rate is its frames over its seconds: 50 frames in 2.0 s give
  // 25.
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
  // Retired lines are left off the page; totals() is indexed by the same i as lines().
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (!view.counter.retired(i))
      shown.lines.push_back({lines[i], view.counter.totals()[i].in, view.counter.totals()[i].out});
  // The new picture is swapped in under the lock, and the raised serial lets picture() tell that
  // it changed.
  if (drawIt) {
    jpeg.assign(encoded.begin(), encoded.end());
    ++serial;
  }
}

// Walks openBinMs forward one bin at a time and queues each finished bin's quality, so each bin is
// written once. A partial close (at the run's end) also writes the bin that is still open.
void Station::Camera::closeBins(std::int64_t untilMs, double end_s, bool partial) {
  // There is nothing to close before the first frame sets openBinMs, and nothing to write without
  // a quality source.
  if (!openBinMs || !io || !io->quality)
    return;
  for (;; *openBinMs += kQualityBinMs) {
    const std::int64_t binEnd = *openBinMs + kQualityBinMs;
    // On return, openBinMs stays at the first bin not yet written.
    if (partial ? *openBinMs > untilMs : binEnd > untilMs)
      return;
    // Clips the bin to the run's seconds. With an offset of 0 and a first frame at 100 s, bin [0,
    // 900000) runs from 100 s to min(end_s, 900 s), so it covers 800 s. A bin that does not
    // overlap the run is skipped, and the loop's increment still moves past it.
    const double from = std::max(firstTime_s, (static_cast<double>(*openBinMs) - runOffsetMs) / 1000);
    const double to = std::min(end_s, (static_cast<double>(binEnd) - runOffsetMs) / 1000);
    if (to <= from)
      continue;
    const auto [share, state] = io->quality(from, to);
    station->writer_->addQuality({name, *openBinMs, to - from, share, state, severityOf(state)});
  }
}

// Converts the run's end to UTC and closes the last bin even though it is unfinished.
void Station::Camera::runEnded(double end_s) {
  closeBins(std::llround(runOffsetMs + end_s * 1000), end_s, true);
}

// Stored under the mutex because cameras() reads these fields from the web side.
void Station::Camera::liveState(const live::LiveFrameSource::Snapshot& state) {
  std::lock_guard<std::mutex> lock(mutex);
  liveDropped = state.framesDropped;
  liveGaps = state.gapCount;
  if (state.currentGap)
    awaySinceUtc = live::formatUtc(state.currentGap->start);
  else
    awaySinceUtc.reset();
}

// Missing fields fall back to an empty state and an empty measured object. When since_utc is
// absent, since_s seconds into the run are counted from the file's start. The record is built
// before the lock is taken.
void Station::Camera::healthState(const nlohmann::json& health) {
  CameraHealth told;
  told.state = health.value("state", "");
  told.sinceUtc = health.contains("since_utc")
                      ? health["since_utc"].get<std::string>()
                      : runtime::utcText(fileStartMs + std::llround(health.value("since_s", 0.0) * 1000));
  told.measured = health.value("measured", nlohmann::json::object());
  std::lock_guard<std::mutex> lock(mutex);
  shown.health = std::move(told);
}

// The configured cameras and the options are paired by index, so config_.cameras needs an entry
// for each option. No thread starts here; start() starts them.
Station::Station(StationConfig config, std::vector<counting::TrafficCountOptions> cameras,
                 std::ostream& log, live::Clock clock)
    : config_(std::move(config)), clock_(clock), log_(log) {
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

// Every camera thread is joined before the web side stops, so no thread outlives the station.
Station::~Station() {
  for (auto& camera : cameras_) {
    camera->stop = true;
    if (camera->thread.joinable())
      camera->thread.join();
  }
  if (web_)
    web_->stop();
}

std::int64_t Station::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
}

std::string Station::utcNow() const { return runtime::utcText(nowMs()); }

// The lock keeps lines from the camera threads and the writer's thread from mixing in the log.
void Station::say(const std::string& line) {
  std::lock_guard<std::mutex> lock(logMutex_);
  log_ << "traffic_station: " << line << std::endl;
}

// Each step returns false with error set at the first failure. The camera threads start last, once
// the writer, the sender and the web side they use exist.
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
  if (config_.network && !config_.network->postgres.empty() &&
      !(sender_ = makeSender(database, error)))
    return false;
  if (config_.network && !config_.network->mqtt.empty() && !startMqtt(database, error))
    return false;
  // The writer's notices go to the log. Each committed batch goes to committed() on the writer's
  // own thread.
  writer_ = CrossingWriter::open(
      database, error, {}, [this](const std::string& said) { say(said); },
      [this](const std::vector<CrossingRecord>& rows) { committed(rows); });
  if (!writer_ || (sender_ && !sender_->start(error)))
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
  // A line "traffic_count: x" from camera north is logged as "camera north: x"; any other line
  // keeps its text.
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
  io.clock = &clock_;
  io.watch = [&camera](const counting::FrameView& view) { camera.watch(view); };
  io.liveState = [&camera](const live::LiveFrameSource::Snapshot& state) { camera.liveState(state); };
  io.health = [&camera](const nlohmann::json& health) { camera.healthState(health); };
  io.ended = [&camera](double end_s) { camera.runEnded(end_s); };
  // A configured start time wins; otherwise the run is counted from now.
  camera.fileStartMs = camera.startMs ? *camera.startMs : nowMs();
  // io lives only in this function, so it is cleared after the run. frameUtcMs and closeBins check
  // it before using it.
  camera.io = &io;
  camera.status = counting::runTrafficCount(camera.options, io);
  camera.io = nullptr;
  std::lock_guard<std::mutex> lock(camera.mutex);
  camera.shown.state = camera.status == 0 ? "ended" : "failed";
  camera.shown.sinceUtc = utcNow();
  if (camera.status != 0)
    ++failures_;
}

// Polls every 100 ms. exchange clears the reload flag, so one request reloads once. At shutdown
// the cameras stop and are joined, then the web side stops, then the writer flushes. The result is
// 1 when any camera failed or rows stayed uncommitted.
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
  mqtt_.reset();  // says "offline" on purpose
  return failures_.load() == 0 ? 0 : 1;
}

// Each camera's status is copied under its own lock. A counting camera whose source is in a gap is
// shown as reconnecting since the gap began.
std::vector<CameraStatus> Station::cameras() const {
  std::vector<CameraStatus> all;
  for (const auto& camera : cameras_) {
    std::lock_guard<std::mutex> lock(camera->mutex);
    CameraStatus status = camera->shown;
    // A camera or a stream whose source is away: its run says since when.
    if (status.state == "counting") {
      status.dropped = camera->liveDropped;
      status.reconnects = camera->liveGaps;
      if (camera->awaySinceUtc) {
        status.state = "reconnecting";
        status.sinceUtc = *camera->awaySinceUtc;
      }
    }
    all.push_back(std::move(status));
  }
  return all;
}

// The caller passes the serial it already holds; the jpeg is copied only when that serial differs.
// Returns false for an unknown camera or one with no picture yet (serial 0).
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

// A linear search that returns the first camera with this name, or nullptr when there is none.
Station::Camera* Station::find(const std::string& name) const {
  for (const auto& camera : cameras_)
    if (camera->name == name)
      return camera.get();
  return nullptr;
}

} // namespace station
