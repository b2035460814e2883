#include "tests/support/fake_clock.h"

#include <algorithm>

namespace lyr::test {

namespace {

// A timed wait whose wake-up raced with an advance looks again after this much real time.
constexpr std::chrono::milliseconds kRecheckInterval{5};

}  // namespace

int64_t FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void FakeClock::sleepUntil(int64_t timePointNs) {
  std::unique_lock lock(mutex_);
  if (!autoAdvance_) {
    ++sleepers_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return now_ >= timePointNs || autoAdvance_; });
    --sleepers_;
    changed_.notify_all();
  }
  if (timePointNs > now_) {  // auto-advance, set before or during the sleep
    now_ = timePointNs;
    wakeAllLocked();
  }
}

void FakeClock::advance(std::chrono::nanoseconds step) {
  std::lock_guard lock(mutex_);
  if (step.count() > 0) {
    now_ += step.count();
    wakeAllLocked();
  }
}

void FakeClock::advanceTo(int64_t timePointNs) {
  std::lock_guard lock(mutex_);
  if (timePointNs > now_) {
    now_ = timePointNs;
    wakeAllLocked();
  }
}

void FakeClock::setAutoAdvance(bool on) {
  std::lock_guard lock(mutex_);
  autoAdvance_ = on;
  changed_.notify_all();  // threads asleep now end their sleeps as well
}

size_t FakeClock::waiterCount() const {
  std::lock_guard lock(mutex_);
  return sleepers_ + waiters_.size();
}

bool FakeClock::awaitWaiters(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return sleepers_ + waiters_.size() >= count; });
}

std::chrono::steady_clock::time_point FakeClock::wakeLimit(int64_t timePointNs) const {
  const auto realNow = std::chrono::steady_clock::now();
  return now() >= timePointNs ? realNow : realNow + kRecheckInterval;
}

void FakeClock::addWaiter(const Waiter& waiter) {
  std::lock_guard lock(mutex_);
  waiters_.push_back(&waiter);
  changed_.notify_all();
}

void FakeClock::removeWaiter(const Waiter& waiter) {
  std::lock_guard lock(mutex_);
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
  changed_.notify_all();
}

// Notifying needs no lock of the waiter's own: a waiter that misses it between its look at the
// clock and its wait looks again after kRecheckInterval.
void FakeClock::wakeAllLocked() {
  for (const Waiter* waiter : waiters_) {
    waiter->wake();
  }
  changed_.notify_all();
}

}  // namespace lyr::test
