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
  auto [it, inserted] = counters_.try_emplace(name, 0);
  return it->second;
}

void StatsRegistry::resetCounters() {
  static const size_t prefixLength = std::strlen(kLiveObjectPrefix);
  MutexLock lock(mutex_);
  for (auto& [name, counter] : counters_) {
    if (name.compare(0, prefixLength, kLiveObjectPrefix) == 0) {
      continue;
    }
    counter.store(0);
  }
}

void StatsRegistry::registerValue(const std::string& name, ValueFunction function) {
  MutexLock lock(mutex_);
  if (function) {
    valueFunctions_[name] = std::move(function);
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
  for (const auto& [name, function] : valueFunctions_) {
    result[name] = function();
  }
  return result;
}

}  // namespace lyr
