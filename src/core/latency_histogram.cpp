/*
 * Chooses a unit for duration histograms and owns the process-wide set of them. The width decides
 * the unit once, at construction, and record() converts each duration the same way. The options
 * wait in two atomics until the first latencyHistograms() call reads them.
 */
#include "core/latency_histogram.h"

#include <atomic>

#include "core/exception.h"

namespace lyr {
namespace {

int64_t widthInUnit(const std::string& name, int64_t bucketWidthUs) {
  if (bucketWidthUs < 1) {
    throw Exception("histogram '" + name + "': bucket width must be at least 1us, got " +
                    std::to_string(bucketWidthUs) + "us");
  }
  // The millisecond result is at least 1, since widths under 1000 us stay in microseconds. 2500
  // stays 2500 us, 5000 becomes 5 ms, and 10500 becomes 10 ms.
  return LatencyHistogram::usesMicroseconds(bucketWidthUs) ? bucketWidthUs : bucketWidthUs / 1000;
}

std::atomic<int64_t> gBucketWidthUs{kDefaultHistogramBucketSizeUs};
std::atomic<uint64_t> gBucketCount{kDefaultHistogramBucketCount};

}  // namespace

// microseconds_ is declared before histogram_, so it is already set when the unit text is picked.
LatencyHistogram::LatencyHistogram(const std::string& name, int64_t bucketWidthUs,
                                   uint64_t bucketCount, StatsRegistry& registry)
    : microseconds_(usesMicroseconds(bucketWidthUs)),
      histogram_(registry, name, static_cast<uint64_t>(widthInUnit(name, bucketWidthUs)),
                 bucketCount, microseconds_ ? "us" : "ms") {}

bool LatencyHistogram::usesMicroseconds(int64_t bucketWidthUs) {
  return bucketWidthUs <= 9'999 && bucketWidthUs % 1000 != 0;
}

void setLatencyHistogramOptions(int64_t bucketWidthUs, uint64_t bucketCount) {
  // Both values are checked before either is stored, so a refused call leaves the earlier options
  // intact.
  if (bucketWidthUs < 1) {
    throw Exception("histogram bucket size must be at least 1us");
  }
  if (bucketCount == 0) {
    throw Exception("histogram bucket count must be at least 1");
  }
  gBucketWidthUs.store(bucketWidthUs);
  gBucketCount.store(bucketCount);
}

// The static's initialiser runs once even when threads race here, so all four histograms share one
// width and count.
LatencyHistograms& latencyHistograms() {
  // Never destroyed: recorded into from threads that may outlive static destruction.
  static LatencyHistograms* const histograms = [] {
    const int64_t width = gBucketWidthUs.load();
    const uint64_t count = gBucketCount.load();
    return new LatencyHistograms{LatencyHistogram("histograms.requests", width, count),
                                 LatencyHistogram("histograms.pread", width, count),
                                 LatencyHistogram("histograms.read-stripe", width, count),
                                 LatencyHistogram("histograms.connect", width, count)};
  }();
  return *histograms;
}

}  // namespace lyr
