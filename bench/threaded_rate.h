// Operations per second of a loop run on several threads at once, for the benchmarks: each
// thread runs `loop(thread index, stop)` until `stop` turns true after `duration` and returns
// how many operations it completed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace lyr::bench {

inline double threadedRate(int threads, std::chrono::milliseconds duration,
                           const std::function<uint64_t(int, const std::atomic<bool>&)>& loop) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> workers;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] { total += loop(i, stop); });
  }
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& worker : workers) worker.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(total.load()) / seconds;
}

}  // namespace lyr::bench
