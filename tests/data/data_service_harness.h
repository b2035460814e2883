// DataServiceHarness: a DataService for tests, over the write path's test cluster (master, chunk
// servers, a MasterClient with a session and the client's default configuration), with its
// own replay log, readers built as TestReaders over the bytes the chunk servers hold, and,
// when asked, a fake clock that moves by itself wherever the service sleeps. It also reads the
// requests the master received and the live-object counts. One test thread drives it; the
// service goes before the session and the cluster.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data/data_service.h"
#include "data/replay_log.h"
#include "tests/data/test_reader.h"
#include "tests/support/fake_clock.h"
#include "tests/write/write_test_cluster.h"

namespace lyr::test {

// The big-endian u32 at `offset` of a packet's bytes.
inline uint32_t bigEndianU32At(const std::vector<uint8_t>& bytes, size_t offset) {
  return uint32_t{bytes.at(offset)} << 24 | uint32_t{bytes.at(offset + 1)} << 16 |
         uint32_t{bytes.at(offset + 2)} << 8 | bytes.at(offset + 3);
}

class DataServiceHarness {
 public:
  struct Options {
    WriteTestCluster::Options cluster{};
    size_t maxInodeRecords = DataServiceSeams::kMaxInodeRecords;
    // The service's deadlines, pauses and maintenance passes run on a fake clock that jumps
    // over every sleep; a maintenance pass then comes when the test moves the clock past it.
    bool fakeClock = false;
    // The client's own readers (chunk servers, prefetched readers) instead of TestReaders.
    bool clientReaders = false;
    // Called with the path on the opening thread before each TestReader is built.
    std::function<void(const std::string& path)> beforeReader{};
    // Called on the opening thread before each descriptor's write handle is made; what it throws
    // fails that step.
    DataServiceSeams::WriteHandleHook beforeWriteHandle{};
  };

  DataServiceHarness() : DataServiceHarness(Options{}) {}
  explicit DataServiceHarness(Options options);
  ~DataServiceHarness();
  DataServiceHarness(const DataServiceHarness&) = delete;
  DataServiceHarness& operator=(const DataServiceHarness&) = delete;

  WriteTestCluster& cluster() { return cluster_; }
  TestCluster& testCluster() { return cluster_.cluster(); }
  MasterClient& master() { return cluster_.master(); }
  DataService& service() { return *service_; }
  ReplayLog& replayLog() { return replayLog_; }
  FakeClock& clock() { return clock_; }

  // A new regular file "/<name>" of one copy per chunk.
  uint32_t newFile(const std::string& name);
  // Opens "/<name>" (created first when missing) and returns the descriptor.
  uint64_t open(const std::string& name, uint8_t mode = 0x03, uint32_t accessMask = 0,
                uint32_t shareMode = 7);
  uint32_t inodeOf(const std::string& name);

  // The readers built so far, in order of their opens.
  std::shared_ptr<TestReader> reader(size_t index);
  size_t readerCount();

  // The requests of `type` the master received.
  std::vector<LoggedPacket> requests(uint32_t type);
  // Waits until the master received `count` requests of `type`.
  bool awaitRequests(uint32_t type, size_t count);

  // The live-object count "objects.<type>".
  static uint64_t liveObjects(const std::string& type);

 private:
  WriteTestCluster cluster_;
  FakeClock clock_;
  ReplayLog replayLog_;
  std::mutex readersMutex_;  // guards readers_; readers are built on the service's threads
  std::vector<std::shared_ptr<TestReader>> readers_;
  std::unique_ptr<DataService> service_;
};

}  // namespace lyr::test
