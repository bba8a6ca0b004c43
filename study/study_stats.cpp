/*
 * Computes a study's figures from what a count keeps. SpeedHistogram rounds each speed to tenths
 * of a km/h and stores a count per tenth in an ordered map, plus a running count and sum, so no
 * single speed is stored. percentile and pace read that map through orderStatistic and tenths().
 * peakHour slides a window of one hour's intervals over the volumes and asks peakHourFactor for
 * each best window's factor.
 */
#include "study_stats.h"

#include <cmath>

namespace counting {

void SpeedHistogram::add(double kmh) {
  // For example, 50.04 becomes 500 and 50.06 becomes 501, so mean() averages these rounded values.
  const long long tenths = std::llround(kmh * 10.0);
  ++tenths_[tenths];
  ++count_;
  sumTenths_ += tenths;
}

void SpeedHistogram::add(const SpeedHistogram& other) {
  for (const auto& [tenths, n] : other.tenths_)
    tenths_[tenths] += n;
  count_ += other.count_;
  sumTenths_ += other.sumTenths_;
}

std::optional<double> SpeedHistogram::mean() const {
  if (count_ == 0)
    return std::nullopt;
  return static_cast<double>(sumTenths_) / 10.0 / static_cast<double>(count_);
}

double SpeedHistogram::orderStatistic(long long k) const {
  long long seen = 0;
  // Bins come in ascending speed order. For bins {500:2, 600:1}, k=1 gives seen=2 > 1 and returns
  // 50.0. A k past the end gives the largest speed.
  for (const auto& [tenths, n] : tenths_) {
    seen += n;
    if (k < seen)
      return static_cast<double>(tenths) / 10.0;
  }
  return tenths_.empty() ? 0.0 : static_cast<double>(tenths_.rbegin()->first) / 10.0;
}

std::optional<double> percentile(const SpeedHistogram& speeds, double p) {
  const long long n = speeds.count();
  if (n < kMinSpeedsForPercentile)
    return std::nullopt;
  // With n=5 and p=0.85, rank is 3.4 and the result is stat 3 + 0.4 × (stat 4 − stat 3).
  const double rank = p * static_cast<double>(n - 1);
  const long long below = static_cast<long long>(std::floor(rank));
  const double low = speeds.orderStatistic(below);
  // When p is 1, below is n−1 and there is no higher neighbour.
  if (below + 1 >= n)
    return low;
  const double high = speeds.orderStatistic(below + 1);
  return low + (rank - static_cast<double>(below)) * (high - low);
}

std::optional<Pace> pace(const SpeedHistogram& speeds) {
  if (speeds.count() == 0)
    return std::nullopt;
  // The best range starts at a speed that was seen: slide its start over
  // them, with the end pointer following.
  const auto& bins = speeds.tenths();
  long long best = -1, bestFrom = 0, inside = 0;
  auto end = bins.begin();
  for (auto from = bins.begin(); from != bins.end(); ++from) {
    // The window is [from, from+100) tenths, which is 10 km/h. end never moves back, so the scan
    // is linear. The strict > below keeps the lowest start on a tie.
    while (end != bins.end() && end->first < from->first + 100) {
      inside += end->second;
      ++end;
    }
    if (inside > best) {
      best = inside;
      bestFrom = from->first;
    }
    inside -= from->second;
  }
  Pace result;
  result.fromKmh = static_cast<double>(bestFrom) / 10.0;
  result.toKmh = result.fromKmh + 10.0;
  result.share = static_cast<double>(best) / static_cast<double>(speeds.count());
  return result;
}

std::optional<double> peakHourFactor(long long volume, long long busiest, int intervalsPerHour) {
  if (busiest <= 0 || intervalsPerHour <= 0)
    return std::nullopt;
  return static_cast<double>(volume) / (static_cast<double>(intervalsPerHour) * static_cast<double>(busiest));
}

std::optional<PeakHour> peakHour(const std::vector<long long>& volumes, double interval_s,
                                 double observed_s) {
  if (!(interval_s > 0) || interval_s > 3600.0)
    return std::nullopt;
  const double perHour = 3600.0 / interval_s;
  const long long k = std::llround(perHour);
  // 900 s gives k=4. 7 s gives 514.28…, which is rejected.
  if (std::abs(perHour - static_cast<double>(k)) > 1e-9)
    return std::nullopt;
  // Hours that end within what was observed (a millisecond of slack for
  // frame times that do not add up exactly).
  const long long complete = static_cast<long long>(std::floor((observed_s + 1e-3) / interval_s));
  std::optional<PeakHour> best;
  // Intervals past the end of volumes count as zero. The strict > below keeps the earliest hour on
  // a tie.
  for (long long start = 0; start + k <= complete; ++start) {
    long long volume = 0, busiest = 0;
    for (long long i = start; i < start + k; ++i) {
      const long long v = i < static_cast<long long>(volumes.size()) ? volumes[static_cast<std::size_t>(i)] : 0;
      volume += v;
      busiest = std::max(busiest, v);
    }
    if (!best || volume > best->volume) {
      best = PeakHour{static_cast<double>(start) * interval_s,
                      static_cast<double>(start + k) * interval_s, volume, busiest,
                      peakHourFactor(volume, busiest, static_cast<int>(k))};
    }
  }
  return best;
}

std::optional<double> meanHeadway(long long count, double first_s, double last_s) {
  if (count < 2)
    return std::nullopt;
  // Five vehicles from 10 s to 30 s give 20 / 4 = 5 s.
  return (last_s - first_s) / static_cast<double>(count - 1);
}

} // namespace counting
