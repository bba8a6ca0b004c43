#include "live_connection.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace live {
namespace {

using Steady = std::chrono::steady_clock;

double secondsSince(Steady::time_point from) {
  return std::chrono::duration<double>(Steady::now() - from).count();
}

double steadySeconds() { return std::chrono::duration<double>(Steady::now().time_since_epoch()).count(); }

bool allDigits(const std::string& text) {
  return !text.empty() && text.size() <= 4 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Length of "scheme://" at the start of `text`, 0 when there is none.
std::size_t schemeLength(const std::string& text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0])))
    return 0;
  std::size_t i = 1;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.'))
    ++i;
  return text.compare(i, 3, "://") == 0 ? i + 3 : 0;
}

std::string seconds1(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", s);
  return text;
}

} // namespace

SourceAddress classifySource(const std::string& text) {
  SourceAddress address;
  address.location = text;
  struct stat st {};
  // A file of that name in the working folder is the file the user means.
  if (allDigits(text) && ::stat(text.c_str(), &st) != 0) {
    address.kind = SourceKind::Camera;
    address.cameraIndex = std::stoi(text);
  } else if (text.rfind("/dev/", 0) == 0) {
    address.kind = SourceKind::Camera;
    const std::string rest = text.substr(5);
    if (rest.rfind("video", 0) == 0 && allDigits(rest.substr(5)))
      address.cameraIndex = std::stoi(rest.substr(5));
  } else if (const std::size_t scheme = schemeLength(text); scheme > 0) {
    std::string name = text.substr(0, scheme - 3);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    address.kind = name == "file" ? SourceKind::File : SourceKind::Stream;
  }
  return address;
}

std::string sourceProblem(const SourceAddress& address) {
  if (address.kind != SourceKind::Camera || address.location.rfind("/dev/", 0) != 0)
    return {};
  struct stat st {};
  if (::stat(address.location.c_str(), &st) != 0)
    return {};  // a camera not plugged in yet: waited for like a lost one
  // Video4Linux devices are character devices of major number 81.
  constexpr unsigned kVideo4Linux = 81;
  if (S_ISCHR(st.st_mode) && major(st.st_rdev) == kVideo4Linux)
    return {};
  return address.location + " is not a video device (a camera is /dev/videoN or its number N)";
}

std::string displayName(const std::string& location) {
  const std::size_t scheme = schemeLength(location);
  if (scheme == 0)
    return location;
  const std::size_t hostEnd = location.find_first_of("/?#", scheme);
  const std::size_t at = location.rfind('@', hostEnd == std::string::npos ? location.size() : hostEnd);
  if (at == std::string::npos || at < scheme)
    return location;
  const std::size_t colon = location.find(':', scheme);
  if (colon == std::string::npos || colon > at)
    return location;
  return location.substr(0, colon + 1) + "***" + location.substr(at);
}

CatchUp::CatchUp(double fps) : interval_(fps > 0 && fps <= 1000 ? 1.0 / fps : 0) {}

void CatchUp::restart(double now) {
  base_ = now;
  taken_ = 0;
  lastCall_ = -1;
  lastKept_ = true;
  credit_ = 0;
  lag_ = 0;
  dropping_ = false;
}

bool CatchUp::keep(double now, double waitSeconds) {
  if (interval_ <= 0)
    return true;
  // What the frame before this one cost, counting it or dropping it.
  if (lastCall_ >= 0) {
    const double cost = now - lastCall_;
    double& mean = lastKept_ ? keepCost_ : dropCost_;
    mean = mean <= 0 ? cost : 0.9 * mean + 0.1 * cost;
  }
  lastCall_ = now;
  ++taken_;
  // Having to wait for a frame means nothing was queued: the count is level
  // with the source. Measuring from there keeps a source whose true rate
  // differs a little from its stated one from drifting "behind" over days.
  if (waitSeconds > 0.5 * interval_) {
    base_ = now;
    taken_ = 0;
  }
  lag_ = std::max(0.0, now - base_ - static_cast<double>(taken_) * interval_);
  if (!dropping_ && lag_ > 1.0) {
    dropping_ = true;
    credit_ = 0;
  } else if (dropping_ && lag_ < 0.25) {
    dropping_ = false;
  }
  if (!dropping_) {
    lastKept_ = true;
    return true;
  }
  // The share of frames that can be counted while the dropped ones only
  // cost their decoding; beyond half a second behind, a tenth less, to win
  // the lag back. At least one frame in ten is counted whatever the cost.
  double share = 0.1;
  if (keepCost_ > dropCost_ && interval_ > dropCost_)
    share = (interval_ - dropCost_) / (keepCost_ - dropCost_);
  if (lag_ > 0.5)
    share *= 0.9;
  share = std::clamp(share, 0.1, 1.0);
  credit_ += share;
  lastKept_ = credit_ >= 1.0;
  if (lastKept_)
    credit_ -= 1.0;
  return lastKept_;
}

LiveConnection::LiveConnection(SourceAddress address, LiveSettings settings, const Clock& clock,
                       const std::atomic<bool>& stop, Report report)
    : address_(std::move(address)),
      settings_(settings),
      clock_(clock),
      stop_(stop),
      report_(std::move(report)),
      name_(displayName(address_.location)) {}

bool LiveConnection::open() {
  capture_.release();
  opened_ = false;
  const int limit = static_cast<int>(std::lround(settings_.timeoutSeconds * 1000));
  try {
    if (address_.kind == SourceKind::Camera) {
      // Cameras go through Video4Linux, which has its own time limit for a
      // frame; the FFmpeg time limits are not accepted there.
      opened_ = address_.cameraIndex >= 0 ? capture_.open(address_.cameraIndex, cv::CAP_V4L2)
                                       : capture_.open(address_.location, cv::CAP_V4L2);
    } else {
      opened_ = capture_.open(address_.location, cv::CAP_FFMPEG,
                              {cv::CAP_PROP_OPEN_TIMEOUT_MSEC, limit,
                               cv::CAP_PROP_READ_TIMEOUT_MSEC, limit});
    }
    opened_ = opened_ && capture_.isOpened();
  } catch (const cv::Exception&) {
    opened_ = false;
  }
  if (!opened_) {
    capture_.release();
    return false;
  }
  double fps = 0;
  try {
    fps = capture_.get(cv::CAP_PROP_FPS);
  } catch (const cv::Exception&) {
  }
  fps_ = std::isfinite(fps) && fps > 0 && fps <= 1000 ? fps : 0;
  catchUp_ = CatchUp(fps_);
  catchUp_.restart(steadySeconds());
  lastWait_ = 0;
  return true;
}

bool LiveConnection::start() {
  started_ = clock_.now();
  if (open())
    return true;
  if (stop_.load())
    return false;
  if (!settings_.retry) {
    report_("cannot open " + name_ + " (unreachable, refused or not a video)");
    return false;
  }
  report_(formatUtc(clock_.now()) + ": cannot reach " + name_ + "; retrying every 1 s doubling to " +
          seconds1(settings_.reconnectMaxSeconds) + " s until it answers");
  return reconnect(true);
}

bool LiveConnection::wait(double seconds) {
  // In steps of a quarter second of real time, so the idle work (outputs
  // kept current through a long outage) goes on while waiting.
  const double step = 0.25 * clock_.scale();
  for (double left = seconds; left > 0; left -= step) {
    if (!clock_.sleepFor(std::min(left, step), stop_))
      return false;
    if (idle_)
      idle_();
  }
  return !stop_.load();
}

bool LiveConnection::reconnect(bool atStart) {
  const WallTime began = clock_.now();
  double delay = 1.0;
  while (!stop_.load()) {
    if (!wait(delay))
      return false;
    if (open()) {
      if (atStart)
        report_(formatUtc(clock_.now()) + ": " + name_ + " answered after " +
                seconds1(Clock::secondsBetween(began, clock_.now())) + " s");
      return true;
    }
    delay = std::min(delay * 2, settings_.reconnectMaxSeconds);
  }
  return false;
}

void LiveConnection::lost(const std::string& cause) {
  capture_.release();
  opened_ = false;
  if (!inGap_) {
    inGap_ = true;
    gapCause_ = cause;
    report_(formatUtc(clock_.now()) + ": lost " + name_ + ": " + cause +
            (settings_.retry ? "; reconnecting" : "; not reconnecting (--no-retry)"));
    if (idle_)
      idle_();
  }
}

bool LiveConnection::next(cv::Mat& frame, Arrival& arrival) {
  while (!stop_.load()) {
    if (!opened_) {
      if (!settings_.retry && inGap_)
        return false;
      if (!reconnect(false))
        return false;
    }
    const Steady::time_point before = Steady::now();
    bool ok = false;
    try {
      ok = capture_.grab();
    } catch (const cv::Exception&) {
      ok = false;
    }
    if (!ok) {
      // A read that hits the time limit may still hand over what it had,
      // and the next read then fails at once: either wait tells a silence.
      const double silent = std::max(secondsSince(before), lastWait_);
      lost(silent >= 0.9 * settings_.timeoutSeconds
               ? "no frame for " + seconds1(silent) + " s"
               : "the source stopped sending (connection closed or device gone)");
      continue;
    }
    lastWait_ = secondsSince(before);
    if (!inGap_ && !catchUp_.keep(steadySeconds(), secondsSince(before))) {
      ++dropped_;
      ++droppedSinceCounted_;
      if (secondsSince(dropReported_) > 600 || dropped_ == 1) {
        dropReported_ = Steady::now();
        report_(formatUtc(clock_.now()) + ": counting is " + seconds1(catchUp_.lag()) +
                " s behind " + name_ + "; dropping frames evenly to keep up");
      }
      continue;
    }
    try {
      ok = capture_.retrieve(frame) && !frame.empty();
    } catch (const cv::Exception&) {
      ok = false;
    }
    if (!ok) {
      lost("a frame could not be decoded");
      continue;
    }
    arrival = Arrival{};
    arrival.utc = clock_.now();
    arrival.sinceStart = clock_.secondsSinceStart();
    arrival.droppedBefore = droppedSinceCounted_;
    droppedSinceCounted_ = 0;
    if (inGap_) {
      inGap_ = false;
      GapLog::Gap gap;
      gap.start = haveFrame_ ? lastArrival_ : arrival.utc;
      gap.end = arrival.utc;
      gap.seconds = Clock::secondsBetween(gap.start, gap.end);
      gap.cause = gapCause_;
      gaps_.add(gap);
      arrival.gapSeconds = gap.seconds;
      report_(formatUtc(arrival.utc) + ": " + name_ + " is back after a gap of " +
              seconds1(gap.seconds) + " s");
      catchUp_.restart(steadySeconds());
    }
    haveFrame_ = true;
    lastArrival_ = arrival.utc;
    ++counted_;
    return true;
  }
  return false;
}

} // namespace live
