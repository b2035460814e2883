/*
 * Computes refills lazily: no tokens are added until a call passes a time point, and refill then
 * credits the time elapsed since lastRefill_. The operations that take tokens or change settings
 * run refill first, so they work on the level as of nowNs.
 */
#include "core/token_bucket.h"

#include <algorithm>

#include "core/exception.h"
#include "core/logging.h"

namespace lyr {

TokenBucket::TokenBucket(int64_t nowNs, double rate, double capacity, double initialLevel)
    : rate_(rate), level_(initialLevel), capacity_(capacity), lastRefill_(nowNs) {}

void TokenBucket::checkClock(int64_t nowNs) const {
  if (nowNs < lastRefill_) {
    throw Exception("TokenBucket clock is not steady!");
  }
}

void TokenBucket::refill(int64_t nowNs) {
  checkClock(nowNs);
  const auto elapsed = static_cast<double>(nowNs - lastRefill_);
  lastRefill_ = nowNs;
  // At 100 tokens per second, 50 ms adds 5e7 * 100 / 1e9 = 5 tokens.
  level_ = level_ + elapsed * rate_ / 1e9;
  if (level_ > capacity_) {
    level_ = capacity_;
  }
}

double TokenBucket::attempt(int64_t nowNs, double cost) {
  LYR_ASSERT(cost > 0);
  refill(nowNs);
  const double granted = std::min(level_, cost);
  level_ -= granted;
  return granted;
}

bool TokenBucket::tryTake(int64_t nowNs, double cost) {
  LYR_ASSERT(cost > 0);
  refill(nowNs);
  if (level_ >= cost) {
    level_ -= cost;
    return true;
  }
  return false;
}

void TokenBucket::reconfigure(int64_t nowNs, double rate, double capacity) {
  refill(nowNs);
  rate_ = rate;
  capacity_ = capacity;
}

void TokenBucket::limitLevel(int64_t nowNs, double limit) {
  // Without this step, time already past would later be credited on top of the limit.
  refill(nowNs);
  if (level_ > limit) {
    level_ = limit;
  }
}

}  // namespace lyr
