// The process-wide statistics counters of the metadata service: cache hits and misses per cache
// and the change notifications by kind. Bound by name once, when the library is initialised;
// increments are atomic and lock-free, from any thread. The cache counters, bumped by every
// caller at once, are striped so that concurrent hits write no common memory.
#pragma once

#include "core/stats_registry.h"
#include "core/striped_counter.h"

namespace lyr {

struct MetadataServiceCounters {
  StripedCounter& attributeHits;
  StripedCounter& attributeMisses;
  StripedCounter& attributeNegativeHits;
  StripedCounter& attributeNegativeMisses;
  StripedCounter& aclHits;
  StripedCounter& aclMisses;
  StripedCounter& xattrHits;
  StripedCounter& xattrMisses;
  StripedCounter& xattrNegativeHits;
  StripedCounter& xattrNegativeMisses;
  StripedCounter& symlinkHits;
  StripedCounter& symlinkMisses;
  // Change notifications, by change bit 0 to 6, and all of them.
  StatsRegistry::Counter* changes[7];
  StatsRegistry::Counter& changesTotal;
};

extern const MetadataServiceCounters gMetadataServiceCounters;

}  // namespace lyr
