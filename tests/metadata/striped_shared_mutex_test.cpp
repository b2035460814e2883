// StripedSharedMutex: readers on every stripe share it, a writer excludes them all.
#include "metadata/striped_shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace lyr {
namespace {

// Readers on more threads than stripes, reading without pause, check that two values a writer
// changes together are never seen apart; the writer gets its turns all the same.
TEST(StripedSharedMutexTest, ReadersNeverSeeAWriterHalfWay) {
  StripedSharedMutex mutex;
  uint64_t first = 0;
  uint64_t second = 0;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> torn{0};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (size_t i = 0; i < StripedSharedMutex::kStripes + 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        std::shared_lock lock(mutex);
        if (first != second) ++torn;
        ++reads;
      }
    });
  }
  for (uint64_t i = 1; i <= 500; ++i) {
    std::unique_lock lock(mutex);
    first = i;
    std::this_thread::yield();
    second = i;
  }
  while (reads < 1000) std::this_thread::yield();
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(second, 500u);
}

TEST(StripedSharedMutexTest, AWriterWaitsForAReaderOnAnyStripe) {
  StripedSharedMutex mutex;
  std::atomic<bool> reading{false};
  std::atomic<bool> release{false};
  std::thread reader([&] {
    std::shared_lock lock(mutex);
    reading = true;
    while (!release) std::this_thread::yield();
  });
  while (!reading) std::this_thread::yield();
  std::unique_lock lock(mutex, std::try_to_lock);
  EXPECT_FALSE(lock.owns_lock());
  release = true;
  reader.join();
  lock.lock();
  EXPECT_TRUE(lock.owns_lock());
}

}  // namespace
}  // namespace lyr
