// TokenBucketBandwidthSource: a BandwidthSource that grants from a local token bucket (rate in
// bytes per second, capacity and initial level in bytes) instead of asking the master. Every
// grant is valid for 1 s, with a 1 s window and a 1 s retry delay.
// Thread-safe: mutex_ guards the bucket; it never calls back into a limiter. The clock must
// outlive the source.
#pragma once

#include <cstdint>
#include <memory>

#include "core/clock.h"
#include "core/thread_annotations.h"
#include "core/token_bucket.h"
#include "data/bandwidth_source.h"

namespace lyr {

class TokenBucketBandwidthSource : public BandwidthSource {
 public:
  TokenBucketBandwidthSource(Clock& clock, uint64_t rate, uint64_t capacity, uint64_t initialLevel);

  // Grants what the bucket holds now, up to `bytes`.
  BandwidthGrant request(uint64_t bytes) override LYR_EXCLUDES(mutex_);
  // Accounts the time so far at the old rate, then takes the new rate and capacity.
  void reconfigure(uint64_t rate, uint64_t capacity) LYR_EXCLUDES(mutex_);

 private:
  static constexpr uint64_t kSecondUs = 1'000'000;

  const uint64_t validityUs_ = kSecondUs;
  const uint64_t windowUs_ = kSecondUs;
  const uint64_t retryDelayUs_ = kSecondUs;
  Clock& clock_;
  Mutex mutex_;
  TokenBucket bucket_ LYR_GUARDED_BY(mutex_);
};

}  // namespace lyr
