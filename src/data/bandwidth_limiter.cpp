/*
 * Makes callers of acquire queue until grants from a source cover their bytes or the limiter is
 * disabled. acquire adds a waiter, waitForTurn blocks until it is at the front, consume spends
 * granted bytes and calls askSource when they run out, and complete removes the waiter and wakes
 * the next. requestedBytes_ ties these together: it is the basis of the amount asked for. The
 * mutex is released during source requests and sleeps, yet only the front request runs consume, so
 * the grant fields have a single writer at a time.
 */
#include "data/bandwidth_limiter.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "core/exception.h"
#include "core/gauge_registry.h"
#include "core/logging.h"
#include "core/scoped_gauge_increment.h"

namespace lyr {

namespace {

constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();

// now + a duration in microseconds, saturating at the largest time point.
int64_t afterUs(int64_t now, uint64_t us) {
  // Bounds us so that the multiplication by 1000 cannot overflow; the sum is checked separately
  // below.
  constexpr uint64_t kMaxUs = static_cast<uint64_t>(kMaxTime) / 1000;
  if (us > kMaxUs) return kMaxTime;
  int64_t ns = static_cast<int64_t>(us) * 1000;
  return now > kMaxTime - ns ? kMaxTime : now + ns;
}

std::string statName(const std::string& name, const char* metric) {
  return "BandwidthLimiter." + name + metric;
}

}  // namespace

BandwidthLimiter::Statistics::Statistics(const std::string& name)
    : requestsTotal(
          StatsRegistry::instance().getCounter(statName(name, ".bandwidthRequests.total"))),
      requestsFailed(
          StatsRegistry::instance().getCounter(statName(name, ".bandwidthRequests.failed"))),
      requestsSatisfied(
          StatsRegistry::instance().getCounter(statName(name, ".bandwidthRequests.satisfied"))),
      requestsNotSatisfied(
          StatsRegistry::instance().getCounter(statName(name, ".bandwidthRequests.not-satisfied"))),
      throttled(StatsRegistry::instance().getCounter(statName(name, ".throttled"))),
      queued(GaugeRegistry::instance().gauge(statName(name, ".requests.queued"))),
      sleeping(GaugeRegistry::instance().gauge(statName(name, ".requests.sleeping"))) {}

BandwidthLimiter::BandwidthLimiter(const std::string& name, std::shared_ptr<BandwidthSource> source,
                                   Clock& clock)
    : source_(std::move(source)), clock_(clock), stats_(name) {}

void BandwidthLimiter::acquire(uint64_t bytes, int64_t deadline) {
  MutexLock lock(mutex_);
  auto waiter = pendingRequests_.emplace(pendingRequests_.end());
  requestedBytes_ += bytes;
  // Stays outside the try block: on a timeout waitForTurn erases the waiter itself, and complete
  // would erase it again.
  waitForTurn(waiter, bytes, deadline);
  try {
    consume(bytes, deadline);
  } catch (...) {
    complete(waiter, bytes);
    throw;
  }
  complete(waiter, bytes);
}

void BandwidthLimiter::waitForTurn(Waiters::iterator waiter, uint64_t bytes, int64_t deadline) {
  if (waiter == pendingRequests_.begin()) return;
  ScopedGaugeIncrement queued(stats_.queued);
  // Rechecks the position after each wake-up, which may be spurious or due to the deadline. List
  // iterators stay valid while other waiters are erased.
  while (waiter != pendingRequests_.begin()) {
    int64_t now = clock_.now();
    if (deadline <= now) {
      pendingRequests_.erase(waiter);
      requestedBytes_ -= bytes;
      throw TimeoutException("Reached timeout while waiting for bandwidth");
    }
    clock_.waitUntil(waiter->condition, mutex_, deadline);
  }
}

void BandwidthLimiter::consume(uint64_t bytes, int64_t deadline) {
  uint64_t remaining = bytes;
  while (remaining > 0 && enabled_) {
    int64_t now = clock_.now();
    if (grantExpiry_ && *grantExpiry_ <= now) {
      availableBandwidth_ = 0;
      grantExpiry_.reset();
    }
    // Comes before the deadline check, so a request that the held bytes already cover succeeds
    // even when its deadline has passed.
    if (availableBandwidth_ >= remaining) {
      availableBandwidth_ -= remaining;
      return;
    }
    if (deadline <= now) {
      throw TimeoutException("Reached timeout while waiting for bandwidth to be granted");
    }
    remaining -= availableBandwidth_;
    availableBandwidth_ = 0;
    if (nextRequestTime_ && now < *nextRequestTime_) {
      // Fails at once when the source may not be asked again before the deadline, instead of
      // sleeping in vain.
      if (deadline < *nextRequestTime_) {
        throw TimeoutException("Reached timeout while waiting for bandwidth to be granted");
      }
      int64_t wakeUp = *nextRequestTime_;
      {
        ScopedUnlock unlocked(mutex_);
        ++stats_.throttled;
        ScopedGaugeIncrement sleeping(stats_.sleeping);
        clock_.sleepUntil(wakeUp);
      }
      // State may have changed while the mutex was released, so enabled_, the expiry and the
      // deadline are checked again.
      continue;
    }
    askSource();
    // The bytes just granted serve the head whatever their validity: a grant valid for no time
    // would otherwise expire before its first use and the head would ask again and again.
    uint64_t fresh = std::min(availableBandwidth_, remaining);
    availableBandwidth_ -= fresh;
    remaining -= fresh;
  }
}

void BandwidthLimiter::askSource() {
  pruneHistory(clock_.now());
  // Covers the whole queue and the bytes served within the window: 4 MB queued and 6 MB in the
  // history ask for 10 MB when nothing is held.
  uint64_t sizeToRequest = requestedBytes_;
  LYR_ASSERT(sizeToRequest > availableBandwidth_);
  uint64_t asked = sizeToRequest - availableBandwidth_;
  BandwidthGrant grant;
  bool failed = false;
  {
    ScopedUnlock unlocked(mutex_);
    ++stats_.requestsTotal;
    try {
      grant = source_->request(asked);
    } catch (...) {
      ++stats_.requestsFailed;
      LYR_LOG_WARNING << "Failed to request bandwidth: "
                      << exceptionMessage(std::current_exception()) << "; will retry";
      failed = true;
    }
  }
  if (failed) {
    nextRequestTime_ = clock_.now() + kFailedRequestPauseNs;
    return;
  }
  // Read after the request returns, so that the time it took does not shorten the grant's
  // validity.
  int64_t now = clock_.now();
  availableBandwidth_ += grant.grantedBytes;
  windowUs_ = grant.rateWindowUs;
  grantExpiry_ = afterUs(now, grant.validityUs);
  if (grant.grantedBytes == asked) {
    ++stats_.requestsSatisfied;
    nextRequestTime_.reset();
  } else {
    ++stats_.requestsNotSatisfied;
    nextRequestTime_ = afterUs(now, grant.retryDelayUs);
  }
  // A grant that expires at once, or a partial one with no delay, would have the head ask
  // again straight away; keep the source from being asked in a tight loop.
  int64_t earliest = now + kMinRequestIntervalNs;
  if (*grantExpiry_ < earliest || (nextRequestTime_ && *nextRequestTime_ < earliest)) {
    // A partial grant with a 2 ms delay is put off to 10 ms; a delay of 50 ms stays.
    nextRequestTime_ = std::max(nextRequestTime_.value_or(earliest), earliest);
  }
}

void BandwidthLimiter::complete(Waiters::iterator waiter, uint64_t bytes) {
  // requestedBytes_ is unchanged here: the size moves from the queue to the history and is
  // subtracted when pruned.
  grantHistory_.push_back(Served{bytes, clock_.now()});
  pendingRequests_.erase(waiter);
  if (!pendingRequests_.empty()) {
    pendingRequests_.front().condition.notify_one();
  }
}

void BandwidthLimiter::pruneHistory(int64_t now) {
  int64_t window = afterUs(0, windowUs_);
  // With now at 5 s and a window of 2 s, entries before 3 s go and one at exactly 3 s stays. The
  // comparison keeps the subtraction from overflowing.
  int64_t cutoff = now < std::numeric_limits<int64_t>::min() + window
                       ? std::numeric_limits<int64_t>::min()
                       : now - window;
  while (!grantHistory_.empty() && grantHistory_.front().time < cutoff) {
    requestedBytes_ -= grantHistory_.front().bytes;
    grantHistory_.pop_front();
  }
}

void BandwidthLimiter::disable() {
  MutexLock lock(mutex_);
  enabled_ = false;
  // Only the front is woken; its complete wakes the next, so the queue drains in order.
  if (!pendingRequests_.empty()) {
    pendingRequests_.front().condition.notify_one();
  }
}

bool BandwidthLimiter::isIdle() {
  MutexLock lock(mutex_);
  LYR_ASSERT(pendingRequests_.empty());
  return !grantExpiry_ || *grantExpiry_ < clock_.now();
}

BandwidthLimiter::Stats BandwidthLimiter::getStats() {
  MutexLock lock(mutex_);
  pruneHistory(clock_.now());
  uint64_t windowSum = 0;
  for (const Served& served : grantHistory_) windowSum += served.bytes;
  Stats stats;
  stats.waitingRequests = pendingRequests_.size();
  // requestedBytes_ also counts the history, so subtracting its sum leaves the queue.
  stats.waitingBytes = requestedBytes_ - windowSum;
  stats.windowBytes = windowSum;
  if (windowUs_ > 0) {
    stats.throughput = static_cast<double>(windowSum) / (static_cast<double>(windowUs_) / 1e6);
  }
  return stats;
}

}  // namespace lyr
