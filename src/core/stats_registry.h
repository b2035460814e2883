// StatsRegistry: the process-wide table of named unsigned 64-bit event counters, plus optional
// value functions evaluated at snapshot time (with an optional reset). Thread-safe. Counters are created on first lookup
// and never removed or moved, so a returned reference stays valid for the life of the process;
// updates are plain atomic adds by the holder, without the registry mutex. The registry mutex
// guards only the two maps; value and reset functions run under it and must not call into the
// registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>

#include "core/thread_annotations.h"

namespace lyr {

class StatsRegistry {
 public:
  using Counter = std::atomic<uint64_t>;
  using ValueFunction = std::function<uint64_t()>;
  using ResetFunction = std::function<void()>;

  // Only counters whose name starts with this prefix survive resetCounters().
  static constexpr const char* kLiveObjectPrefix = "objects.";

  // The process-wide registry; created on first use and never destroyed, so counted static
  // objects may still update their counters while the process exits.
  static StatsRegistry& instance();

  StatsRegistry() = default;
  StatsRegistry(const StatsRegistry&) = delete;
  StatsRegistry& operator=(const StatsRegistry&) = delete;

  // Returns the counter of `name`, creating it with value 0 when absent.
  Counter& getCounter(const std::string& name);

  // Zeroes every counter, and runs the reset of every bound value that has one, except for the
  // live-object counts ("objects." prefix).
  void resetCounters();

  // Binds `name` to a value computed at snapshot time (replacing an earlier binding); an empty
  // function removes the binding. A bound value hides a counter of the same name in snapshots.
  // `reset`, when given, is what resetCounters() does to the value (a counter kept outside the
  // registry zeroes itself); without it the value is left as it is.
  void registerValue(const std::string& name, ValueFunction function, ResetFunction reset = {});

  // Every counter and bound value by name, in byte-wise name order. Values are read one by one
  // (no consistent cut). Exceptions of value functions propagate.
  std::map<std::string, uint64_t> snapshot() const;

 private:
  mutable Mutex mutex_;  // guards the structure of both maps, not the counter values
  std::unordered_map<std::string, Counter> counters_ LYR_GUARDED_BY(mutex_);
  struct BoundValue {
    ValueFunction value;
    ResetFunction reset;  // may be empty
  };
  std::unordered_map<std::string, BoundValue> valueFunctions_ LYR_GUARDED_BY(mutex_);
};

}  // namespace lyr
