// A file system for the read benchmark's floor: the least work any client of this design does
// per sequential read. Its "/file" arrives block by block over loopback TCP from a sender
// process (the stand-in for a chunk server), asked for two 64 KiB blocks a time with sixteen in
// flight; one receiving thread takes each block into a ring of slots and checks its CRC-32C,
// and each read request copies its bytes out of the ring once. "/zero" reads as zeros. No
// master, no stripes, no kept-block index, no locks beyond the ring's: what sequential reads of
// a client reach on this machine when nothing but the network, the checksum and the copy costs.
// The file system runs in its own process (runSocketFedFileSystem, from a benchmark's main); it
// serves one sequential reader at a time (a read elsewhere restarts the stream there). Every
// wait has a time-out: a stuck stream fails the read with EIO instead of hanging the benchmark.
#pragma once

#include <fuse.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/crc32_engine.h"

namespace lyr::bench::socket_fed {

constexpr uint64_t kBlock = 65536;
constexpr uint64_t kSlots = 32;         // the ring: 2 MiB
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

inline bool sendAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// The sender: answers each request with its blocks (one fixed random block and its CRC, under
// each block's head) until the connection ends.
inline void runSender(int fd) {
  std::vector<uint8_t> data(kBlock);
  std::mt19937 random(7);
  for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
  const uint32_t crc = crc32c(data.data());
  Request request;
  while (::recv(fd, &request, sizeof request, MSG_WAITALL) == sizeof request) {
    for (uint64_t i = 0; i < request.count; ++i) {
      BlockHead head{request.stream, request.firstBlock + i, crc, 0};
      iovec parts[2] = {{&head, sizeof head}, {data.data(), kBlock}};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = 2;
      size_t left = sizeof head + kBlock;
      while (left > 0) {
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent <= 0) return;
        left -= static_cast<size_t>(sent);
        // Move the vector past what went out (a short send happens under memory pressure).
        size_t skip = static_cast<size_t>(sent);
        while (skip > 0 && message.msg_iovlen > 0) {
          const size_t take = std::min(skip, message.msg_iov[0].iov_len);
          message.msg_iov[0].iov_base = static_cast<uint8_t*>(message.msg_iov[0].iov_base) + take;
          message.msg_iov[0].iov_len -= take;
          skip -= take;
          if (message.msg_iov[0].iov_len == 0) {
            ++message.msg_iov;
            --message.msg_iovlen;
          }
        }
      }
    }
  }
}

// The client side: the ring, its receiving thread and the read callback's state.
struct State {
  uint64_t size = 0;
  int fd = -1;
  std::vector<uint8_t> ring = std::vector<uint8_t>(kSlots * kBlock);
  std::mutex mutex;
  std::condition_variable received, freed;
  bool started = false;
  uint64_t stream = 0;  // raised by each restart; blocks of older streams are dropped
  uint64_t head = 0;    // blocks [head, tail) are in the ring
  uint64_t tail = 0;
  uint64_t requested = 0;  // blocks asked for: [head, requested)
  bool failed = false;     // a bad CRC, a short receive or a closed connection
};

inline State& state() {
  static State s;
  return s;
}

// Caller holds the mutex. Asks for more blocks while fewer than kInFlight are on their way
// and the ring has room for them.
inline void requestMore(State& s, uint64_t count) {
  const uint64_t blocks = (s.size + kBlock - 1) / kBlock;
  while (s.requested < blocks && s.requested - s.tail < kInFlight &&
         s.requested + count <= s.head + kSlots) {
    const Request request{s.stream, s.requested, std::min(count, blocks - s.requested)};
    s.requested += request.count;
    if (!sendAll(s.fd, &request, sizeof request)) s.failed = true;
  }
}

inline void receiveLoop() {
  State& s = state();
  std::vector<uint8_t> discard(kBlock);
  for (;;) {
    BlockHead head;
    if (::recv(s.fd, &head, sizeof head, MSG_WAITALL) != sizeof head) break;
    uint8_t* slot = discard.data();
    {
      std::unique_lock lock(s.mutex);
      // The slot of a block asked for is free: requests never pass the ring's room.
      if (head.stream == s.stream && head.block == s.tail)
        slot = &s.ring[head.block % kSlots * kBlock];
    }
    if (::recv(s.fd, slot, kBlock, MSG_WAITALL) != static_cast<ssize_t>(kBlock)) break;
    if (slot == discard.data()) continue;
    const bool intact = crc32c(slot) == head.crc;
    std::lock_guard lock(s.mutex);
    if (head.stream != s.stream) continue;
    if (!intact) s.failed = true;
    s.tail = head.block + 1;
    requestMore(s, kRequestBlocks);
    s.received.notify_all();
  }
  std::lock_guard lock(state().mutex);
  state().failed = true;
  state().received.notify_all();
}

inline int getattr(const char* path, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, "/file") == 0 || std::strcmp(path, "/zero") == 0) {
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(state().size);
    return 0;
  }
  return -ENOENT;
}

inline int open(const char*, struct fuse_file_info*) {
  return 0;
}

inline int read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info*) {
  State& s = state();
  const uint64_t at = static_cast<uint64_t>(offset);
  if (at >= s.size) return 0;
  size = static_cast<size_t>(std::min<uint64_t>(size, s.size - at));
  if (std::strcmp(path, "/zero") == 0) {
    std::memset(buffer, 0, size);
    return static_cast<int>(size);
  }
  for (uint64_t done = 0; done < size;) {
    const uint64_t block = (at + done) / kBlock, inBlock = (at + done) % kBlock;
    const uint64_t piece = std::min<uint64_t>(kBlock - inBlock, size - done);
    {
      std::unique_lock lock(s.mutex);
      if (!s.started || block < s.head || block >= s.requested + kSlots) {
        // Not where the stream is: start a new one at this block.
        s.started = true;
        ++s.stream;
        s.head = s.tail = s.requested = block;
        s.failed = false;
        requestMore(s, kInFlight);
      }
      if (!s.received.wait_for(lock, kWaitLimit, [&] { return s.tail > block || s.failed; }) ||
          s.failed) {
        s.started = false;
        return -EIO;
      }
    }
    std::memcpy(buffer + done, &s.ring[block % kSlots * kBlock + inBlock], piece);
    done += piece;
    if (inBlock + piece == kBlock) {
      std::lock_guard lock(s.mutex);
      if (s.head == block) s.head = block + 1;
      requestMore(s, kRequestBlocks);
    }
  }
  return static_cast<int>(size);
}

}  // namespace lyr::bench::socket_fed

namespace lyr::bench {

// Serves the socket-fed file system on `mountpoint` until it is unmounted, with a sender child
// process on `senderCpus` (empty: this process's CPUs). The exit status for main.
inline int runSocketFedFileSystem(const char* mountpoint, uint64_t size,
                                  const std::vector<int>& senderCpus) {
  using namespace socket_fed;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 1;
  }
  const pid_t parent = ::getpid();
  const pid_t sender = ::fork();
  if (sender < 0) return 1;
  if (sender == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    if (!senderCpus.empty()) {
      cpu_set_t cpus;
      CPU_ZERO(&cpus);
      for (int cpu : senderCpus) CPU_SET(cpu, &cpus);
      ::sched_setaffinity(0, sizeof cpus, &cpus);
    }
    ::close(listener);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::_exit(1);
    }
    runSender(fd);
    ::_exit(0);
  }
  State& s = state();
  s.size = size;
  s.fd = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  if (s.fd < 0) return 1;
  const int one = 1;
  ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::thread(receiveLoop).detach();

  struct fuse_operations operations;
  std::memset(&operations, 0, sizeof operations);
  operations.getattr = socket_fed::getattr;
  operations.open = socket_fed::open;
  operations.read = socket_fed::read;
  std::vector<const char*> argv = {"socket-fed-fs",
                                   mountpoint,
                                   "-f",
                                   "-o",
                                   "use_ino,big_writes,subtype=socketfed,fsname=SOCKETFED",
                                   nullptr};
  const int status = fuse_main(static_cast<int>(argv.size()) - 1, const_cast<char**>(argv.data()),
                               &operations, nullptr);
  ::shutdown(s.fd, SHUT_RDWR);
  ::kill(sender, SIGKILL);
  return status;
}

}  // namespace lyr::bench
