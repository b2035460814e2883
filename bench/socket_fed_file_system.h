// A file system for the read benchmark's floor: the least work any client of this design does
// per read. Its "/file" arrives block by block over loopback TCP from a sender process (the
// stand-in for a chunk server): a read away from the stream asks for its one 64 KiB block, and
// once a read runs on into the next block, two blocks a time are asked for with sixteen in
// flight; one receiving thread takes each block into a ring of slots and checks its CRC-32C,
// and each read request copies its bytes out of the ring once. "/zero" reads as zeros. No
// master, no stripes, no kept-block index, no locks beyond the ring's: what sequential reads of
// a client reach on this machine when nothing but the network, the checksum and the copy costs.
// The file system runs in its own process (runSocketFedFileSystem, from a benchmark's main); it
// serves one sequential reader at a time (a read elsewhere restarts the stream there). Every
// wait has a time-out: a stuck stream fails the read with EIO instead of hanging the benchmark.
// Its stripe form (the floor of a 4+2 file's cold random reads) is described at readStripeBytes.
// Its kept form has a ring of kKeptSlots blocks, as many as a client keeps of what it fetched
// for later reads (blocks kept 2 s, at most 3,200 of them): a cold read's block then lands in
// memory that no recent read touched, as a client's does, instead of in a ring that stays in the
// caches. The ring is written once before serving, so that no page of it faults on a read.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "bench/loopback_socket.h"
#include "bench/peer_process.h"
#include "bench/reference_file_system.h"
#include "core/crc32_engine.h"

namespace lyr::bench::socket_fed {

constexpr uint64_t kBlock = 65536;
constexpr uint64_t kSlots = 32;         // the ring: 2 MiB
constexpr uint64_t kKeptSlots = 3200;   // the kept form's ring: 200 MiB
constexpr uint64_t kInFlight = 16;      // blocks asked for and not yet received
constexpr uint64_t kRequestBlocks = 2;  // blocks per request once the stream runs
constexpr auto kWaitLimit = std::chrono::seconds(5);

struct Request {
  uint64_t stream, firstBlock, count;
};
struct BlockHead {
  uint64_t stream, block;
  uint32_t crc, padding;
};

inline uint32_t crc32c(const uint8_t* data) {
  return Crc32Engine::crc(data, kBlock, Crc32Engine::kCrc32cCode);
}

// The sender: answers each request with its blocks (one fixed random block and its CRC, under
// each block's head) until the connection ends.
inline void runSender(int fd) {
  std::vector<uint8_t> message(sizeof(BlockHead) + kBlock);  // a head, then the block
  uint8_t* const data = message.data() + sizeof(BlockHead);
  std::mt19937 random(7);
  std::generate(data, data + kBlock, [&] { return static_cast<uint8_t>(random()); });
  const uint32_t crc = crc32c(data);
  Request request;
  for (;;) {
    receiveAll(fd, reinterpret_cast<uint8_t*>(&request), sizeof request);
    for (uint64_t i = 0; i < request.count; ++i) {
      const BlockHead head{request.stream, request.firstBlock + i, crc, 0};
      std::memcpy(message.data(), &head, sizeof head);
      sendAll(fd, message.data(), message.size());
    }
  }
}

// The client side: the ring, its receiving thread and the read callback's state.
struct State {
  uint64_t size = 0;
  int fd = -1;
  uint64_t slots = kSlots;
  std::vector<uint8_t> ring;
  std::mutex mutex;
  std::condition_variable received;
  bool started = false;
  uint64_t stream = 0;  // raised by each restart; blocks of older streams are dropped
  uint64_t head = 0;    // blocks [head, tail) are in the ring
  uint64_t tail = 0;
  uint64_t requested = 0;  // blocks asked for: [head, requested)
  bool failed = false;     // a bad CRC, a short receive or a closed connection
  bool readAhead = false;  // a read ran on into the next block: the stream asks ahead
};

inline State& state() {
  static State s;
  return s;
}

// Caller holds the mutex. Asks for more blocks while fewer than kInFlight are on their way
// and the ring has room for them.
inline void requestMore(State& s, uint64_t count) {
  if (!s.readAhead) return;
  const uint64_t blocks = (s.size + kBlock - 1) / kBlock;
  while (s.requested < blocks && s.requested - s.tail < kInFlight &&
         s.requested + count <= s.head + s.slots) {
    const Request request{s.stream, s.requested, std::min(count, blocks - s.requested)};
    s.requested += request.count;
    try {
      sendAll(s.fd, reinterpret_cast<const uint8_t*>(&request), sizeof request);
    } catch (const std::exception&) {
      s.failed = true;
    }
  }
}

inline void receiveLoop() {
  State& s = state();
  std::vector<uint8_t> discard(kBlock);
  try {
    for (;;) {
      BlockHead head;
      receiveAll(s.fd, reinterpret_cast<uint8_t*>(&head), sizeof head);
      uint8_t* slot = discard.data();
      {
        std::lock_guard lock(s.mutex);
        // The slot of a block asked for is free: requests never pass the ring's room.
        if (head.stream == s.stream && head.block == s.tail) {
          slot = &s.ring[head.block % s.slots * kBlock];
        }
      }
      receiveAll(s.fd, slot, kBlock);
      if (slot == discard.data()) continue;
      const bool intact = crc32c(slot) == head.crc;
      std::lock_guard lock(s.mutex);
      if (head.stream != s.stream) continue;
      if (!intact) s.failed = true;
      s.tail = head.block + 1;
      requestMore(s, kRequestBlocks);
      s.received.notify_all();
    }
  } catch (const std::exception&) {
    // The connection is gone: every later read fails.
  }
  std::lock_guard lock(s.mutex);
  s.failed = true;
  s.received.notify_all();
}

// The bytes of "/file" for a read.
inline int readFileBytes(char* buffer, uint64_t size, uint64_t at) {
  State& s = state();
  for (uint64_t done = 0; done < size;) {
    const uint64_t block = (at + done) / kBlock, inBlock = (at + done) % kBlock;
    const uint64_t piece = std::min<uint64_t>(kBlock - inBlock, size - done);
    {
      std::unique_lock lock(s.mutex);
      if (s.started && !s.readAhead && block == s.head && block == s.requested) {
        // The last read ended with the block before this one: a sequential reader.
        s.readAhead = true;
        requestMore(s, kInFlight);
      }
      if (!s.started || block < s.head || block >= s.requested + (s.readAhead ? s.slots : 0)) {
        // Not where the stream is: start a new one with this block alone.
        s.started = true;
        s.readAhead = false;
        ++s.stream;
        s.head = s.tail = block;
        s.requested = block + 1;
        s.failed = false;
        const Request request{s.stream, block, 1};
        try {
          sendAll(s.fd, reinterpret_cast<const uint8_t*>(&request), sizeof request);
        } catch (const std::exception&) {
          s.failed = true;
        }
      }
      if (!s.received.wait_for(lock, kWaitLimit, [&] { return s.tail > block || s.failed; }) ||
          s.failed) {
        s.started = false;
        return -EIO;
      }
    }
    std::memcpy(buffer + done, &s.ring[block % s.slots * kBlock + inBlock], piece);
    done += piece;
    if (inBlock + piece == kBlock) {
      std::lock_guard lock(s.mutex);
      if (s.head == block) s.head = block + 1;
      if (done < size) s.readAhead = true;
      requestMore(s, kRequestBlocks);
    }
  }
  return 0;
}

// The stripe floor, for the cold random reads of a 4+2 file: each read fetches the four data
// blocks of the 256 KiB stripe it falls in, one over each of four connections, all four asked
// for at once and then received by the calling thread in connection order; each block's CRC is
// checked and the read's bytes are copied out of them. Nothing is kept: the next read fetches
// again. One read at a time holds the connections.
constexpr uint64_t kStripeBlocks = 4;

struct StripeState {
  std::mutex mutex;
  int fds[kStripeBlocks] = {-1, -1, -1, -1};
  std::vector<uint8_t> blocks = std::vector<uint8_t>(kStripeBlocks * kBlock);
  uint64_t stream = 0;  // raised by each fetch: a late block of an earlier one is a failure
};

inline StripeState& stripeState() {
  static StripeState s;
  return s;
}

// The bytes of "/file" for a read, in the stripe floor.
inline int readStripeBytes(char* buffer, uint64_t size, uint64_t at) {
  StripeState& s = stripeState();
  std::lock_guard lock(s.mutex);
  constexpr uint64_t kStripe = kStripeBlocks * kBlock;
  for (uint64_t done = 0; done < size;) {
    const uint64_t stripe = (at + done) / kStripe, inStripe = (at + done) % kStripe;
    const uint64_t piece = std::min<uint64_t>(kStripe - inStripe, size - done);
    try {
      ++s.stream;
      for (uint64_t i = 0; i < kStripeBlocks; ++i) {
        const Request request{s.stream, stripe * kStripeBlocks + i, 1};
        sendAll(s.fds[i], reinterpret_cast<const uint8_t*>(&request), sizeof request);
      }
      for (uint64_t i = 0; i < kStripeBlocks; ++i) {
        BlockHead head;
        receiveAll(s.fds[i], reinterpret_cast<uint8_t*>(&head), sizeof head);
        uint8_t* const block = &s.blocks[i * kBlock];
        receiveAll(s.fds[i], block, kBlock);
        if (head.stream != s.stream || head.block != stripe * kStripeBlocks + i ||
            crc32c(block) != head.crc) {
          return -EIO;
        }
      }
    } catch (const std::exception&) {
      return -EIO;
    }
    std::memcpy(buffer + done, &s.blocks[inStripe], piece);
    done += piece;
  }
  return 0;
}

}  // namespace lyr::bench::socket_fed

namespace lyr::bench {

// The forms of the socket-fed file system.
enum class SocketFedForm { kRing, kStripes, kKept };

// Serves the socket-fed file system on `mountpoint` until it is unmounted, with a sender child
// process on `senderCpus` (empty: this process's CPUs), in `form` (the stripe floor has four
// senders and four connections). Call while this process has one thread. The exit status for
// main.
inline int runSocketFedFileSystem(const char* mountpoint, uint64_t size,
                                  const std::vector<int>& senderCpus,
                                  SocketFedForm form = SocketFedForm::kRing) {
  using namespace socket_fed;
  const bool stripes = form == SocketFedForm::kStripes;
  const size_t senders = stripes ? kStripeBlocks : 1;
  const PeerProcess sender = startPeerProcess(senders, runSender, senderCpus);
  if (sender.pid < 0) return 1;
  State& s = state();
  s.size = size;
  if (form == SocketFedForm::kKept) {
    s.slots = std::max(kSlots, std::min(kKeptSlots, (size + kBlock - 1) / kBlock));
  }
  s.ring.assign(s.slots * kBlock, 0);
  std::vector<int> fds;
  try {
    for (size_t i = 0; i < senders; ++i) {
      fds.push_back(connectTo(NetworkAddress(INADDR_LOOPBACK, sender.ports[i])));
    }
  } catch (const std::exception&) {
    for (int fd : fds) ::close(fd);
    ::kill(sender.pid, SIGKILL);
    return 1;
  }
  int status;
  if (stripes) {
    // A receive that waits past the limit fails (EAGAIN), and with it the read.
    const timeval limit{std::chrono::seconds(kWaitLimit).count(), 0};
    for (int fd : fds) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::copy(fds.begin(), fds.end(), stripeState().fds);
    status = serveReferenceFileSystem(mountpoint, "socketfed", size, readStripeBytes);
  } else {
    s.fd = fds[0];
    std::thread(receiveLoop).detach();
    status = serveReferenceFileSystem(mountpoint, "socketfed", size, readFileBytes);
  }
  for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  ::kill(sender.pid, SIGKILL);
  return status;
}

}  // namespace lyr::bench
