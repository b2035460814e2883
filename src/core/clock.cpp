#include "core/clock.h"

#include <cerrno>
#include <ctime>

namespace lyr {

void RealClock::sleepUntil(int64_t timePointNs) {
  const int64_t now = steadyNowNs();
  if (now >= timePointNs) {
    return;
  }
  const int64_t ns = timePointNs - now;
  timespec request{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  timespec left{};
  while (::nanosleep(&request, &left) != 0 && errno == EINTR) {
    request = left;
  }
}

Clock& defaultClock() {
  // Never destroyed: threads that outlive static destruction may still read it.
  static RealClock* const clock = new RealClock();
  return *clock;
}

}  // namespace lyr
