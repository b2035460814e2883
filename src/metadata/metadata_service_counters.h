// The process-wide statistics counters of the metadata service: cache hits and misses per cache
// and the change notifications by kind. Bound by name once, when the library is initialised;
// increments are atomic and lock-free, from any thread.
#pragma once

#include "core/stats_registry.h"

namespace lyr {

struct MetadataServiceCounters {
  StatsRegistry::Counter& attributeHits;
  StatsRegistry::Counter& attributeMisses;
  StatsRegistry::Counter& attributeNegativeHits;
  StatsRegistry::Counter& attributeNegativeMisses;
  StatsRegistry::Counter& aclHits;
  StatsRegistry::Counter& aclMisses;
  StatsRegistry::Counter& xattrHits;
  StatsRegistry::Counter& xattrMisses;
  StatsRegistry::Counter& xattrNegativeHits;
  StatsRegistry::Counter& xattrNegativeMisses;
  StatsRegistry::Counter& symlinkHits;
  StatsRegistry::Counter& symlinkMisses;
  // Change notifications, by change bit 0 to 6, and all of them.
  StatsRegistry::Counter* changes[7];
  StatsRegistry::Counter& changesTotal;
};

extern const MetadataServiceCounters gMetadataServiceCounters;

}  // namespace lyr
