// Helpers shared by the parts of MasterConnection: the configuration it reads, its statistics,
// the time arithmetic of its waits and the taking of a reply. Internal to src/master; any
// thread; nothing throws.
#pragma once

#include <chrono>
#include <cstdint>

#include "config/configuration.h"
#include "core/gauge.h"
#include "core/logging.h"
#include "core/stats_registry.h"
#include "core/stopwatch.h"
#include "protocol/packet.h"

namespace lyr::master_detail {

inline const Configuration& config() {
  LYR_ASSERT(gConfiguration != nullptr);
  return *gConfiguration;
}

inline uint64_t masterConnectTimeoutUs() {
  return static_cast<uint64_t>(config().masterConnectTimeout.count());
}
inline uint64_t requestTimeoutUs() {
  return static_cast<uint64_t>(config().requestTimeout.count());
}

StatsRegistry::Counter& requestsTotal();
Gauge& requestsPending();

// A steady-clock time point for waits on condition_.
inline std::chrono::steady_clock::time_point steadyPoint(int64_t ns) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

}  // namespace lyr::master_detail
