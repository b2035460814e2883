// StripedCounter: an event counter for events counted on many threads at once (a cache hit on
// every FUSE worker). An add goes to the slot of the CPU the thread runs on, each slot on a cache
// line of its own, so threads on different CPUs write no common memory; load() sums the slots.
// Thread-safe and lock-free. A thread moved to another CPU between choosing its slot and adding
// only shares a slot for that one add. load() is no consistent cut against concurrent adds, but
// every add is counted exactly once; sums wrap modulo 2^64 like a plain counter.
// getStripedCounter() gives the process-wide one of a name, which statistics readers see.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace lyr {

class StripedCounter {
 public:
  StripedCounter();
  StripedCounter(const StripedCounter&) = delete;
  StripedCounter& operator=(const StripedCounter&) = delete;

  void add(uint64_t amount) noexcept {
    slots_[slotIndex() & mask_].value.fetch_add(amount, std::memory_order_relaxed);
  }
  void operator++(int) noexcept { add(1); }
  StripedCounter& operator++() noexcept {
    add(1);
    return *this;
  }

  // The sum of every slot.
  uint64_t load() const noexcept;
  // Sets the counter to `value`: the first slot takes it, the others go to 0. Adds that race with
  // the store may land before or after it.
  void store(uint64_t value) noexcept;

  // How many slots each counter holds: the CPU count rounded up to a power of two, at most 256.
  static size_t slotCount() noexcept;

 private:
  struct alignas(64) Slot {
    std::atomic<uint64_t> value{0};
  };

  // The calling thread's CPU (or, where it is unknown, a number fixed per thread); taken modulo
  // the slot count.
  static size_t slotIndex() noexcept {
    const int cpu = sched_getcpu();
    return cpu >= 0 ? static_cast<size_t>(cpu) : threadNumber();
  }
  static size_t threadNumber() noexcept;

  const size_t mask_;  // slotCount() - 1
  const std::unique_ptr<Slot[]> slots_;
};

// The process-wide striped counter of `name`: created at 0 on the first call and never destroyed
// (a returned reference stays valid), and bound to its name in StatsRegistry::instance() as a
// value, so that snapshots and the statistics files show its sum; the registry's resetCounters()
// zeroes it like a plain counter. Thread-safe.
StripedCounter& getStripedCounter(const std::string& name);

}  // namespace lyr
