/*
 * Runs the listening side of a test chunk server and the faults that can be switched on for it. An
 * accept thread turns incoming sockets into ChunkConnection objects, which call back for hang
 * waits, bandwidth slots and counters. The control methods move the listener between its states
 * under controlMutex_, and a change goes through stopListening() before the port is bound again.
 * The port chosen at the first bind is kept, so clients can find the server after a restart.
 */
#include "tests/cluster/chunk_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/logging.h"
#include "tests/cluster/chunk_connection.h"

namespace lyr::test {

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr int kQueueFillerWaitMs = 200;
constexpr int kMaxQueueFillers = 8;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(kLoopback);
  return address;
}

// A listening socket on 127.0.0.1:port, or -errno.
int tryListen(uint16_t port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, backlog) != 0) {
    // Saved first, because close() may overwrite errno.
    int error = errno;
    ::close(fd);
    return -error;
  }
  return fd;
}

// A server listening again on its own port may find it taken for a moment: the port came from
// the ephemeral range, so an outgoing connection (even a client's connect to this very port while
// it was down) can hold it. Such holders go quickly; wait for the port up to 5 s.
int boundSocket(uint16_t port, int backlog) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int result = tryListen(port, backlog);
  // Only a taken port is worth waiting for; other errors fail at once, and with port 0 the kernel
  // picks a free one itself.
  while (result == -EADDRINUSE && port != 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    result = tryListen(port, backlog);
  }
  if (result < 0) {
    throw std::runtime_error("test chunk server cannot listen on 127.0.0.1:" + std::to_string(port) +
                             ": " + std::strerror(-result));
  }
  return result;
}

}  // namespace

ChunkServer::ChunkServer(int index, ChunkStore& store, ChunkFaults& faults,
                         uint32_t blocksPerChunk, uint16_t port)
    : index_(index), store_(store), faults_(faults), blocksPerChunk_(blocksPerChunk), port_(port) {
  std::lock_guard lock(controlMutex_);
  listen();
}

ChunkServer::~ChunkServer() { kill(); }

NetworkAddress ChunkServer::address() const { return NetworkAddress(kLoopback, port_); }

void ChunkServer::listen() {
  int fd = boundSocket(port_, SOMAXCONN);
  // Asks the kernel which port it chose and keeps it, so that later calls bind the same one.
  if (port_ == 0) {
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
  }
  if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
    ::close(fd);
    throw std::runtime_error("pipe2 failed");
  }
  listenFd_ = fd;
  // The thread gets copies of both descriptors and must never take controlMutex_: stopListening()
  // joins it while its caller holds that mutex, so waiting for it here would deadlock.
  acceptThread_ = std::thread([this, fd, wake = wakePipe_[0]] { acceptLoop(fd, wake); });
  listening_ = Listening::kNormal;
}

// Harmless when nothing listens. The thread is woken through the pipe and joined before any
// descriptor is closed, or it could poll a number already reused for something else. Setting
// listening_ is left to the caller.
void ChunkServer::stopListening() {
  if (acceptThread_.joinable()) {
    char byte = 1;
    [[maybe_unused]] ssize_t written = ::write(wakePipe_[1], &byte, 1);
    acceptThread_.join();
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
    wakePipe_[0] = wakePipe_[1] = -1;
  }
  for (int fd : queueFillers_) ::close(fd);
  queueFillers_.clear();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

// Needs port_ already known from an earlier listen(). No accept thread is started, so the queue is
// never drained.
void ChunkServer::openNeverAccepting() {
  listenFd_ = boundSocket(port_, 0);
  // Fill the accept queue; once it is full the kernel drops further connection attempts.
  for (int i = 0; i < kMaxQueueFillers; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address = loopback(port_);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    bool connected = rc == 0;
    if (!connected && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof(error);
      // POLLOUT also fires when a connect fails, so SO_ERROR decides. A timeout means the queue is
      // full and ends the filling.
      connected = ::poll(&p, 1, kQueueFillerWaitMs) == 1 &&
                  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    if (!connected) {
      ::close(fd);
      break;
    }
    queueFillers_.push_back(fd);
  }
  listening_ = Listening::kNeverAccepting;
}

void ChunkServer::acceptLoop(int listenFd, int wakeFd) {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    {
      std::lock_guard lock(statsMutex_);
      ++counters_.connections;
    }
    std::lock_guard lock(connectionsMutex_);
    // Finished connections are dropped only here and in closeConnections(), so they may linger
    // until the next accept.
    reapFinished();
    connections_.push_back(std::make_unique<ChunkConnection>(*this, fd, nextConnection_++));
    connections_.back()->start();
  }
}

void ChunkServer::reapFinished() {
  connections_.remove_if([](const std::unique_ptr<ChunkConnection>& c) { return c->finished(); });
}

// The listener goes first: once the accept thread is joined, no new connection can slip in behind
// closeConnections().
void ChunkServer::kill() {
  std::lock_guard lock(controlMutex_);
  stopListening();
  listening_ = Listening::kKilled;
  closeConnections();
}

// Also ends refusing and never-accepting. Counters, speed limits and a hang stay as they were, so
// a server killed while hung comes back hung.
void ChunkServer::restart() {
  std::lock_guard lock(controlMutex_);
  if (listening_ == Listening::kNormal) return;
  stopListening();
  listen();
}

bool ChunkServer::running() const {
  std::lock_guard lock(controlMutex_);
  return listening_ == Listening::kNormal;
}

bool ChunkServer::killed() const {
  std::lock_guard lock(controlMutex_);
  return listening_ == Listening::kKilled;
}

void ChunkServer::hang() {
  std::lock_guard lock(hangMutex_);
  if (!hungSince_) hungSince_ = std::chrono::steady_clock::now();
}

void ChunkServer::resume() {
  {
    std::lock_guard lock(hangMutex_);
    hungSince_.reset();
  }
  resumed_.notify_all();
}

std::optional<std::chrono::steady_clock::time_point> ChunkServer::hungSince() const {
  std::lock_guard lock(hangMutex_);
  return hungSince_;
}

void ChunkServer::waitWhileHung(const std::atomic<bool>& stop) const {
  std::unique_lock lock(hangMutex_);
  // Polled, so that a closing connection (which sets `stop` without this mutex) ends the wait.
  while (hungSince_ && !stop) resumed_.wait_for(lock, std::chrono::milliseconds(20));
}

// Turning it off listens again only from the refusing state, so a killed server stays down.
void ChunkServer::setRefuseConnections(bool refuse) {
  std::lock_guard lock(controlMutex_);
  if (refuse) {
    stopListening();
    listening_ = Listening::kRefusing;
  } else if (listening_ == Listening::kRefusing) {
    listen();
  }
}

void ChunkServer::setNeverAccept(bool neverAccept) {
  std::lock_guard lock(controlMutex_);
  if (neverAccept) {
    stopListening();
    openNeverAccepting();
  } else if (listening_ == Listening::kNeverAccepting) {
    // Frees the port and the queue fillers; listen() could not bind otherwise.
    stopListening();
    listen();
  }
}

void ChunkServer::setSlow(uint64_t bytesPerSecond, std::chrono::microseconds delay) {
  bytesPerSecond_ = bytesPerSecond;
  delayUs_ = delay.count();
}

void ChunkServer::closeConnections() {
  std::list<std::unique_ptr<ChunkConnection>> closing;
  {
    std::lock_guard lock(connectionsMutex_);
    closing.swap(connections_);
  }
  // All are told to close before any is joined, so they wind down side by side. The swap keeps
  // connectionsMutex_ free meanwhile.
  for (auto& connection : closing) connection->close();
  closing.clear();  // joins
}

ChunkServerCounters ChunkServer::counters() const {
  std::lock_guard lock(statsMutex_);
  return counters_;
}

void ChunkServer::resetCounters() {
  std::lock_guard lock(statsMutex_);
  counters_ = ChunkServerCounters{};
}

// Senders on all connections share one timeline, and each books the next free slot. At 1000000
// bytes/s a 65536-byte block takes 65.536 ms: the first leaves at once, a second booked right
// after it waits that long. Idle time is not saved up, since a slot in the past moves up to now.
void ChunkServer::throttle(uint64_t bytes, const std::atomic<bool>& stop) {
  // Read once, so that a concurrent setSlow(0, ...) cannot turn the division below into one by
  // zero.
  uint64_t rate = bytesPerSecond_;
  if (rate == 0) return;
  std::chrono::steady_clock::time_point start;
  {
    std::lock_guard lock(throttleMutex_);
    auto now = std::chrono::steady_clock::now();
    if (nextSlot_ < now) nextSlot_ = now;
    start = nextSlot_;
    nextSlot_ += std::chrono::nanoseconds(bytes * 1000000000ull / rate);
  }
  while (!stop) {
    auto now = std::chrono::steady_clock::now();
    if (now >= start) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(start - now, std::chrono::milliseconds(10)));
  }
}

void ChunkServer::record(ChunkRequestRecord request) {
  std::lock_guard lock(statsMutex_);
  counters_.requests.push_back(std::move(request));
}

void ChunkServer::recordCrcReport(const cs::PartRequest& report) {
  {
    std::lock_guard lock(statsMutex_);
    counters_.crcReports.push_back(report);
  }
  crcReported_.notify_all();
}

// Returns at once if enough reports are already counted; the mutex is released while waiting, so
// recordCrcReport() can get in.
bool ChunkServer::waitForCrcReports(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(statsMutex_);
  return crcReported_.wait_for(lock, limit, [&] { return counters_.crcReports.size() >= count; });
}

// The member pointer picks the field: count(&ChunkServerCounters::blocksSent) adds 1 to
// blocksSent. Only the uint64_t counters fit.
void ChunkServer::count(uint64_t ChunkServerCounters::*counter, uint64_t by) {
  std::lock_guard lock(statsMutex_);
  counters_.*counter += by;
}

}  // namespace lyr::test
