/*
 * Opens, drives and closes one TCP connection, with APR doing the work except for the actual
 * writes. Both ways of connecting go through beginConnect(): connect() waits for the outcome and
 * then makes the socket non-blocking, while startConnecting() returns at once and leaves an
 * unfinished connect to markConnected(). After that, receive() and the send calls return 0 when
 * they would have to wait, and the caller then uses waitForRead() or waitForWrite() before trying
 * again. The flag connected_ gates reading and sending, and the pool must outlive the socket
 * allocated in it.
 */
#include "net/apr_socket.h"

#include <apr_poll.h>
#include <apr_portable.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <limits>

#include "config/configuration.h"
#include "core/logging.h"
#include "core/gauge_registry.h"
#include "core/latency_histogram.h"
#include "core/stats_registry.h"

namespace lyr {

namespace {

// The process-wide socket statistics; bound once, before the first socket is built.
struct AprSocketStats {
  Gauge& socketCount = GaugeRegistry::instance().gauge("AprSocket.socket-count");
  StatsRegistry::Counter& created = StatsRegistry::instance().getCounter("AprSocket.created");
  StatsRegistry::Counter& connected = StatsRegistry::instance().getCounter("AprSocket.connected");
  StatsRegistry::Counter& closed = StatsRegistry::instance().getCounter("AprSocket.closed");

  static AprSocketStats& instance() {
    // A function-local static is built once, on first use and under the language's own lock, so a
    // socket built during static initialization finds it ready too.
    static AprSocketStats stats;
    return stats;
  }
};

// Binds the statistics at start-up so that they are listed before any socket exists.
[[maybe_unused]] const AprSocketStats& kBindStatsEarly = AprSocketStats::instance();

// Clamps because the APR type is signed: UINT64_MAX cast directly would become -1, which APR takes
// as "wait for ever".
apr_interval_time_t toAprInterval(uint64_t timeoutUs) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<apr_interval_time_t>::max());
  return static_cast<apr_interval_time_t>(std::min(timeoutUs, kMax));
}

// Resolves host and port to the first IPv4 address; with a pool the APR record stays in it.
NetworkAddress resolveHostname(const std::string& host, uint16_t port, apr_sockaddr_t** record,
                               apr_pool_t* pool) {
  apr_pool_t* temporary = nullptr;
  // The temporary pool is destroyed on the failure path as well as on success. A caller that wants
  // the record must pass a pool, since the record lives in it.
  if (pool == nullptr) {
    checkAprStatus(apr_pool_create_unmanaged_ex(&temporary, nullptr, nullptr),
                   "can't resolve hostname " + host);
    pool = temporary;
  }
  apr_sockaddr_t* address = nullptr;
  apr_status_t status = apr_sockaddr_info_get(&address, host.c_str(), APR_INET, port, 0, pool);
  if (status != APR_SUCCESS) {
    if (temporary != nullptr) {
      apr_pool_destroy(temporary);
    }
    throw SocketException("can't resolve hostname " + host, status);
  }
  LYR_ASSERT(address->family == APR_INET);
  NetworkAddress result{ntohl(address->sa.sin.sin_addr.s_addr), port};
  if (record != nullptr) {
    *record = address;
  }
  if (temporary != nullptr) {
    apr_pool_destroy(temporary);
  }
  return result;
}

// The text is handed to the resolver as a host name, so toString() has to give the bare address
// for port 0.
std::string hostText(const NetworkAddress& address) {
  return NetworkAddress{address.ip, 0}.toString();
}

// Sets both buffer sizes of a socket, clamped to what the system call can express. The system
// may grant less; a refusal does not stop the connect, but is logged the first time.
void setBufferSizes(apr_socket_t* socket, uint64_t bytes) {
  // A request of 3221225472 bytes (3 GiB), for example, is cut to 2147483647 instead of turning
  // negative.
  const auto size =
      static_cast<apr_int32_t>(std::min<uint64_t>(bytes, std::numeric_limits<apr_int32_t>::max()));
  for (const apr_int32_t option : {APR_SO_RCVBUF, APR_SO_SNDBUF}) {
    const apr_status_t status = apr_socket_opt_set(socket, option, size);
    // One flag serves both options and all sockets; exchange() lets a single thread win the right
    // to log.
    static std::atomic<bool> warned{false};
    if (status != APR_SUCCESS && !warned.exchange(true)) {
      LYR_LOG_WARNING << "Cannot set the socket buffer size to " << size << " bytes ("
                      << aprErrorText(status) << ")";
    }
  }
}

}  // namespace

void checkAprStatus(apr_status_t status, const std::string& message) {
  if (status != APR_SUCCESS) {
    throw SocketException(message, status);
  }
}

AprSocket::AprSocket() : socketCountHold_(AprSocketStats::instance().socketCount) {
  apr_status_t status = apr_pool_create_unmanaged_ex(&pool_, nullptr, nullptr);
  if (status != APR_SUCCESS) {
    // The destructor does not run when a constructor throws, but the members already built are
    // destroyed.
    pool_ = nullptr;
    throw SocketException("can't allocate memory for master connection", status);
  }
}

AprSocket::AprSocket(apr_socket_t* socket, apr_pool_t* pool)
    : connected_(true),
      pool_(pool),
      socket_(socket),
      socketCountHold_(AprSocketStats::instance().socketCount) {
  apr_sockaddr_t* peer = nullptr;
  apr_status_t status = apr_socket_addr_get(&peer, APR_REMOTE, socket_);
  // Ownership has passed even if this fails. The destructor will not run, so the socket and then
  // its pool are released here, and the caller must not release them again.
  if (status != APR_SUCCESS) {
    apr_socket_close(socket_);
    apr_pool_destroy(pool_);
    socket_ = nullptr;
    pool_ = nullptr;
    throw SocketException("can't get remote address for the socket", status);
  }
  // A peer of another address family leaves remoteAddress_ at its default value.
  if (peer->family == APR_INET) {
    remoteAddress_ = NetworkAddress{ntohl(peer->sa.sin.sin_addr.s_addr), 0};
  }
  AprSocketStats::instance().created.fetch_add(1);
}

// Leaves the source with neither socket nor pool, so its destructor closes and counts nothing.
AprSocket::AprSocket(AprSocket&& other) noexcept
    : remoteAddress_(std::exchange(other.remoteAddress_, NetworkAddress{})),
      connected_(std::exchange(other.connected_, false)),
      connectStopwatch_(other.connectStopwatch_),
      pool_(std::exchange(other.pool_, nullptr)),
      socket_(std::exchange(other.socket_, nullptr)),
      socketCountHold_(std::move(other.socketCountHold_)) {}

// Swaps instead of closing: the connection this object held passes to the source and is closed
// when the source is destroyed.
AprSocket& AprSocket::operator=(AprSocket&& other) noexcept {
  std::swap(remoteAddress_, other.remoteAddress_);
  std::swap(connected_, other.connected_);
  std::swap(pool_, other.pool_);
  std::swap(socket_, other.socket_);
  std::swap(socketCountHold_, other.socketCountHold_);
  return *this;
}

AprSocket::~AprSocket() {
  // The socket is closed before its pool goes, because its APR record is allocated there. Either
  // pointer may be null, as after a move.
  if (socket_ != nullptr) {
    AprSocketStats::instance().closed.fetch_add(1);
    apr_socket_close(socket_);
  }
  if (pool_ != nullptr) {
    apr_pool_destroy(pool_);
  }
}

// Returns the status of the connect itself, so that each caller can decide what "in progress"
// means; failures in the steps before it throw.
apr_status_t AprSocket::beginConnect(const std::string& host, uint16_t port,
                                     uint64_t timeoutUs) {
  LYR_ASSERT(!isConnected());
  apr_sockaddr_t* address = nullptr;
  remoteAddress_ = resolveHostname(host, port, &address, pool_);
  apr_status_t status = apr_socket_create(&socket_, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool_);
  if (status != APR_SUCCESS) {
    socket_ = nullptr;
    throw SocketException("can't create a socket", status);
  }
  AprSocketStats::instance().created.fetch_add(1);
  // Turns off the delaying of small segments. The result is ignored, so a refusal does not stop
  // the connect.
  apr_socket_opt_set(socket_, APR_TCP_NODELAY, 1);
  // Must come before the connect, whose wait it bounds; with 0 the connect does not wait at all.
  checkAprStatus(apr_socket_timeout_set(socket_, toAprInterval(timeoutUs)),
                 "failed to set timeout for socket");
  const uint64_t bufferSize =
      gConfiguration != nullptr ? gConfiguration->socketBufferSize.count() : 0;
  // Zero keeps the system's own sizes. They are set before connecting because TCP settles its
  // window scaling during the handshake.
  if (bufferSize != 0) {
    setBufferSizes(socket_, bufferSize);
  }
  // Started after the name lookup, so the latency recorded by markConnected() leaves the lookup
  // out.
  connectStopwatch_.reset();
  return apr_socket_connect(socket_, address);
}

void AprSocket::connect(const std::string& host, uint16_t port, uint64_t timeoutUs) {
  apr_status_t status = beginConnect(host, port, timeoutUs);
  if (status != APR_SUCCESS) {
    throw SocketException("failed to connect to " + host + ":" + std::to_string(port), status);
  }
  // The time-out that bounded the connect would also make reads block; 0 makes them return at
  // once. connected_ is set only after this has succeeded.
  checkAprStatus(apr_socket_timeout_set(socket_, 0), "failed to make the socket non-blocking");
  connected_ = true;
}

void AprSocket::connect(const NetworkAddress& address, uint64_t timeoutUs) {
  connect(hostText(address), address.port, timeoutUs);
}

void AprSocket::startConnecting(const std::string& host, uint16_t port) {
  apr_status_t status = beginConnect(host, port, 0);
  // A connect may finish at once, for instance to the local host; then nothing is left pending and
  // it is recorded here. While it is in progress connected_ stays false.
  if (status == APR_SUCCESS) {
    markConnected();
  } else if (!APR_STATUS_IS_EINPROGRESS(status)) {
    throw SocketException("failed to connect to " + host + ":" + std::to_string(port), status);
  }
}

void AprSocket::startConnecting(const NetworkAddress& address) {
  startConnecting(hostText(address), address.port);
}

// Call it once for each connect, since every call adds a latency sample and raises the counter.
void AprSocket::markConnected() {
  connected_ = true;
  latencyHistograms().connect.record(static_cast<int64_t>(connectStopwatch_.elapsedUs()));
  AprSocketStats::instance().connected.fetch_add(1);
}

// Returns 0 only when no data is there yet. APR reports the peer's orderly close as an end-of-file
// status, which ends in the exception below. Capacity must not be 0, because a zero-length read
// looks the same as that close.
uint32_t AprSocket::receive(uint8_t* buffer, uint32_t capacity) {
  LYR_ASSERT(isConnected());
  apr_size_t length = capacity;
  apr_status_t status = apr_socket_recv(socket_, reinterpret_cast<char*>(buffer), &length);
  if (status == APR_SUCCESS) {
    return static_cast<uint32_t>(length);
  }
  if (APR_STATUS_IS_EAGAIN(status)) {
    return 0;
  }
  throw SocketException("failed to read data from socket", status);
}

namespace {

// One non-blocking sendmsg on the socket's descriptor. MSG_NOSIGNAL: a peer that has closed
// the connection makes the write fail with EPIPE instead of raising SIGPIPE, which would end
// a process that does not ignore it.
uint32_t sendWithoutSignal(apr_socket_t* socket, iovec* vectors, size_t count) {
  // Working on the raw descriptor bypasses APR's time-out handling, so the socket must already be
  // non-blocking or this call could block.
  apr_os_sock_t fd = -1;
  apr_os_sock_get(&fd, socket);
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = count;
  for (;;) {
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent >= 0) {
      // May be less than was offered: if 10 of 16 bytes fit, the caller has to send the other 6
      // again.
      return static_cast<uint32_t>(sent);
    }
    const int error = errno;
    if (error == EINTR) {
      continue;
    }
    // The send buffer is full; 0 tells the caller to wait until the socket is writable.
    if (error == EAGAIN || error == EWOULDBLOCK) {
      return 0;
    }
    throw SocketException("failed to send data to socket", APR_FROM_OS_ERROR(error));
  }
}

}  // namespace

uint32_t AprSocket::send(const uint8_t* bytes, uint32_t length) {
  LYR_ASSERT(isConnected());
  // iovec has no const form; sendmsg only reads the bytes, so the cast is harmless.
  iovec vector{const_cast<uint8_t*>(bytes), length};
  return sendWithoutSignal(socket_, &vector, 1);
}

uint32_t AprSocket::sendv(std::span<const IoBuffer> buffers) {
  std::array<iovec, kMaxIoVectors> vectors;
  // Given 40 buffers, the first 32 are offered and the other 8 are left for a later call; the
  // caller learns what went out only from the returned byte count.
  const size_t count = std::min(buffers.size(), kMaxIoVectors);
  if (count == 0) {
    return 0;
  }
  for (size_t i = 0; i < count; ++i) {
    vectors[i].iov_base = const_cast<uint8_t*>(buffers[i].data);
    vectors[i].iov_len = buffers[i].length;
  }
  return sendWithoutSignal(socket_, vectors.data(), count);
}

// Returns true when a requested event arrived and false on time-out; a failed poll or a broken
// connection throws with the matching text.
bool AprSocket::waitFor(int16_t events, uint64_t timeoutUs, const char* pollError,
                        const char* closedError) {
  apr_pollfd_t descriptor{};
  descriptor.p = pool_;
  descriptor.desc_type = APR_POLL_SOCKET;
  descriptor.reqevents = events;
  descriptor.desc.s = socket_;
  apr_int32_t ready = 0;
  apr_status_t status;
  // A signal ends the poll early: wait again for what is left of the time-out, not all of it.
  const Stopwatch waited;
  uint64_t leftUs = timeoutUs;
  for (;;) {
    status = apr_poll(&descriptor, 1, &ready, toAprInterval(leftUs));
    if (!APR_STATUS_IS_EINTR(status)) {
      break;
    }
    const uint64_t elapsedUs = static_cast<uint64_t>(waited.elapsedUs());
    // With a time-out of 100000 us and a signal after 30000, the next poll waits 70000. Once the
    // time is used up, the 0 makes one last check without waiting.
    leftUs = elapsedUs < timeoutUs ? timeoutUs - elapsedUs : 0;
  }
  if (APR_STATUS_IS_TIMEUP(status)) {
    return false;
  }
  if (status != APR_SUCCESS) {
    throw SocketException(pollError, status);
  }
  // An error or hang-up wins even when the requested event is reported along with it.
  if (descriptor.rtnevents & (APR_POLLERR | APR_POLLHUP)) {
    throw SocketException(closedError);
  }
  LYR_ASSERT(descriptor.rtnevents & events);
  return true;
}

bool AprSocket::waitForRead(uint64_t timeoutUs) {
  LYR_ASSERT(isConnected());
  return waitFor(APR_POLLIN, timeoutUs, "failed to poll receiving socket",
                 "connection closed while polling for data to read");
}

// Does not require isConnected(), unlike waitForRead(): a socket whose connect is still pending
// becomes writable when the connect ends.
bool AprSocket::waitForWrite(uint64_t timeoutUs) {
  return waitFor(APR_POLLOUT, timeoutUs, "failed to poll sending socket",
                 "connection closed while polling for write possibility");
}

}  // namespace lyr
