#include "trainer.h"

#include "boost.h"
#include "picture_size.h"
#include "quiet.h"
#include "vec_file.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <ostream>
#include <sstream>

namespace fs = std::filesystem;

namespace training {

// ---------------------------------------------------------------- negatives

namespace {

// Pictures beyond this many pixels are read at most at the size that keeps
// their integral sums inside 32 bits, as the detector's are.
constexpr double kMaxPixels = 8e6;
// Pictures searched at once hold together at most about this many pixels
// (but at least two are searched).
constexpr double kBatchPixels = 8e6;

// As stored, whatever orientation tag a JPEG carries, so that the size is
// the one its header gives; a negative window is one whichever way up.
cv::Mat readGrey(const std::string& path) {
  return runtime::readPicture(path, cv::IMREAD_GRAYSCALE | cv::IMREAD_IGNORE_ORIENTATION);
}

std::string sizeText(cv::Size size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

std::string cannotRead(const std::string& path) {
  return "cannot read the background picture " + path;
}

} // namespace

struct NegativeSource::Impl {
  const FeatureSet& set;
  size_t keptBytes;
  struct Picture {
    std::string path;
    cv::Size size;
    cv::Mat grey;      // empty until decoded, and when not kept
    bool keep = false; // kept once decoded
    // Set when the picture turns out not to decode (to its header's size);
    // it is passed over from then on.
    bool failed = false;
    std::vector<double> scales;
  };
  std::vector<Picture> pictures;
  std::vector<std::string> problems; // not yet taken
  int stepX = 1, stepY = 1;
  // Windows in one pass over every picture, and the share of the windows
  // read that the last filling accepted.
  double windowsPerPass = 0.;
  double lastAcceptance = 1.;
  // The place: pass, picture, scale, row, column of the next window.
  long long pass = 0;
  int picture = 0, scale = 0, row = 0, col = 0;

  // The windows the current model accepts in one picture at one scale, over
  // passes [first, end): their place in scan order and their integral
  // patches (the sum, then the rotated sum for HAAR ALL), enough to add them
  // as samples once the scan reaches them. `complete` is false when the
  // search stopped early, having found all the scan still wanted.
  struct Unit {
    long long first = 0, end = 0;
    bool readable = true;
    bool complete = true;
    bool tilted = false; // patches hold the rotated sums too
    struct Hit {
      long long pass;
      int index; // row * columns + column in that pass's grid
      float invNorm;
    };
    std::vector<Hit> hits;
    std::vector<int> patches;
  };
  std::vector<std::vector<Unit>> units; // [picture][scale]
  // Buffers of the pictures searched at once, one set per unit in a batch.
  struct Workspace {
    cv::Mat resized;
    cv::Mat scaled; // the picture at the scale searched: `resized` or the picture itself
    Integrals integrals;
  };
  std::vector<Workspace> work;

  Impl(const FeatureSet& s, size_t kept) : set(s), keptBytes(kept) {
    stepX = std::max(1, s.size.width / 2);
    stepY = std::max(1, s.size.height / 2);
  }

  long long passes() const { return static_cast<long long>(stepX) * stepY; }

  cv::Size scaledSize(int p, int k) const {
    const Picture& pic = pictures[static_cast<size_t>(p)];
    const double f = pic.scales[static_cast<size_t>(k)];
    if (f == 1.)
      return pic.size;
    return {std::max(set.size.width, static_cast<int>(std::lround(pic.size.width * f))),
            std::max(set.size.height, static_cast<int>(std::lround(pic.size.height * f)))};
  }

  // The grid of window origins of pass `n` over a picture of `size`.
  struct Grid {
    int ox = 0, oy = 0, rows = 0, cols = 0;
  };
  Grid grid(long long n, cv::Size size) const {
    Grid g;
    g.ox = static_cast<int>(n % stepX);
    g.oy = static_cast<int>((n / stepX) % stepY);
    const int lastX = size.width - set.size.width, lastY = size.height - set.size.height;
    if (g.oy > lastY || g.ox > lastX)
      return g;
    g.rows = (lastY - g.oy) / stepY + 1;
    g.cols = (lastX - g.ox) / stepX + 1;
    return g;
  }

  // Scales `grey`, picture `p`, to its scale `k` in `w` and integrates it.
  void prepare(const cv::Mat& grey, int p, int k, Workspace& w) const {
    if (pictures[static_cast<size_t>(p)].scales[static_cast<size_t>(k)] == 1.) {
      w.scaled = grey;
    } else {
      // Into a buffer of its own: `scaled` may share a kept picture's pixels.
      cv::resize(grey, w.resized, scaledSize(p, k), 0, 0, cv::INTER_LINEAR_EXACT);
      w.scaled = w.resized;
    }
    computeIntegrals(w.scaled, set, w.integrals);
  }

  // Finds the windows `model` accepts in picture `p` at scale `k` over
  // passes [first, end), from the place `skip` of pass `first` on, stopping
  // after `wanted` of them.
  // `grey` is the picture, empty when it cannot be read.
  void search(const CascadeModel& model, const cv::Mat& grey, int p, int k, long long first,
              long long end, int skip, int wanted, Workspace& w, Unit& u) const {
    u.first = first;
    u.end = end;
    u.hits.clear();
    u.patches.clear();
    u.complete = true;
    u.readable = !grey.empty();
    if (!u.readable)
      return;
    prepare(grey, p, k, w);
    u.tilted = !w.integrals.tilted.empty();
    for (long long n = first; n < end; ++n) {
      const Grid g = grid(n, w.scaled.size());
      for (int i = n == first ? skip : 0; i < g.rows * g.cols; ++i) {
        WindowView view;
        const cv::Point origin(g.ox + i % g.cols * stepX, g.oy + i / g.cols * stepY);
        if (!windowView(w.integrals, set, origin, view) || !cascadeAccepts(model, set, view))
          continue;
        u.hits.push_back({n, i, view.invNorm});
        for (const int* from : {view.sum, view.tilted}) {
          if (from == view.tilted && !u.tilted)
            break;
          for (int y = 0; y <= set.size.height; ++y)
            u.patches.insert(u.patches.end(), from + y * view.stride,
                             from + y * view.stride + set.size.width + 1);
        }
        if (static_cast<int>(u.hits.size()) == wanted) {
          u.complete = false;
          return;
        }
      }
    }
  }

  // Searches the unit at the place and the ones after it in this pass over
  // passes [pass, pass + block): the rest of this picture's scales and the
  // next pictures', as many pictures as run at once, each read once.
  void searchAhead(const CascadeModel& model, long long block, int wanted) {
    struct Job {
      int picture, firstScale;
    };
    std::vector<Job> jobs;
    const int most = std::max(2, 2 * cv::getNumThreads());
    double pixels = 0.;
    for (int p = picture; p < static_cast<int>(pictures.size()); ++p) {
      if (!jobs.empty() && (static_cast<int>(jobs.size()) == most || pixels >= kBatchPixels))
        break;
      jobs.push_back({p, p == picture ? scale : 0});
      pixels += static_cast<double>(pictures[static_cast<size_t>(p)].size.width) *
                pictures[static_cast<size_t>(p)].size.height;
    }
    if (work.size() < jobs.size())
      work.resize(jobs.size());
    const long long end = std::min(passes(), pass + block);
    const int from = placeIndex();
    std::vector<std::string> found(jobs.size()); // what is wrong with a job's picture
    cv::parallel_for_(cv::Range(0, static_cast<int>(jobs.size())), [&](const cv::Range& r) {
      for (int j = r.start; j < r.end; ++j) {
        const Job& job = jobs[static_cast<size_t>(j)];
        Picture& pic = pictures[static_cast<size_t>(job.picture)];
        const cv::Mat grey = decoded(pic, found[static_cast<size_t>(j)]);
        for (int k = job.firstScale; k < static_cast<int>(pic.scales.size()); ++k)
          search(model, grey, job.picture, k, pass, end, j == 0 && k == job.firstScale ? from : 0,
                 wanted, work[static_cast<size_t>(j)],
                 units[static_cast<size_t>(job.picture)][static_cast<size_t>(k)]);
      }
    }, static_cast<double>(jobs.size()));
    for (std::string& problem : found)
      if (!problem.empty())
        problems.push_back(std::move(problem));
  }

  // The picture's pixels, decoded now unless kept; empty when it fails, the
  // first time with `problem` saying why (each search job has a picture of
  // its own).
  static cv::Mat decoded(Picture& pic, std::string& problem) {
    if (!pic.grey.empty() || pic.failed)
      return pic.grey;
    cv::Mat grey = readGrey(pic.path);
    if (grey.size() != pic.size) {
      pic.failed = true;
      problem = grey.empty() ? cannotRead(pic.path)
                             : "the background picture " + pic.path + " decodes to " +
                                   sizeText(grey.size()) + ", not the " + sizeText(pic.size) +
                                   " its header gives";
      return cv::Mat();
    }
    if (pic.keep)
      pic.grey = grey;
    return grey;
  }

  // The place's index in the current unit's grid.
  int placeIndex() const {
    const Grid g = grid(pass, scaledSize(picture, scale));
    return row * g.cols + col;
  }

  // Moves to the next picture or scale; false when the pool is exhausted.
  bool advance() {
    row = col = 0;
    if (++scale < static_cast<int>(pictures[static_cast<size_t>(picture)].scales.size()))
      return true;
    scale = 0;
    if (++picture < static_cast<int>(pictures.size()))
      return true;
    picture = 0;
    return ++pass < passes();
  }
};

NegativeSource::NegativeSource(const FeatureSet& set, size_t keptBytes)
    : impl_(new Impl(set, keptBytes)) {}
NegativeSource::~NegativeSource() = default;

int NegativeSource::pictures() const { return static_cast<int>(impl_->pictures.size()); }

bool NegativeSource::open(const std::string& listPath, std::string& error,
                          std::vector<std::string>& warnings) {
  std::ifstream list(listPath);
  if (!list) {
    error = "cannot read the background list " + listPath;
    return false;
  }
  const fs::path folder = fs::path(listPath).parent_path();
  const cv::Size win = impl_->set.size;
  std::vector<std::string> paths;
  std::string line;
  while (std::getline(list, line)) {
    const size_t a = line.find_first_not_of(" \t\r");
    if (a == std::string::npos || line[a] == '#')
      continue;
    const size_t b = line.find_last_not_of(" \t\r");
    fs::path path(line.substr(a, b - a + 1));
    // Relative to the list's folder; to the working folder only when the
    // picture is found there alone.
    if (path.is_relative() && (fs::exists(folder / path) || !fs::exists(path)))
      path = folder / path;
    paths.push_back(path.string());
  }
  const int lines = static_cast<int>(paths.size());

  // Every picture's size is read from its header (a picture in a format
  // whose header is not read is decoded), a batch at a time in parallel,
  // and the pictures taken in the list's order. Pictures are decoded when
  // the search first comes to them, and kept, in list order, while they fit.
  const int batchSize = std::clamp(16 * cv::getNumThreads(), 2, 256);
  std::vector<cv::Mat> batch(static_cast<size_t>(batchSize));
  std::vector<cv::Size> sizes(static_cast<size_t>(batchSize));
  size_t kept = 0;
  for (int first = 0; first < lines; first += batchSize) {
    const int count = std::min(batchSize, lines - first);
    cv::parallel_for_(cv::Range(0, count), [&](const cv::Range& r) {
      for (int i = r.start; i < r.end; ++i) {
        const std::string& path = paths[static_cast<size_t>(first + i)];
        cv::Size& size = sizes[static_cast<size_t>(i)];
        size = headerSize(path);
        if (size.empty()) {
          batch[static_cast<size_t>(i)] = readGrey(path);
          size = batch[static_cast<size_t>(i)].size();
        }
      }
    });
    for (int i = 0; i < count; ++i) {
      const std::string& path = paths[static_cast<size_t>(first + i)];
      cv::Mat grey;
      std::swap(grey, batch[static_cast<size_t>(i)]);
      const cv::Size size = sizes[static_cast<size_t>(i)];
      if (size.empty()) {
        warnings.push_back(cannotRead(path) + " (" + listPath + ")");
        continue;
      }
      if (size.width < win.width || size.height < win.height) {
        warnings.push_back("the background picture " + path + " is " + sizeText(size) +
                           ", smaller than the " + sizeText(win) + " window");
        continue;
      }
      Impl::Picture p;
      p.path = path;
      p.size = size;
      const double pixels = static_cast<double>(size.width) * size.height;
      const double fmax = std::min(1., std::sqrt(kMaxPixels / pixels));
      double f = std::max(static_cast<double>(win.width) / size.width,
                          static_cast<double>(win.height) / size.height);
      for (; f < fmax - 1e-9; f *= std::sqrt(2.))
        p.scales.push_back(f);
      p.scales.push_back(fmax);
      const size_t bytes = static_cast<size_t>(size.width) * static_cast<size_t>(size.height);
      if (kept + bytes <= impl_->keptBytes) {
        kept += bytes;
        p.keep = true;
        p.grey = grey; // decoded already when its header was not read
      }
      impl_->units.emplace_back(p.scales.size());
      impl_->pictures.push_back(std::move(p));
      const int added = static_cast<int>(impl_->pictures.size()) - 1;
      for (size_t k = 0; k < impl_->units.back().size(); ++k) {
        const Impl::Grid g = impl_->grid(0, impl_->scaledSize(added, static_cast<int>(k)));
        impl_->windowsPerPass += static_cast<double>(g.rows) * g.cols;
      }
    }
  }
  if (impl_->pictures.empty()) {
    if (lines == 0) {
      error = "the background list " + listPath + " names no pictures";
    } else {
      // One line that names what is wrong with the first pictures.
      error = "none of the " + std::to_string(lines) + " background pictures in " + listPath +
              " can be used: ";
      for (size_t k = 0; k < warnings.size() && k < 3; ++k)
        error += (k ? "; " : "") + warnings[k];
      if (warnings.size() > 3)
        error += "; ...";
    }
    return false;
  }
  return true;
}

int NegativeSource::fill(const CascadeModel& model, SampleSet& samples, int wanted,
                         long long& tried) {
  Impl& s = *impl_;
  // Each picture is searched at each scale over a block of passes at once,
  // several pictures in parallel, and its accepted windows kept until the
  // scan reaches them: the negatives and the reader's place are those of a
  // scan one window at a time. The blocks are sized to the passes the stage
  // needs, so a stage reads its pictures a few times, not once per pass.
  const auto release = [&s] {
    for (std::vector<Impl::Unit>& scales : s.units)
      for (Impl::Unit& u : scales)
        u = Impl::Unit();
  };
  release();
  const cv::Size win = s.set.size;
  const int cells = (win.width + 1) * (win.height + 1);
  // The first block holds the passes the stage should need if it accepts
  // half of what the last one did (no stage keeps more, at the default
  // -maxFalseAlarmRate); each next one what the passes read so far say is
  // still needed, with a quarter to spare.
  const double expected = s.windowsPerPass * s.lastAcceptance * 0.5;
  long long block =
      expected > 0. ? static_cast<long long>(std::min(std::ceil(wanted / expected),
                                                      static_cast<double>(s.passes())))
                    : 1;
  const long long firstPass = s.pass;
  long long blockEnd = firstPass;
  const long long triedBefore = tried;
  int found = 0;
  while (found < wanted && s.pass < s.passes()) {
    Impl::Unit& u = s.units[static_cast<size_t>(s.picture)][static_cast<size_t>(s.scale)];
    if (s.pass < u.first || s.pass >= u.end) {
      if (s.pass >= blockEnd) {
        if (s.pass > firstPass)
          block = found > 0 ? static_cast<long long>(std::ceil(1.25 * (wanted - found) *
                                                               (s.pass - firstPass) / found))
                            : 2 * block;
        block = std::clamp(block, 1LL, s.passes());
        blockEnd = s.pass + block;
      }
      s.searchAhead(model, blockEnd - s.pass, wanted - found);
    }
    const Impl::Grid g = u.readable ? s.grid(s.pass, s.scaledSize(s.picture, s.scale))
                                    : Impl::Grid();
    const int total = g.rows * g.cols;
    int place = std::min(total, s.row * g.cols + s.col);
    const int patch = u.tilted ? 2 * cells : cells;
    auto hit = std::lower_bound(u.hits.begin(), u.hits.end(), std::make_pair(s.pass, place),
                                [](const Impl::Unit::Hit& h, const std::pair<long long, int>& at) {
                                  return h.pass < at.first ||
                                         (h.pass == at.first && h.index < at.second);
                                });
    for (; hit != u.hits.end() && hit->pass == s.pass && found < wanted; ++hit) {
      tried += hit->index - place + 1;
      place = hit->index + 1;
      WindowView view;
      view.sum = u.patches.data() + (hit - u.hits.begin()) * patch;
      view.tilted = u.tilted ? view.sum + cells : nullptr;
      view.stride = win.width + 1;
      view.invNorm = hit->invNorm;
      samples.addView(view, false);
      ++found;
    }
    if (found < wanted && hit == u.hits.end() && !u.complete) {
      // The search stopped early for the negatives wanted then: go on from here.
      s.row = place / std::max(1, g.cols);
      s.col = place % std::max(1, g.cols);
      u.end = 0;
      continue;
    }
    if (place < total && found == wanted) {
      s.row = place / g.cols; // filled inside this picture: keep the place
      s.col = place % g.cols;
      break;
    }
    tried += total - place;
    if (!s.advance())
      break;
  }
  release();
  if (tried > triedBefore)
    s.lastAcceptance = static_cast<double>(found) / static_cast<double>(tried - triedBefore);
  return found;
}

std::vector<std::string> NegativeSource::takeProblems() {
  std::vector<std::string> taken;
  std::swap(taken, impl_->problems);
  return taken;
}

std::vector<long long> NegativeSource::place() const {
  const Impl& s = *impl_;
  return {s.pass, s.picture, s.scale, s.row, s.col, static_cast<long long>(s.pictures.size())};
}

bool NegativeSource::setPlace(const std::vector<long long>& p) {
  Impl& s = *impl_;
  if (p.size() != 6 || p[5] != static_cast<long long>(s.pictures.size()) || p[0] < 0 ||
      p[1] < 0 || p[1] >= p[5] || p[2] < 0 ||
      p[2] >= static_cast<long long>(s.pictures[static_cast<size_t>(p[1])].scales.size()) ||
      p[3] < 0 || p[4] < 0)
    return false;
  s.pass = p[0];
  s.picture = static_cast<int>(p[1]);
  s.scale = static_cast<int>(p[2]);
  s.row = static_cast<int>(p[3]);
  s.col = static_cast<int>(p[4]);
  return true;
}

// ---------------------------------------------------------------- training

int samplesNeeded(int numPos, int numStages, double minHitRate) {
  return static_cast<int>(
      std::ceil(numPos * (1. + (numStages - 1) * (1. - minHitRate)) - 1e-9));
}

namespace {

using Clock = std::chrono::steady_clock;

std::string fixed(double v, int digits) {
  std::ostringstream o;
  o << std::fixed << std::setprecision(digits) << v;
  return o.str();
}

// Upper bound of the feature count, to refuse windows too large to train.
long long featureCountBound(FeatureType type, cv::Size size) {
  const long long w = size.width, h = size.height;
  if (type == FeatureType::Lbp)
    return w * w * h * h / 9;
  return 4 * w * w * h * h / 2;
}

// The training folder held by one run at a time: an exclusive flock on
// cascade_train.lock in it, which holds the process id of the run. The
// system drops the lock when the process ends however it ends, so a lock
// file left by a dead run never blocks; a clean end removes the file.
class FolderLock {
public:
  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() {
    if (fd_ < 0)
      return;
    ::unlink(path_.c_str()); // while still held, so no other run holds this file
    ::close(fd_);
  }

  // False with a line in `error` when another process holds the folder or
  // the lock file cannot be made.
  bool take(const fs::path& dir, std::string& error) {
    path_ = (dir / "cascade_train.lock").string();
    // A file removed by the run that held it, between our open and our lock,
    // is no lock: open again until the file locked is the one under the name.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) {
        error = "cannot make the lock file " + path_ + ": " + std::strerror(errno);
        return false;
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int why = errno;
        char text[32] = {};
        const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
        ::close(fd);
        if (why != EWOULDBLOCK) {
          error = "cannot lock " + path_ + ": " + std::strerror(why);
          return false;
        }
        std::string holder(text, got > 0 ? static_cast<size_t>(got) : 0);
        holder.erase(holder.find_last_not_of(" \n") + 1);
        error = "the training folder " + dir.string() + " is in use by another cascade_train" +
                (holder.empty() ? std::string() : " (process " + holder + ")") +
                "; wait for it to finish or use another -data folder";
        return false;
      }
      struct stat held {}, named {};
      if (::fstat(fd, &held) == 0 && ::stat(path_.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
          // The lock holds all the same; only the process id is missing.
        }
        fd_ = fd;
        return true;
      }
      ::close(fd);
    }
    error = "cannot lock " + path_ + ": it keeps being replaced";
    return false;
  }

private:
  std::string path_;
  int fd_ = -1;
};

struct Run {
  const TrainOptions& o;
  std::ostream& out;
  std::ostream& err;
  bool bar;
  fs::path dir;
  FolderLock lock;

  std::string stagePath(int k) const { return (dir / ("stage" + std::to_string(k) + ".xml")).string(); }
  std::string cascadePath() const { return (dir / "cascade.xml").string(); }

  int fail(const std::string& line) {
    err << "cascade_train: " << line << std::endl;
    return 1;
  }

  // Writes the cascade of the finished stages after an early stop.
  int finishEarly(const CascadeModel& model, const FeatureSet& set, const std::string& why) {
    out << why << std::endl;
    if (model.stages.empty())
      return fail("no stage was trained, so no cascade was written");
    std::string error;
    if (!writeCascadeFile(cascadePath(), model, set, o.cascade, error))
      return fail(error);
    out << "wrote " << cascadePath() << " with the " << model.stages.size()
        << " finished stage" << (model.stages.size() == 1 ? "" : "s") << " (of "
        << o.numStages << " asked)" << std::endl;
    return 0;
  }

  void progress(const std::string& text) {
    if (bar)
      err << "\r\033[K" << text << std::flush;
  }
  void endProgress() {
    if (bar)
      err << "\r\033[K" << std::flush;
  }

  int run() {
    const CascadeParams& p = o.cascade;
    const cv::Size size = p.size;
    const int smallest = smallestWindowSide(p.type);
    if (size.width < smallest || size.height < smallest)
      return fail("-w " + std::to_string(size.width) + " -h " + std::to_string(size.height) +
                  " is below the smallest " + featureTypeName(p.type) + " window, " +
                  sizeText({smallest, smallest}));
    if (featureCountBound(p.type, size) > 40000000LL || size.width > 200 || size.height > 200)
      return fail("-w " + std::to_string(size.width) + " -h " + std::to_string(size.height) +
                  " is too large a window to train: it has too many features (" +
                  featureTypeName(p.type) + " windows up to about 48x48 are practical)");
    if (o.numThreads > 0)
      cv::setNumThreads(o.numThreads);

    std::string error;
    VecReader positives;
    if (!positives.open(o.vecPath, size, error))
      return fail(error);
    const int needed = samplesNeeded(p.numPos, o.numStages, p.boost.minHitRate);
    if (positives.count() < needed) {
      const double per = 1. + (o.numStages - 1) * (1. - p.boost.minHitRate);
      return fail(o.vecPath + " holds " + std::to_string(positives.count()) +
                  " samples, but -numPos " + std::to_string(p.numPos) + " over -numStages " +
                  std::to_string(o.numStages) + " at -minHitRate " +
                  fixed(p.boost.minHitRate, 3) + " needs about " + std::to_string(needed) +
                  ": lower -numPos to " +
                  std::to_string(static_cast<int>(positives.count() / per)) +
                  " or below, or add samples");
    }

    // The buffers hold the table of feature values first; decoded
    // background pictures are kept in what it leaves (and in 128 MB when it
    // leaves less), so that the search does not decode them again.
    const FeatureSet set = makeFeatureSet(p.type, p.mode, size);
    const size_t budget = (static_cast<size_t>(o.valBufMB) + o.idxBufMB) << 20;
    const int windows = p.numPos + p.numNeg;
    const size_t tableBytes =
        static_cast<size_t>(FeatureTable::storedFeatures(set.count(), windows, budget)) *
        static_cast<size_t>(windows);
    NegativeSource negatives(set, std::max(size_t(128) << 20, budget - tableBytes));
    std::vector<std::string> warnings;
    if (!negatives.open(o.bgPath, error, warnings))
      return fail(error);
    for (const std::string& w : warnings)
      err << "cascade_train: " << w << "; going on without it" << std::endl;

    // The training folder: made if missing, refused when trained otherwise.
    dir = fs::path(o.dataDir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir))
      return fail("cannot make the training folder " + o.dataDir +
                  (ec ? ": " + ec.message() : ""));
    // Two runs on one folder would write the same stage files.
    if (!lock.take(dir, error))
      return fail(error);
    const std::string paramsPath = (dir / "params.xml").string();
    if (fs::exists(paramsPath)) {
      CascadeParams stored;
      if (!readParamsFile(paramsPath, stored, error))
        return fail(error + "; use another -data folder");
      const std::string diff = paramsDifference(stored, p);
      if (!diff.empty())
        return fail(o.dataDir + " was trained with " + diff +
                    "; use another -data folder or the same parameters");
    } else if (!writeParamsFile(paramsPath, p, error)) {
      return fail(error);
    }

    out << featureTypeName(p.type)
        << (p.type == FeatureType::Haar ? " " + haarModeName(p.mode) : std::string())
        << " features at " << size.width << "x" << size.height << ": " << set.count()
        << "; " << positives.count() << " samples in " << o.vecPath << ", "
        << negatives.pictures() << " background pictures" << std::endl;

    // Finished stages of an earlier run.
    CascadeModel model;
    model.type = p.type;
    model.mode = p.mode;
    model.size = size;
    for (int k = 0; fs::exists(stagePath(k)); ++k) {
      StageRecord record;
      if (!readStageFile(stagePath(k), set, record, error))
        return fail(error);
      if (k < o.numStages)
        model.stages.push_back(record.stage);
      if (k + 1 <= o.numStages && !negatives.setPlace(record.resume))
        return fail("the stage file " + stagePath(k) +
                    " does not match the background list " + o.bgPath +
                    "; use the same list or another -data folder");
    }
    if (!model.stages.empty())
      out << "resuming after stage " << model.stages.size() - 1 << " found in " << o.dataDir
          << std::endl;

    SampleSet samples(set);
    BoostParams boost = p.boost;
    boost.tableBytes = budget;
    const double goal = std::pow(p.boost.maxFalseAlarmRate, o.numStages);
    cv::Mat sample;
    for (int k = static_cast<int>(model.stages.size()); k < o.numStages; ++k) {
      const auto start = Clock::now();
      samples.clear();
      samples.reserve(p.numPos + p.numNeg);
      // Positives from the start of the file, passing over those the stages
      // so far reject (and flat ones, which the detector never finds).
      positives.rewind();
      int flat = 0;
      Integrals integrals;
      while (samples.positives() < p.numPos && positives.next(sample)) {
        computeIntegrals(sample, set, integrals);
        WindowView view;
        if (!windowView(integrals, set, {0, 0}, view)) {
          ++flat;
          continue;
        }
        if (cascadeAccepts(model, set, view))
          samples.addView(view, true);
      }
      if (k == 0 && flat > 0)
        err << "cascade_train: warning: " << flat << " samples in " << o.vecPath
            << " are flat (too little contrast for the detector ever to find them) and are "
               "passed over"
            << std::endl;
      if (samples.positives() < p.numPos)
        return finishEarly(
            model, set,
            "stage " + std::to_string(k) + ": " + o.vecPath + " ran out of positives: only " +
                std::to_string(samples.positives()) + " of " + std::to_string(p.numPos) +
                " samples pass the stages so far; training stops here (add samples or lower "
                "-numPos)");

      progress("stage " + std::to_string(k) + ": collecting negatives");
      long long tried = 0;
      const int found = negatives.fill(model, samples, p.numNeg, tried);
      endProgress();
      for (const std::string& w : negatives.takeProblems())
        err << "cascade_train: " << w << "; going on without it" << std::endl;
      const double ratio = tried > 0 ? static_cast<double>(found) / tried : 0.;
      if (found < p.numNeg)
        return finishEarly(
            model, set,
            "stage " + std::to_string(k) + ": the background pictures ran out: only " +
                std::to_string(found) + " of " + std::to_string(p.numNeg) +
                " negatives found among every window of them that the stages so far still "
                "accept; training stops here (add background pictures for more stages)");
      if (k > 0 && ratio <= goal)
        return finishEarly(model, set,
                           "stage " + std::to_string(k) + ": the stages so far accept only " +
                               fixed(ratio, 8) + " of background windows, below the goal " +
                               fixed(goal, 8) + " (-maxFalseAlarmRate ^ -numStages); "
                               "training is complete");
      if (k > 0 && o.acceptanceRatioBreakValue >= 0. && ratio <= o.acceptanceRatioBreakValue)
        return finishEarly(model, set,
                           "stage " + std::to_string(k) + ": the stages so far accept only " +
                               fixed(ratio, 8) + " of background windows, at or below "
                               "-acceptanceRatioBreakValue; training stops here");

      const StageResult result = trainStage(samples, boost, [&](int weak, double fa) {
        progress("stage " + std::to_string(k) + ": " + std::to_string(weak) +
                 " weak classifiers, false alarms " + fixed(fa, 4));
      });
      endProgress();
      if (result.stage.trees.empty())
        return finishEarly(model, set,
                           "stage " + std::to_string(k) +
                               ": no feature tells the positives from the negatives; training "
                               "stops here");
      model.stages.push_back(result.stage);
      StageRecord record;
      record.stage = result.stage;
      record.hitRate = result.hitRate;
      record.falseAlarmRate = result.falseAlarmRate;
      record.acceptanceRatio = ratio;
      record.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      record.resume = negatives.place();
      if (!writeStageFile(stagePath(k), record, set, error))
        return fail(error);
      out << "stage " << k << ": " << result.stage.trees.size() << " weak classifiers, hit rate "
          << fixed(result.hitRate, 4) << ", false alarms " << fixed(result.falseAlarmRate, 4)
          << ", negative acceptance " << fixed(ratio, 6) << ", " << fixed(record.seconds, 1)
          << " s" << std::endl;
    }
    if (!writeCascadeFile(cascadePath(), model, set, p, error))
      return fail(error);
    out << "wrote " << cascadePath() << " with " << model.stages.size() << " stages"
        << std::endl;
    return 0;
  }
};

} // namespace

int runTraining(const TrainOptions& options, std::ostream& out, std::ostream& err,
                bool progressBar) {
  Run run{options, out, err, progressBar, {}, {}};
  try {
    return run.run();
  } catch (const std::bad_alloc&) {
    return run.fail("out of memory; lower -precalcValBufSize and -precalcIdxBufSize");
  } catch (const std::exception& e) {
    return run.fail(std::string("training failed: ") + e.what());
  }
}

} // namespace training
