// One chunk server of the test cluster: a listener on 127.0.0.1 whose connections serve reads
// and writes of the parts that the shared ChunkStore holds under this server's index. Every
// connection has a reader thread (requests, in order) and a writer thread (answers, in order),
// so requests are pipelined and a client that stops reading holds up only its own connection.
// Server-wide faults: refusing connections, a listener that never accepts, kill and restart on
// the same port, a hung server (connections stay open, nothing is answered), a slow server
// (bandwidth and delay); counters for assertions.
// Thread-safe. The destructor closes everything and joins every thread. Throws
// std::runtime_error when the port cannot be bound.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/network_address.h"
#include "tests/cluster/chunk_faults.h"
#include "tests/cluster/chunk_server_messages.h"
#include "tests/cluster/chunk_store.h"

namespace lyr::test {

class ChunkConnection;

// One request a chunk server received, with its fields (those the type has).
struct ChunkRequestRecord {
  uint32_t type = 0;
  uint64_t connection = 0;  // the server's number for the connection, from 1
  uint64_t chunkId = 0;
  uint32_t chunkVersion = 0;
  ChunkPart part;
  uint32_t offset = 0;  // read: within the part; writeData: within the block
  uint32_t size = 0;
  uint32_t crcCode = 0;
  uint32_t writeId = 0;
  uint32_t blockNumber = 0;
  std::vector<NetworkAddress> chain;
};

struct ChunkServerCounters {
  uint64_t connections = 0;   // accepted
  uint64_t blocksSent = 0;    // readData messages sent
  uint64_t blocksWritten = 0; // writeData messages stored
  uint64_t requestsReceived = 0;  // whole messages taken in (also while hung)
  uint64_t inputEnds = 0;         // connections whose client ended its sending
  // A deque: a growing log never moves what it holds, so recording a request never stalls the
  // server's connections behind the stats mutex while megabytes of records are copied.
  std::deque<ChunkRequestRecord> requests;
  std::vector<cs::PartRequest> crcReports;
};

class ChunkServer {
 public:
  // Port 0: any free port. `blocksPerChunk`: blocks of a whole chunk (chunk size / 64 KiB).
  ChunkServer(int index, ChunkStore& store, ChunkFaults& faults, uint32_t blocksPerChunk,
              uint16_t port = 0);
  ~ChunkServer();
  ChunkServer(const ChunkServer&) = delete;
  ChunkServer& operator=(const ChunkServer&) = delete;

  int index() const { return index_; }
  NetworkAddress address() const;

  // Stops listening and closes every connection; restart() listens on the same port again.
  void kill();
  void restart();
  bool running() const;
  // Whether kill() stopped it (refusing or never-accepting servers still run).
  bool killed() const;
  // A hung server keeps its listener and connections (new ones are accepted) but stops serving
  // and answering until resume(), as a process that stopped without dying.
  void hang();
  void resume();
  // Since when the server is hung; none while it is not.
  std::optional<std::chrono::steady_clock::time_point> hungSince() const;
  // Waits while the server is hung, until `stop` is set; for the server's connections.
  void waitWhileHung(const std::atomic<bool>& stop) const;
  // While set, connects are refused (nothing listens); open connections go on.
  void setRefuseConnections(bool refuse);
  // While set, the port listens but never accepts and its queue is full, so connects time out.
  void setNeverAccept(bool neverAccept);
  // Bandwidth of everything the server sends (0: unlimited) and the delay of every answer.
  void setSlow(uint64_t bytesPerSecond, std::chrono::microseconds delay);
  void closeConnections();

  ChunkServerCounters counters() const;
  void resetCounters();
  // Waits (in real time, up to `limit`) until at least `count` CRC-error reports have arrived
  // since the last reset; false when they have not. Reports travel apart from the reads, so a
  // test waits for them rather than expecting them when its read returns.
  bool waitForCrcReports(size_t count, std::chrono::milliseconds limit) const;
  void setBlocksPerChunk(uint32_t blocks) { blocksPerChunk_ = blocks; }

  // ---- for the server's connections ----
  ChunkStore& store() { return store_; }
  ChunkFaults& faults() { return faults_; }
  uint32_t blocksPerChunk() const { return blocksPerChunk_; }
  std::chrono::microseconds answerDelay() const { return std::chrono::microseconds(delayUs_.load()); }
  // Waits until `bytes` may leave under the bandwidth limit, or until `stop` is set.
  void throttle(uint64_t bytes, const std::atomic<bool>& stop);
  void record(ChunkRequestRecord request);
  void recordCrcReport(const cs::PartRequest& report);
  // Adds `by` to one of the counters.
  void count(uint64_t ChunkServerCounters::*counter, uint64_t by = 1);

 private:
  enum class Listening { kNormal, kRefusing, kNeverAccepting, kKilled };

  void listen();               // caller holds controlMutex_
  void stopListening();        // caller holds controlMutex_
  void openNeverAccepting();   // caller holds controlMutex_
  void acceptLoop(int listenFd, int wakeFd);
  void reapFinished();         // caller holds connectionsMutex_

  const int index_;
  ChunkStore& store_;
  ChunkFaults& faults_;
  std::atomic<uint32_t> blocksPerChunk_;
  uint16_t port_ = 0;  // constant once the first listener is bound

  // Order: controlMutex_ before connectionsMutex_; statsMutex_ and throttleMutex_ are leaves.
  mutable std::mutex controlMutex_;  // guards the listener fields below
  Listening listening_ = Listening::kKilled;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::thread acceptThread_;
  std::vector<int> queueFillers_;  // connections that keep a never-accepting queue full

  std::mutex connectionsMutex_;  // guards connections_ and nextConnection_
  std::list<std::unique_ptr<ChunkConnection>> connections_;
  uint64_t nextConnection_ = 1;

  mutable std::mutex statsMutex_;  // guards counters_
  mutable std::condition_variable crcReported_;  // a CRC-error report was counted
  ChunkServerCounters counters_;

  mutable std::mutex hangMutex_;  // guards hungSince_; a leaf
  mutable std::condition_variable resumed_;
  std::optional<std::chrono::steady_clock::time_point> hungSince_;

  std::mutex throttleMutex_;  // guards nextSlot_
  std::chrono::steady_clock::time_point nextSlot_{};
  std::atomic<uint64_t> bytesPerSecond_{0};
  std::atomic<int64_t> delayUs_{0};
};

}  // namespace lyr::test
