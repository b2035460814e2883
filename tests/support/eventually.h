// eventually(): waits, in real time, for something another thread or process brings about.
// Prefer waiting on a condition the code under test signals, or on a fake clock; poll only what
// offers no such signal (a log line of another process, a file that appears, a counter).
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace lyr::test {

// Polls `condition` until it holds (true) or `timeout` has passed with it still false (false).
// Looks every millisecond at first and less often the longer it waits.
template <typename Predicate>
bool eventually(Predicate&& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::chrono::microseconds pause{1000};
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) {
      return condition();
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace lyr::test
