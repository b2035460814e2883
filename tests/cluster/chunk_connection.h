// One client connection of a test-cluster chunk server. The reader thread receives requests
// (whole blocks straight into their buffers) and queues them, or serves a read itself when
// nothing else is queued or being served; the serving thread takes them in order, checks and
// stores blocks and queues the answers; the writer thread sends the answers
// in order, applying delays, stalls and the server's bandwidth. Both queues are bounded, so a
// client that stops reading stops only this connection. A write with a chain opens a connection
// to the next server, passes the data on and acknowledges a block once both copies are stored.
// Every block lands only while its part is still at the version the write was opened with: a
// write left over from an earlier lock (the master raised the version since) is refused with
// "Wrong chunk version" and stores nothing.
// Once the client has ended its sending and every request is answered, the server closes the
// connection, as a real one does. Owned by its ChunkServer; close() may come from any thread;
// the destructor joins.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "protocol/packet.h"
#include "tests/cluster/chunk_server.h"

namespace lyr::test {

class ChunkConnection {
 public:
  ChunkConnection(ChunkServer& server, int fd, uint64_t id);
  ~ChunkConnection();
  ChunkConnection(const ChunkConnection&) = delete;
  ChunkConnection& operator=(const ChunkConnection&) = delete;

  void start();
  // Shuts the socket down and wakes both threads.
  void close();
  bool finished() const { return readerDone_ && writerDone_; }

 public:
  struct Output {
    std::vector<uint8_t> head;
    std::shared_ptr<const StoredBlock> block;  // sent after `head` when set
    std::chrono::steady_clock::time_point notBefore{};
    std::chrono::microseconds delay{0};
    uint64_t stallRule = 0;   // wait while this fault rule exists
    bool closeAfter = false;  // close the connection once sent
    bool end = false;         // nothing follows: the writer stops
  };

 private:

  struct Downstream {
    int fd = -1;
    std::thread reader;
  };

  // A received request: a whole block write comes as its head and the block.
  struct Request {
    std::vector<uint8_t> packet;
    std::shared_ptr<StoredBlock> block;
    std::chrono::steady_clock::time_point received{};
  };

  void readLoop();
  void serveLoop();
  void writeLoop();
  // Serves a read on the reader thread when no request is queued or being served, sparing
  // the hand-off to the serving thread, as a real server answers a lone read; false (nothing
  // done) otherwise.
  bool serveHere(const Request& request);
  // Queues `request` for the serving thread, waiting while the queue is full; false once the
  // connection closes.
  bool submit(Request request);
  // No wait, stall or close before it: it may share a send with the output before it.
  static bool plain(const Output& output);
  bool receiveExact(uint8_t* buffer, size_t size);
  bool receiveHeadAndBlock(uint8_t* headRest, uint8_t* block);
  template <class Outputs>
  static bool sendOutputs(int fd, const Outputs& outputs);
  void dispatch(const std::vector<uint8_t>& packet);
  void serveRead(const std::vector<uint8_t>& packet);
  void writeInit(const std::vector<uint8_t>& packet);
  void writeData(const std::vector<uint8_t>& packet);
  void writeEnd(const std::vector<uint8_t>& packet);
  // A whole block, received straight into its own buffer.
  void writeWholeBlock(const std::vector<uint8_t>& head, std::shared_ptr<StoredBlock> block);
  LyrStatus checkWrite(const cs::WriteDataHead& head, std::span<const uint8_t> data);
  LyrStatus storeBlock(const cs::WriteDataHead& head, std::span<const uint8_t> data);
  void recordWrite(const cs::WriteDataHead& head);
  void forward(const uint8_t* head, size_t headSize, const uint8_t* data, size_t dataSize);

  // Bytes `output` puts on the wire.
  static uint64_t sizeOf(const Output& output);
  // Sends `outputs` at once from this thread, under `lock` on queueMutex_ (released here), when
  // nothing is queued, all are plain and they carry one block at most; `open` then tells whether
  // the connection is still open. False (nothing done, lock held) otherwise.
  template <class Outputs>
  bool sendNow(std::unique_lock<std::mutex>& lock, const Outputs& outputs, bool& open);
  // Queues `output`, waiting while the queue is full; false once the connection closes.
  bool enqueue(Output output);
  // Queues `outputs` in order with one wake-up of the writer (more only while waiting for room),
  // or sends them at once (sendNow) when it may; false once the connection closes.
  bool enqueueAll(std::vector<Output>& outputs);
  Output packetOutput(const NetworkPacket& packet);
  ChunkRequestRecord record(uint32_t type, uint64_t chunkId, uint32_t chunkVersion, ChunkPart part) const;
  // Sends the acknowledgement of `writeId` through the write faults. The serving thread may
  // `defer` a plain acknowledgement while more requests wait: flushDeferredAcks() sends the
  // deferred ones together, before anything else goes out and before that thread waits.
  void acknowledge(uint32_t writeId, std::optional<uint32_t> block, LyrStatus status,
                   bool defer = false);
  void flushHeldAck();  // caller holds ackMutex_
  void flushDeferredAcks();
  void flushDeferredAcksLocked();  // caller holds ackMutex_

  bool openDownstream(const cs::WriteInitRequest& request);
  void closeDownstream();
  void downstreamLoop(int fd);
  bool sleepUnlessClosed(std::chrono::steady_clock::time_point until);

  ChunkServer& server_;
  const int fd_;
  const uint64_t id_;
  std::chrono::steady_clock::time_point received_{};  // arrival of the request being served

  std::thread readerThread_;
  std::thread serverThread_;
  std::thread writerThread_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> readerDone_{false};  // the reader and the serving thread are done
  std::atomic<bool> writerDone_{false};

  std::mutex requestMutex_;  // guards requests_, requestBytes_ and receiving_; a leaf lock
  std::condition_variable requestsChanged_;
  std::deque<Request> requests_;
  uint64_t requestBytes_ = 0;
  bool receiving_ = true;  // the reader still runs
  // A request is being served, by the serving thread or (a lone read) by the reader: the one
  // that sets it owns received_, the write state and the deferred acknowledgements until it
  // clears it.
  bool serving_ = false;

  std::mutex queueMutex_;  // guards queue_ and queuedBytes_; taken before sendMutex_
  std::mutex sendMutex_;   // held while an output goes out on the socket; never before queueMutex_
  std::condition_variable queueChanged_;
  // A leaf lock, so that the writer may sleep until the connection closes while it holds
  // sendMutex_; closeChanged_ is notified when closing_ is set.
  std::mutex closeMutex_;
  std::condition_variable closeChanged_;
  std::deque<Output> queue_;
  uint64_t queuedBytes_ = 0;

  // The open write, touched by the serving thread only.
  bool writeOpen_ = false;
  cs::WriteInitRequest write_;
  Downstream downstream_;
  bool downstreamFailed_ = false;
  std::atomic<LyrStatus> writeStatus_{LyrStatus::kOk};  // of writeInit; also set by the downstream reader

  std::mutex ackMutex_;  // guards pendingAcks_ and heldAck_; taken before queueMutex_
  std::map<uint32_t, std::pair<std::optional<uint32_t>, LyrStatus>> pendingAcks_;  // on downstream
  std::optional<Output> heldAck_;
  std::vector<Output> deferredAcks_;  // guarded by ackMutex_; filled by the serving thread only
};

}  // namespace lyr::test
