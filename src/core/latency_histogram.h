// LatencyHistogram: a Histogram of durations given in microseconds, labelled in "us" when the
// bucket width is below 10 ms and not a whole number of milliseconds, in "ms" otherwise.
// Immutable after construction; record() is lock-free and may run on any thread. The
// constructor throws Exception (status 22) for a width below 1 unit or a count of 0.
//
// latencyHistograms() is the process-wide set of the four request/read/connect histograms,
// built on first use from the options given to setLatencyHistogramOptions (100 ms x 10 until
// the configuration layer sets them); later option changes do not reach a built set.
#pragma once

#include <cstdint>
#include <string>

#include "core/histogram.h"
#include "core/stats_registry.h"

namespace lyr {

class LatencyHistogram {
 public:
  LatencyHistogram(const std::string& name, int64_t bucketWidthUs, uint64_t bucketCount,
                   StatsRegistry& registry = StatsRegistry::instance());

  // Adds 1 to the bucket of the duration (converted to the histogram's unit).
  void record(int64_t durationUs) {
    histogram_.counter(histogram_.bucketIndex(static_cast<uint64_t>(toUnit(durationUs))))
        .fetch_add(1);
  }

  int64_t toUnit(int64_t durationUs) const {
    return microseconds_ ? durationUs : durationUs / 1000;
  }
  static bool usesMicroseconds(int64_t bucketWidthUs);

  const Histogram& histogram() const { return histogram_; }

 private:
  bool microseconds_;
  Histogram histogram_;
};

struct LatencyHistograms {
  LatencyHistogram requests;    // "histograms.requests": every FUSE request
  LatencyHistogram pread;       // "histograms.pread": data reads
  LatencyHistogram readStripe;  // "histograms.read-stripe": stripe reads from chunk servers
  LatencyHistogram connect;     // "histograms.connect": connection set-up
};

inline constexpr int64_t kDefaultHistogramBucketSizeUs = 100'000;
inline constexpr uint64_t kDefaultHistogramBucketCount = 10;

// Sets the bucket width and count of the process-wide set; refuses (Exception, status 22) a
// width below 1 us or a count of 0. Takes effect only before the set's first use.
void setLatencyHistogramOptions(int64_t bucketWidthUs, uint64_t bucketCount);

// The process-wide set, created on first call (thread-safe).
LatencyHistograms& latencyHistograms();

}  // namespace lyr
