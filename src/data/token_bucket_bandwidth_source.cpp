/*
 * Answers each request at once from the local bucket, converting between whole bytes and the
 * bucket's floating-point amounts, with bucket use under one mutex.
 */
#include "data/token_bucket_bandwidth_source.h"

#include <cmath>
#include <utility>

namespace lyr {

TokenBucketBandwidthSource::TokenBucketBandwidthSource(Clock& clock, uint64_t rate,
                                                       uint64_t capacity, uint64_t initialLevel)
    : clock_(clock),
      bucket_(clock_.now(), static_cast<double>(rate), static_cast<double>(capacity),
              static_cast<double>(initialLevel)) {}

BandwidthGrant TokenBucketBandwidthSource::request(uint64_t bytes) {
  MutexLock lock(mutex_);
  // A zero request leaves the bucket untouched; a fractional grant is rounded to the nearest byte,
  // so 2.6 becomes 3.
  double granted = bytes == 0 ? 0.0 : bucket_.attempt(clock_.now(), static_cast<double>(bytes));
  return BandwidthGrant{0, static_cast<uint64_t>(std::llround(granted)), validityUs_, windowUs_,
                        retryDelayUs_};
}

void TokenBucketBandwidthSource::reconfigure(uint64_t rate, uint64_t capacity) {
  MutexLock lock(mutex_);
  bucket_.reconfigure(clock_.now(), static_cast<double>(rate), static_cast<double>(capacity));
}

}  // namespace lyr
