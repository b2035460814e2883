// A file system for the write benchmark's floors: the least work any client of this design does
// per sequential write of a 4+2 erasure-coded file, or of a plain one. Each write request is
// copied once into 64 KiB blocks, with at most 4 MiB per file held between the copy and the
// acknowledgement. For 4+2, one worker thread cuts the blocks into stripes of four, computes
// their CRC-32C and two parity blocks and hands each block to the sending thread of its part (two
// threads, three parts each, fifteen stripes in flight); a plain block is checksummed by the
// writer and queued for the one thread that owns the connection, sends and takes
// acknowledgements (sixty blocks in flight). Each part has its own loopback TCP
// connection to a sink process (the stand-in for the chunk servers), which checks every block's
// CRC and acknowledges it, and a thread that takes those acknowledgements. Both files answer
// extended-attribute queries, as the client does, so the kernel asks for "security.capability"
// before each write to them, as it does before each write to a client's file. fsync
// returns once every block written before it is acknowledged. The copy, checksum and coding are
// the client's own (DataCacheBlock, Crc32Engine, ErasureCoder); there is no master, no chunk, no
// kept-block index and no retry. "/zero" takes writes and drops them. The file system runs in
// its own process (runSocketSinkFileSystem, from a benchmark's main) and serves one writer at a
// time. Every wait has a time-out: a stuck stream fails the call with EIO instead of hanging the
// benchmark.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/loopback_socket.h"
#include "bench/peer_process.h"
#include "bench/reference_file_system.h"
#include "core/block_buffer.h"
#include "core/block_buffer_pool.h"
#include "core/crc32_engine.h"
#include "core/data_cache_block.h"
#include "protocol/chunk_part.h"
#include "read/erasure_coder.h"

namespace lyr::bench::socket_sink {

constexpr uint32_t kBlock = 65536;
constexpr uint32_t kMaxParts = 6;
constexpr uint32_t kMaxSenders = 2;     // part i goes through sender i % senders
constexpr uint32_t kPlainWindow = 60;   // plain blocks in flight: the data of fifteen stripes
constexpr uint32_t kAllowance = 64;     // data blocks held per file: 4 MiB
constexpr uint64_t kRejected = ~uint64_t{0};
constexpr auto kWaitLimit = std::chrono::seconds(5);

struct BlockHead {
  uint64_t id;
  uint32_t crc, padding;
};

// The sink: acknowledges each block with its id once its CRC matches, with kRejected otherwise,
// until the connection ends. It takes whatever has arrived at each wake-up and answers every
// whole block in it with one send, as a server that keeps up with its clients does.
inline void runSink(int fd) {
  constexpr size_t kRecord = sizeof(BlockHead) + kBlock;
  std::vector<uint8_t> buffer(16 * kRecord);
  std::vector<uint64_t> answers;
  size_t held = 0;
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data() + held, buffer.size() - held, 0);
    if (got == 0) return;
    if (got < 0) throwSystemError("recv");
    held += static_cast<size_t>(got);
    size_t used = 0;
    answers.clear();
    for (; held - used >= kRecord; used += kRecord) {
      BlockHead head;
      std::memcpy(&head, buffer.data() + used, sizeof head);
      const uint8_t* block = buffer.data() + used + sizeof head;
      const bool intact = Crc32Engine::crc(block, kBlock, Crc32Engine::kCrc32cCode) == head.crc;
      answers.push_back(intact ? head.id : kRejected);
    }
    if (!answers.empty()) {
      sendAll(fd, reinterpret_cast<const uint8_t*>(answers.data()),
              answers.size() * sizeof answers[0]);
      std::memmove(buffer.data(), buffer.data() + used, held - used);
      held -= used;
    }
  }
}

struct Stripe {
  explicit Stripe(uint32_t parts) : unacknowledged(parts) {}
  std::shared_ptr<DataCacheBlock> blocks[kMaxParts];  // the data parts, then the parity parts
  std::atomic<uint32_t> unacknowledged;
};

struct Send {
  uint32_t part;
  Stripe* stripe;
  uint32_t crc;
};

// One sending thread: the blocks the worker queued for its parts, in order.
struct Sender {
  std::mutex mutex;
  std::condition_variable queued;
  std::deque<Send> queue;
};

// What one part's connection awaits acknowledgements for, in the order sent.
struct Awaiting {
  std::mutex mutex;
  std::deque<Stripe*> stripes;
};

// The parts of a stripe, 4+2 or one plain block, and the stripes in flight: 4 MiB of data.
struct Layout {
  uint32_t data = 4, parity = 2, window = 15;
  uint32_t parts() const { return data + parity; }
  uint32_t senders() const { return std::min(kMaxSenders, parts()); }
};

struct State {
  Layout layout;  // set before the threads start
  BlockBufferPool pool;
  std::vector<int> fds;  // by part
  Sender senders[kMaxSenders];
  Awaiting awaiting[kMaxParts];
  std::mutex mutex;                  // guards what follows
  std::condition_variable room;      // writers and fsync: fewer blocks held
  std::condition_variable work;      // the worker: blocks buffered or a stripe done
  std::deque<std::shared_ptr<DataCacheBlock>> buffered;
  uint32_t held = 0;                 // data blocks copied and not yet acknowledged
  uint32_t stripesInFlight = 0;
  bool flushing = false;             // fsync waits: a short last stripe goes out padded
  bool failed = false;               // a rejected block or a lost connection
};

inline State& state() {
  static State s;
  return s;
}

inline void fail(State& s) {
  std::lock_guard lock(s.mutex);
  s.failed = true;
  s.room.notify_all();
  s.work.notify_all();
}

inline void acknowledged(State& s, Stripe* stripe) {
  if (--stripe->unacknowledged != 0) return;
  delete stripe;  // its buffers go back to the pool before the writers and the worker wake
  std::lock_guard lock(s.mutex);
  s.held -= s.layout.data;
  --s.stripesInFlight;
  s.room.notify_all();
  if (s.layout.parts() > 1) s.work.notify_all();  // plain blocks never pass the worker
}

inline void sendBlock(int fd, const BlockHead& head, const uint8_t* data) {
  iovec parts[2] = {{const_cast<BlockHead*>(&head), sizeof head},
                    {const_cast<uint8_t*>(data), kBlock}};
  sendAll(fd, parts, 2);
}

// Sends what the worker queues for its parts, one block after another.
inline void senderLoop(Sender& sender) {
  State& s = state();
  try {
    for (;;) {
      Send send;
      {
        std::unique_lock lock(sender.mutex);
        sender.queued.wait(lock, [&] { return !sender.queue.empty(); });
        send = sender.queue.front();
        sender.queue.pop_front();
      }
      {
        std::lock_guard lock(s.awaiting[send.part].mutex);
        s.awaiting[send.part].stripes.push_back(send.stripe);
      }
      const BlockHead head{send.part, send.crc, 0};
      sendBlock(s.fds[send.part], head, send.stripe->blocks[send.part]->buffer.data());
    }
  } catch (const std::exception&) {
    fail(s);
  }
}

// Takes the acknowledgements of one part's connection.
inline void acknowledgementLoop(uint32_t part) {
  State& s = state();
  try {
    for (;;) {
      uint64_t answer;
      receiveAll(s.fds[part], reinterpret_cast<uint8_t*>(&answer), sizeof answer);
      Stripe* stripe = nullptr;
      {
        std::lock_guard lock(s.awaiting[part].mutex);
        if (!s.awaiting[part].stripes.empty()) {
          stripe = s.awaiting[part].stripes.front();
          s.awaiting[part].stripes.pop_front();
        }
      }
      if (stripe == nullptr || answer == kRejected) throw std::runtime_error("block rejected");
      acknowledged(s, stripe);
    }
  } catch (const std::exception&) {
    fail(s);
  }
}

// A plain file's one connection, owned by one thread as the client's connection worker owns its
// connections: it waits in poll() on the socket and on a wake-up descriptor, sends what the
// writers queued while the window has room and takes every acknowledgement that has arrived.
// Writers signal the descriptor only while the thread waits in poll().
struct PlainConnection {
  std::mutex mutex;  // guards what follows
  std::deque<Send> queue;
  bool polling = false;  // the thread waits in poll()
  int wakeFd = -1;       // an eventfd, made before the thread starts
};

inline PlainConnection& plainConnection() {
  static PlainConnection c;
  return c;
}

inline void wakePlainConnection(PlainConnection& c) {
  const uint64_t one = 1;
  if (::write(c.wakeFd, &one, sizeof one) < 0 && errno != EAGAIN) throwSystemError("eventfd");
}

inline void plainConnectionLoop() {
  State& s = state();
  PlainConnection& c = plainConnection();
  const int fd = s.fds[0];
  std::deque<Stripe*> inFlight;
  uint8_t answers[kPlainWindow * sizeof(uint64_t)];
  size_t held = 0;  // bytes of answers received and not yet taken
  try {
    for (;;) {
      // Everything queued goes out while the window has room.
      for (;;) {
        Send send{};
        {
          std::lock_guard lock(c.mutex);
          if (c.queue.empty() || inFlight.size() >= s.layout.window) break;
          send = c.queue.front();
          c.queue.pop_front();
        }
        inFlight.push_back(send.stripe);
        sendBlock(fd, BlockHead{0, send.crc, 0}, send.stripe->blocks[0]->buffer.data());
      }
      {
        std::lock_guard lock(c.mutex);
        // A writer that queued after the loop above finds polling set and signals.
        if (!c.queue.empty() && inFlight.size() < s.layout.window) continue;
        c.polling = true;
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {c.wakeFd, POLLIN, 0}};
      // With blocks in flight, a sink silent for the whole wait limit has stalled; with none,
      // the thread waits for the next writer however long it takes.
      const int ready = ::poll(
          fds, 2,
          inFlight.empty() ? -1
                           : static_cast<int>(std::chrono::milliseconds(kWaitLimit).count()));
      {
        std::lock_guard lock(c.mutex);
        c.polling = false;
      }
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) throw std::runtime_error("the connection stalled");
      if (fds[1].revents & POLLIN) {
        uint64_t count;
        if (::read(c.wakeFd, &count, sizeof count) < 0 && errno != EAGAIN) {
          throwSystemError("eventfd");
        }
      }
      if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
        const ssize_t got = ::recv(fd, answers + held, sizeof answers - held, MSG_DONTWAIT);
        if (got == 0) throw std::runtime_error("the sink closed the connection");
        if (got < 0 && errno != EAGAIN) throwSystemError("recv");
        held += static_cast<size_t>(std::max<ssize_t>(got, 0));
        size_t used = 0;
        for (; held - used >= sizeof(uint64_t); used += sizeof(uint64_t)) {
          uint64_t answer;
          std::memcpy(&answer, answers + used, sizeof answer);
          if (answer == kRejected || inFlight.empty()) throw std::runtime_error("block rejected");
          Stripe* stripe = inFlight.front();
          inFlight.pop_front();
          acknowledged(s, stripe);
        }
        std::memmove(answers, answers + used, held - used);
        held -= used;
      }
    }
  } catch (const std::exception&) {
    fail(s);
  }
}

// Cuts stripes while the window has room, as the writeback worker does: checksums and parity on
// this thread, the blocks queued for the senders before the parity is computed.
inline void workerLoop() {
  State& s = state();
  const uint32_t dataParts = s.layout.data, parityParts = s.layout.parity;
  const uint32_t parts = s.layout.parts();
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.work.wait(lock, [&] {
      return s.stripesInFlight < s.layout.window &&
             (s.buffered.size() >= dataParts || (s.flushing && !s.buffered.empty()));
    });
    auto* stripe = new Stripe(parts);
    const uint32_t count = std::min<uint32_t>(dataParts, static_cast<uint32_t>(s.buffered.size()));
    for (uint32_t i = 0; i < count; ++i) {
      stripe->blocks[i] = std::move(s.buffered.front());
      s.buffered.pop_front();
    }
    s.held += dataParts - count;  // a short stripe is padded with empty blocks
    ++s.stripesInFlight;
    lock.unlock();
    for (uint32_t part = count; part < parts; ++part) {
      stripe->blocks[part] = std::make_shared<DataCacheBlock>(0, 0, s.pool);
      if (part < dataParts) std::memset(stripe->blocks[part]->buffer.data(), 0, kBlock);
    }
    auto queue = [&](uint32_t part) {
      DataCacheBlock& block = *stripe->blocks[part];
      const uint32_t crc = Crc32Engine::crc(block.buffer.data(), kBlock, Crc32Engine::kCrc32cCode);
      Sender& sender = s.senders[part % s.layout.senders()];
      {
        std::lock_guard senderLock(sender.mutex);
        sender.queue.push_back({part, stripe, crc});
      }
      sender.queued.notify_one();
    };
    for (uint32_t part = 0; part < dataParts; ++part) queue(part);
    if (parityParts == 0) {
      lock.lock();
      continue;
    }
    ErasureCoder coder(dataParts);
    for (uint32_t part = 0; part < dataParts; ++part) {
      coder.setSource(ChunkPart::erasureData(dataParts, part), stripe->blocks[part]->buffer);
    }
    for (uint32_t p = 0; p < parityParts; ++p) {
      coder.setDestination(ChunkPart::erasureParity(dataParts, p), stripe->blocks[dataParts + p]->buffer);
    }
    coder.encode();
    for (uint32_t part = dataParts; part < parts; ++part) queue(part);
    lock.lock();
  }
}

// Writes to "/file": each 64 KiB of the request becomes a block.
inline int writeFileBytes(const char* buffer, uint64_t size, uint64_t) {
  State& s = state();
  const uint32_t limit = std::max<uint32_t>(kAllowance, static_cast<uint32_t>(2 * size / kBlock));
  for (uint64_t done = 0; done < size;) {
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(kBlock, size - done));
    {
      std::unique_lock lock(s.mutex);
      if (!s.room.wait_for(lock, kWaitLimit, [&] { return s.held < limit || s.failed; }) ||
          s.failed) {
        return -EIO;
      }
      ++s.held;
    }
    auto block = std::make_shared<DataCacheBlock>(0, 0, s.pool);
    block->write(0, piece, buffer + done);
    done += piece;
    if (s.layout.parts() == 1) {
      // A plain block needs no stripe around it: the writer checksums it and hands it to the
      // sender itself, with no hop through the worker.
      const uint32_t crc = Crc32Engine::crc(block->buffer.data(), kBlock, Crc32Engine::kCrc32cCode);
      auto* stripe = new Stripe(1);
      stripe->blocks[0] = std::move(block);
      {
        std::lock_guard lock(s.mutex);
        ++s.stripesInFlight;
      }
      PlainConnection& c = plainConnection();
      bool wake;
      {
        std::lock_guard connectionLock(c.mutex);
        c.queue.push_back({0, stripe, crc});
        wake = c.polling;
      }
      if (wake) wakePlainConnection(c);
      continue;
    }
    {
      std::lock_guard lock(s.mutex);
      s.buffered.push_back(std::move(block));
    }
    s.work.notify_one();
  }
  return 0;
}

inline int syncFile() {
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.flushing = true;
  s.work.notify_one();
  const bool done = s.room.wait_for(lock, kWaitLimit, [&] { return s.held == 0 || s.failed; });
  s.flushing = false;
  return done && !s.failed ? 0 : -EIO;
}

}  // namespace lyr::bench::socket_sink

namespace lyr::bench {

// Serves the socket-sink file system on `mountpoint` until it is unmounted, with the sink child
// process on `sinkCpus` (empty: this process's CPUs); `plain`: one copy instead of 4+2 stripes.
// Call while this process has one thread. The exit status for main.
inline int runSocketSinkFileSystem(const char* mountpoint, uint64_t size,
                                   const std::vector<int>& sinkCpus, bool plain = false) {
  using namespace socket_sink;
  State& s = state();
  if (plain) s.layout = Layout{1, 0, kPlainWindow};
  const uint32_t parts = s.layout.parts();
  const PeerProcess sink = startPeerProcess(parts, runSink, sinkCpus);
  if (sink.pid < 0) return 1;
  // Released buffers stay for reuse, as the client keeps them (residual-memory-size).
  sharedBlockBufferPool().setCapacity(2 * (kAllowance + s.layout.window * parts));
  try {
    for (uint16_t port : sink.ports) s.fds.push_back(connectTo(NetworkAddress(INADDR_LOOPBACK, port)));
  } catch (const std::exception&) {
    ::kill(sink.pid, SIGKILL);
    return 1;
  }
  if (plain) {
    plainConnection().wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (plainConnection().wakeFd < 0) {
      ::kill(sink.pid, SIGKILL);
      return 1;
    }
    std::thread(plainConnectionLoop).detach();
  } else {
    for (uint32_t i = 0; i < s.layout.senders(); ++i) {
      std::thread(senderLoop, std::ref(s.senders[i])).detach();
    }
    for (uint32_t part = 0; part < parts; ++part) std::thread(acknowledgementLoop, part).detach();
    std::thread(workerLoop).detach();
  }
  const int status = serveReferenceFileSystem(mountpoint, "socketsink", size, nullptr,
                                              {writeFileBytes, syncFile});
  for (int fd : s.fds) ::shutdown(fd, SHUT_RDWR);
  ::kill(sink.pid, SIGKILL);
  // The threads still wait on this state: leave without destroying it.
  ::_exit(status);
}

}  // namespace lyr::bench
