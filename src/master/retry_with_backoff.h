// Retrying an attempt with randomised, exponentially growing pauses until a deadline, and the
// per-thread random generator behind the pauses. randomEngine() is per thread and needs no
// lock; retryWithBackoff sleeps in the calling thread, on the clock of its deadline, and holds no
// lock of its own.
// retryWithBackoff throws AllRetriesFailedException when it gives up and lets every exception
// of the attempt other than RetryWithBackoffException pass unchanged; randomEngine() throws
// OsException when the random device cannot be read.
#pragma once

#include <cstdint>
#include <thread>
#include <type_traits>

#include "core/deadline.h"
#include "core/exception.h"

namespace lyr {

// Thrown by an attempt to ask for another try.
LYR_DEFINE_EXCEPTION(RetryWithBackoffException, Exception);
// Thrown when the deadline has passed; text and status are those of the last attempt's request.
class AllRetriesFailedException : public Exception {
 public:
  using Exception::Exception;
  // Takes over the text and the status of the last attempt's request, unchanged.
  explicit AllRetriesFailedException(const RetryWithBackoffException& last) : Exception(last) {}
};

// Minimal-standard multiplicative congruential generator (multiplier 16807, modulus 2^31 - 1).
// Yields numbers in 1 .. 2147483646; the state is never 0.
class RandomEngine {
 public:
  using result_type = uint32_t;
  static constexpr uint64_t kModulus = 2147483647;
  static constexpr uint64_t kMultiplier = 16807;

  static constexpr result_type min() { return 1; }
  static constexpr result_type max() { return kModulus - 1; }

  // A device value v seeds with v mod (2^31 - 1), and 1 when that is 0.
  void seed(uint32_t deviceValue);
  result_type operator()();
  uint64_t state() const { return state_; }

 private:
  uint64_t state_ = 1;
};

// The calling thread's generator, seeded from /dev/urandom on the thread's first call (a failed
// read leaves it unseeded, so the next call tries again).
RandomEngine& randomEngine();

// A uniformly distributed integer in [low, high], drawn from `engine` by rejection.
uint32_t uniformDraw(RandomEngine& engine, uint32_t low, uint32_t high);

// The pause that follows `pause` (us) for the factor draw d in [800, 1200].
int64_t nextBackoffPause(int64_t pause, uint32_t draw);

namespace backoff_detail {
// Sleeps min(pause, time left) and returns the next pause.
int64_t pauseAndGrow(const Deadline& deadline, int64_t pauseUs);
}  // namespace backoff_detail

// Runs `attempt` until it returns, pausing firstPauseUs (then 1.8 to 2.2 times the previous
// pause, never beyond the deadline) after each RetryWithBackoffException. An attempt that began
// after the deadline and asks for another try ends the loop with AllRetriesFailedException.
template <typename Attempt>
auto retryWithBackoff(const Deadline& deadline, int64_t firstPauseUs, Attempt&& attempt)
    -> std::invoke_result_t<Attempt&> {
  int64_t pauseUs = firstPauseUs;
  for (;;) {
    const bool deadlinePassed = deadline.expired();
    try {
      return attempt();
    } catch (const RetryWithBackoffException& e) {
      if (deadlinePassed) {
        throw AllRetriesFailedException(e);
      }
    }
    pauseUs = backoff_detail::pauseAndGrow(deadline, pauseUs);
  }
}

}  // namespace lyr
