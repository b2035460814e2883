/*
 * Exercises a callback holder from several threads: use() runs the callback under the holder's
 * control and tells whether it ran, and retire() ends that for good. Promises and atomics fix the
 * order of events, so that a call is known to be running when another thread retires the
 * registration.
 */
#include "master/callback_registration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lyr {
namespace {

using Registration = CallbackRegistration<std::function<void()>>;

TEST(CallbackRegistrationTest, RetireWaitsForARunningCallAndNoCallStartsAfterIt) {
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<int> calls{0};
  Registration registration([&] {
    // Only the first call blocks; a second one would be counted without setting the promise twice,
    // which throws.
    if (++calls == 1) {
      entered.set_value();
      release.get_future().wait();
    }
  });
  std::thread runner([&] { registration.use([](auto& call) { call(); }); });
  // Retiring before the call has begun would leave nothing to wait for.
  entered.get_future().wait();

  std::atomic<bool> retired{false};
  std::thread retirer([&] {
    registration.retire();
    retired = true;
  });
  // The retirer must still be waiting for the call on the runner's thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The flag is set only after retire() returns, so false means it is still blocked.
  EXPECT_FALSE(retired.load());
  release.set_value();
  retirer.join();
  runner.join();
  EXPECT_TRUE(retired.load());

  EXPECT_FALSE(registration.use([](auto& call) { call(); }));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(registration.retired());
}

TEST(CallbackRegistrationTest, ACallMayRetireItsOwnRegistration) {
  // The callback reaches its registration through this pointer, which is filled in before the
  // first use().
  Registration* self = nullptr;
  int calls = 0;
  Registration registration([&] {
    ++calls;
    self->retire();  // waiting for itself would never end
  });
  self = &registration;
  // The call that retires still counts as made, so this is true and the next is false.
  EXPECT_TRUE(registration.use([](auto& call) { call(); }));
  EXPECT_FALSE(registration.use([](auto& call) { call(); }));
  EXPECT_EQ(calls, 1);
}

TEST(CallbackRegistrationTest, CallsOfOneRegistrationNeverOverlapAndExceptionsPassThrough) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  Registration registration([&] {
    if (++inside > 1) {
      ++overlaps;
    }
    // Gives the other threads a chance to enter while this call is inside.
    std::this_thread::yield();
    --inside;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        registration.use([](auto& call) { call(); });
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(overlaps.load(), 0);

  Registration failing([] { throw std::runtime_error("handler failed"); });
  EXPECT_THROW(failing.use([](auto& call) { call(); }), std::runtime_error);
  EXPECT_TRUE(failing.use([](auto&) {}));  // a failed call leaves the registration usable
}

}  // namespace
}  // namespace lyr
