// StatsCountable<T>: a base class that publishes the number of live objects of T as the registry
// counter "objects." + typeName<T>(). Every construction (default, copy or move) adds 1, every
// destruction subtracts 1; assignment changes nothing; a moved-from object counts until it is
// destroyed. Lock-free after the class's counter is bound (once, thread-safe, on first use).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/stats_registry.h"
#include "core/type_name.h"

namespace lyr {

template <typename T>
class StatsCountable {
 public:
  // The class-wide counter; binds it in the registry on first call. Units that construct T
  // during static initialisation may call it from their own initialiser to publish the counter
  // (with value 0) before any object exists.
  static StatsRegistry::Counter& classCounter() {
    static StatsRegistry::Counter& counter =
        StatsRegistry::instance().getCounter(StatsRegistry::kLiveObjectPrefix + typeName<T>());
    return counter;
  }

  StatsCountable() : counter_(&classCounter()) { counter_->fetch_add(1); }
  StatsCountable(const StatsCountable&) : counter_(&classCounter()) { counter_->fetch_add(1); }
  StatsCountable(StatsCountable&&) noexcept : counter_(&classCounter()) { counter_->fetch_add(1); }
  StatsCountable& operator=(const StatsCountable&) { return *this; }
  StatsCountable& operator=(StatsCountable&&) noexcept { return *this; }
  ~StatsCountable() { counter_->fetch_sub(1); }

 private:
  StatsRegistry::Counter* counter_;
};

}  // namespace lyr
