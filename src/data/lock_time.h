// LockTime: a time of day (real-time clock) in seconds and microseconds, as lock records keep
// the moments a lock was requested and granted. A value; any thread.
#pragma once

#include <cstdint>

namespace lyr {

struct LockTime {
  uint64_t seconds = 0;
  uint32_t microseconds = 0;

  // The current time of day.
  static LockTime now();

  bool isZero() const { return seconds == 0 && microseconds == 0; }
  bool operator==(const LockTime&) const = default;
};

}  // namespace lyr
