// The figures of a traffic study, as pure functions of what a count keeps:
// spot-speed percentiles and pace from a speed histogram, the peak hour and
// its peak hour factor from volumes per interval, and the mean headway.
//
// Speeds are kept to 0.1 km/h (the precision the CSV gives them) in a
// histogram of 0.1 km/h bins: its size is bounded by the range of speeds,
// not by the number of vehicles, so a count of days keeps a few thousand
// numbers per interval at most, and the percentiles of the rounded speeds
// are still exact.
#ifndef QUILLMOR_STUDY_STUDY_STATS_H
#define QUILLMOR_STUDY_STUDY_STATS_H

#include <map>
#include <optional>
#include <vector>

namespace counting {

// Speeds in tenths of a km/h, with how many vehicles had each.
class SpeedHistogram {
public:
  void add(double kmh);
  void add(const SpeedHistogram& other);
  long long count() const { return count_; }
  const std::map<long long, long long>& tenths() const { return tenths_; }
  // The mean of the speeds (as kept, to 0.1 km/h); empty when none.
  std::optional<double> mean() const;
  // The k-th smallest speed (from 0), k < count().
  double orderStatistic(long long k) const;

private:
  std::map<long long, long long> tenths_;
  long long count_ = 0;
  long long sumTenths_ = 0;
};

// Speeds below this many are too few for a percentile.
constexpr long long kMinSpeedsForPercentile = 5;

// The p-th percentile (0 <= p <= 1) by linear interpolation between order
// statistics (rank p x (n - 1) from 0, as spreadsheets compute it); empty
// with fewer than kMinSpeedsForPercentile speeds.
std::optional<double> percentile(const SpeedHistogram& speeds, double p);

// The 10 km/h range [from, from + 10) that holds the most speeds (the lowest
// such range on a tie), with its share of them; empty without speeds.
struct Pace {
  double fromKmh = 0;
  double toKmh = 0;
  double share = 0;
};
std::optional<Pace> pace(const SpeedHistogram& speeds);

// The 60 minutes with the most vehicles, stepped by the interval.
struct PeakHour {
  double start_s = 0;
  double end_s = 0;
  long long volume = 0;
  long long busiestInterval = 0;  // the most vehicles in one interval of that hour
  std::optional<double> phf;      // volume / (intervals per hour x busiest); empty when 0
};

// The peak hour of `volumes` (vehicles per interval of `interval_s` from 0)
// over `observed_s` seconds of video: only hours wholly observed count, so
// it is empty when less than an hour was observed, and when the interval
// does not divide an hour.
std::optional<PeakHour> peakHour(const std::vector<long long>& volumes, double interval_s,
                                 double observed_s);

// The peak hour factor of an hour of `volume` vehicles whose busiest of
// `intervalsPerHour` intervals had `busiest`; empty when `busiest` is 0.
std::optional<double> peakHourFactor(long long volume, long long busiest, int intervalsPerHour);

// The mean time between consecutive vehicles of `count` passing from
// `first_s` to `last_s`: the gaps add up to last - first. Empty for fewer
// than two vehicles.
std::optional<double> meanHeadway(long long count, double first_s, double last_s);

} // namespace counting

#endif // QUILLMOR_STUDY_STUDY_STATS_H
