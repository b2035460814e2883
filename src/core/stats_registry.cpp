/*
 * Keeps two tables under one mutex: counters that callers bump directly through references, and
 * functions asked for their value when a snapshot is taken. Snapshots merge both, and resets treat
 * them alike.
 */
#include "core/stats_registry.h"

#include <cstring>

namespace lyr {

StatsRegistry& StatsRegistry::instance() {
  // Deliberately never destroyed: static objects of any unit may decrement their counters at exit.
  static StatsRegistry* const registry = new StatsRegistry();
  return *registry;
}

StatsRegistry::Counter& StatsRegistry::getCounter(const std::string& name) {
  MutexLock lock(mutex_);
  // References survive later insertions because unordered_map does not move its elements when it
  // rehashes.
  auto [it, inserted] = counters_.try_emplace(name, 0);
  return it->second;
}

namespace {

bool isLiveObjectCount(const std::string& name) {
  static const size_t prefixLength = std::strlen(StatsRegistry::kLiveObjectPrefix);
  return name.compare(0, prefixLength, StatsRegistry::kLiveObjectPrefix) == 0;
}

}  // namespace

void StatsRegistry::resetCounters() {
  MutexLock lock(mutex_);
  for (auto& [name, counter] : counters_) {
    // Live objects still subtract when destroyed; from a zeroed count the first one would wrap to
    // 2^64 - 1.
    if (!isLiveObjectCount(name)) counter.store(0);
  }
  for (auto& [name, bound] : valueFunctions_) {
    if (bound.reset && !isLiveObjectCount(name)) bound.reset();
  }
}

void StatsRegistry::registerValue(const std::string& name, ValueFunction function,
                                  ResetFunction reset) {
  MutexLock lock(mutex_);
  if (function) {
    valueFunctions_[name] = BoundValue{std::move(function), std::move(reset)};
  } else {
    valueFunctions_.erase(name);
  }
}

std::map<std::string, uint64_t> StatsRegistry::snapshot() const {
  MutexLock lock(mutex_);
  std::map<std::string, uint64_t> result;
  for (const auto& [name, counter] : counters_) {
    result.emplace(name, counter.load());
  }
  for (const auto& [name, bound] : valueFunctions_) {
    // Assignment, unlike emplace, overwrites a counter of the same name, so the bound value wins.
    result[name] = bound.value();
  }
  return result;
}

}  // namespace lyr
