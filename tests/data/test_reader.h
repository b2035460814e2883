// TestReader: a FileReader over bytes the test supplies, which records what the data service
// asks of it (read-ahead hints, drops, ticks, the end of prefetching) and fails or holds its
// calls on request. Thread-safe: one mutex guards the records and faults; a held describe()
// waits on it until released.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "read/file_reader.h"

namespace lyr::test {

class TestReader : public FileReader {
 public:
  // `content` gives the file's bytes at the moment of each read.
  TestReader(const std::string& path, uint32_t inode, uint8_t mode, MasterClient& masterClient,
             std::function<std::vector<uint8_t>()> content);

  ReadResult read(uint64_t offset, uint64_t size, uint64_t prefetch, uint8_t* destination,
                  const Deadline& deadline) override;
  void stopPrefetch() override;
  void dropAll() override;
  void dropRange(uint64_t offset, uint64_t size) override;
  void tick() override;
  Status describe() override;

  // The next `count` reads (-1: every read) throw Exception(text).
  void failReads(int count, const std::string& text = "chunk servers unresponsive");
  // The next `count` range drops (-1: every one) throw TimeoutException(text), as a reader
  // whose running work does not end in time does.
  void failDrops(int count, const std::string& text = "reader busy");
  // describe() (or read()) waits until released; describing() (reading()) tells that a call
  // waits.
  void holdDescribe(bool hold);
  bool describing();
  void holdReads(bool hold);
  bool reading();

  std::vector<uint64_t> hints();
  std::vector<std::pair<uint64_t, uint64_t>> droppedRanges();
  int readCount();
  int dropAllCount();
  int stopPrefetchCount();
  int tickCount();

 private:
  std::function<std::vector<uint8_t>()> content_;
  std::mutex mutex_;  // guards the fields below
  std::condition_variable released_;
  int failures_ = 0;
  std::string failureText_;
  int dropFailures_ = 0;
  std::string dropFailureText_;
  bool holdDescribe_ = false;
  bool describing_ = false;
  bool holdReads_ = false;
  bool reading_ = false;
  std::vector<uint64_t> hints_;
  std::vector<std::pair<uint64_t, uint64_t>> droppedRanges_;
  int reads_ = 0;
  int dropAlls_ = 0;
  int stopPrefetches_ = 0;
  int ticks_ = 0;
};

}  // namespace lyr::test
