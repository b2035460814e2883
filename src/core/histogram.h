// Histogram: counts values in `count` equal-width buckets, one StatsRegistry counter per bucket
// named <histogram name> "." <bucket label> ("histograms.requests.100-199ms"); the last bucket is
// open-ended ("900+ms"). Immutable after construction; any thread may count into it (one atomic
// add). The constructor throws Exception (status 22) for a width or count of 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/stats_registry.h"

namespace lyr {

class Histogram {
 public:
  struct Bucket {
    uint64_t lower;
    int64_t upper;  // -1 (all bits set) for the last, open-ended bucket
    std::string unit;
    std::string label;
    StatsRegistry::Counter& counter;
  };

  Histogram(StatsRegistry& registry, const std::string& name, uint64_t width, uint64_t count,
            std::string unit);

  // min(value / width, count - 1).
  uint64_t bucketIndex(uint64_t value) const;
  // "lo-hi<unit>", "lo<unit>" when the width is 1, "lo+<unit>" for the last bucket.
  std::string bucketLabel(uint64_t index) const;
  std::vector<Bucket> buckets() const;

  StatsRegistry::Counter& counter(uint64_t index) const { return *counters_[index]; }
  uint64_t width() const { return width_; }
  uint64_t count() const { return count_; }
  const std::string& unit() const { return unit_; }

 private:
  uint64_t width_;
  uint64_t count_;
  std::string unit_;
  std::vector<StatsRegistry::Counter*> counters_;  // one per bucket, in bucket order
};

}  // namespace lyr
