// Rate limiter: tokens flow in at a fixed rate up to a capacity and callers take them out.
// Not thread-safe and reads no clock: the owner serialises calls under its own mutex and passes
// steady-clock time points in nanoseconds that never run backwards. Throws Exception "TokenBucket
// clock is not steady!" (leaving the bucket unchanged) for a time point before the last refill;
// a non-positive cost is a programming error (fatal assertion).
#pragma once

#include <cstdint>

namespace lyr {

class TokenBucket {
 public:
  TokenBucket(int64_t nowNs, double rate, double capacity, double initialLevel);

  // Grants min(level, cost) tokens (possibly 0) and takes them out; cost > 0.
  double attempt(int64_t nowNs, double cost);
  // Takes `cost` tokens when there are that many; otherwise takes nothing. cost > 0.
  bool tryTake(int64_t nowNs, double cost);
  // Credits the time so far at the old settings, then switches to the new ones. The level is
  // cut to a smaller capacity only by the next refill.
  void reconfigure(int64_t nowNs, double rate, double capacity);
  // Refills, then lowers the level to `limit` when it is above it.
  void limitLevel(int64_t nowNs, double limit);
  // Adds the tokens of the time since the last refill, up to the capacity.
  void refill(int64_t nowNs);
  // Throws when `nowNs` is before the last refill; changes nothing.
  void checkClock(int64_t nowNs) const;

  double rate() const { return rate_; }
  double capacity() const { return capacity_; }
  double level() const { return level_; }

 private:
  double rate_;      // tokens per second
  double level_;     // never taken below 0 by the operations
  double capacity_;
  int64_t lastRefill_;
};

}  // namespace lyr
