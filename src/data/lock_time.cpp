/*
 * Reads the real-time clock, so a later call can return an earlier time.
 */
#include "data/lock_time.h"

#include <sys/time.h>

namespace lyr {

LockTime LockTime::now() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return LockTime{static_cast<uint64_t>(now.tv_sec), static_cast<uint32_t>(now.tv_usec)};
}

}  // namespace lyr
