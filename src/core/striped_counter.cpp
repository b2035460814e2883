/*
 * Spreads one count over several slots to keep threads from contending, and sums them on reading.
 * Named counters live in a map of their own and reach the registry as a value function plus a
 * reset function.
 */
#include "core/striped_counter.h"

#include <algorithm>
#include <bit>
#include <map>
#include <thread>

#include "core/stats_registry.h"
#include "core/thread_annotations.h"

namespace lyr {

StripedCounter::StripedCounter() : mask_(slotCount() - 1), slots_(new Slot[slotCount()]) {}

size_t StripedCounter::slotCount() noexcept {
  // hardware_concurrency() may return 0, hence the lower bound of 1. Rounding up to a power of two
  // lets mask_ replace a modulo: 12 CPUs give 16 slots and mask 15.
  static const size_t count =
      std::bit_ceil(std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 256));
  return count;
}

size_t StripedCounter::threadNumber() noexcept {
  static std::atomic<size_t> next{0};
  thread_local const size_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

uint64_t StripedCounter::load() const noexcept {
  uint64_t sum = 0;
  for (size_t i = 0; i <= mask_; ++i) sum += slots_[i].value.load(std::memory_order_relaxed);
  return sum;
}

void StripedCounter::store(uint64_t value) noexcept {
  slots_[0].value.store(value, std::memory_order_relaxed);
  for (size_t i = 1; i <= mask_; ++i) slots_[i].value.store(0, std::memory_order_relaxed);
}

StripedCounter& getStripedCounter(const std::string& name) {
  // Never destroyed, like the registry: static objects may still count while the process exits.
  static Mutex* const mutex = new Mutex();
  static auto* const counters = new std::map<std::string, StripedCounter, std::less<>>();
  MutexLock lock(*mutex);
  auto [it, inserted] = counters->try_emplace(name);
  StripedCounter& counter = it->second;
  if (inserted) {
    // The lambdas hold a reference into the map, which stays valid because map nodes do not move
    // and the map is never destroyed.
    StatsRegistry::instance().registerValue(
        name, [&counter] { return counter.load(); }, [&counter] { counter.store(0); });
  }
  return counter;
}

}  // namespace lyr
