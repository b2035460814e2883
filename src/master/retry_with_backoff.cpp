/*
 * Supplies the pauses of the retry loop: pauseAndGrow sleeps, draws a factor from the calling
 * thread's own generator and returns the longer pause. That generator is seeded on first use, so
 * threads share no random state.
 */
#include "master/retry_with_backoff.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/os_exception.h"

namespace lyr {

void RandomEngine::seed(uint32_t deviceValue) {
  state_ = deviceValue % kModulus;
  // Zero would stay zero under multiplication; a device value of 2147483647 gets here.
  if (state_ == 0) {
    state_ = 1;
  }
}

RandomEngine::result_type RandomEngine::operator()() {
  state_ = (state_ * kMultiplier) % kModulus;
  return static_cast<result_type>(state_);
}

namespace {

struct ThreadRandomEngine {
  RandomEngine engine;
  bool seeded = false;
};

uint32_t readRandomDevice() {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw OsException("cannot open /dev/urandom", errno);
  }
  uint32_t value = 0;
  ssize_t got;
  do {
    got = ::read(fd, &value, sizeof(value));
  } while (got < 0 && errno == EINTR);
  // Saved at once because close may overwrite errno.
  int readErrno = errno;
  ::close(fd);
  if (got != static_cast<ssize_t>(sizeof(value))) {
    // A short read sets no errno, hence EIO.
    throw OsException("cannot read /dev/urandom", got < 0 ? readErrno : EIO);
  }
  return value;
}

}  // namespace

RandomEngine& randomEngine() {
  thread_local ThreadRandomEngine local;
  if (!local.seeded) {
    local.engine.seed(readRandomDevice());
    local.seeded = true;
  }
  return local.engine;
}

uint32_t uniformDraw(RandomEngine& engine, uint32_t low, uint32_t high) {
  const uint64_t range = uint64_t{high} - low + 1;
  // The range must not exceed 2147483645, or scaling is 0 and no draw is accepted. For 800 to 1200
  // the range is 401, scaling 5355320 and limit 2147483320; redrawing values from the limit up
  // keeps all results equally likely.
  const uint64_t scaling = (RandomEngine::kModulus - 2) / range;
  const uint64_t limit = range * scaling;
  uint64_t r;
  do {
    r = engine() - 1;
  } while (r >= limit);
  return low + static_cast<uint32_t>(r / scaling);
}

int64_t nextBackoffPause(int64_t pause, uint32_t draw) {
  const int64_t product = static_cast<int64_t>(draw) * pause;
  // A pause of 5000 us with draw 800 gives 9000; fractions are dropped.
  return pause + static_cast<int64_t>(static_cast<double>(product) / 1000.0);
}

namespace backoff_detail {

int64_t pauseAndGrow(const Deadline& deadline, int64_t pauseUs) {
  // Only the sleep is cut to the time left; the next pause grows from the full pauseUs.
  const int64_t pauseNs = std::min(pauseUs * 1000, deadline.remainingNs());
  deadline.clock().sleepFor(std::chrono::nanoseconds(pauseNs));
  return nextBackoffPause(pauseUs, uniformDraw(randomEngine(), 800, 1200));
}

}  // namespace backoff_detail

}  // namespace lyr
