/*
 * Listens on a bound socket through APR and turns incoming connections into AprSocket objects. The
 * constructor builds a memory pool, the socket and a pollset holding just that socket; release()
 * takes them down again. accept() waits on the pollset and then takes one connection, and wakeUp()
 * ends such a wait early from another thread. A null result from accept() means that there is no
 * connection this time, while real failures throw SocketException.
 */
#include "net/listen_socket.h"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>

namespace lyr {

namespace {

constexpr int kBacklog = 128;

// APR's interval is signed and a negative one means waiting forever. Without the clamp UINT64_MAX
// would turn into -1; with it, it becomes the largest positive interval.
apr_interval_time_t toAprInterval(uint64_t timeoutUs) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<apr_interval_time_t>::max());
  return static_cast<apr_interval_time_t>(std::min(timeoutUs, kMax));
}

}  // namespace

ListenSocket::ListenSocket(int family, const std::string& host, uint16_t port) {
  try {
    checkAprStatus(apr_pool_create_unmanaged_ex(&pool_, nullptr, nullptr),
                   "can't allocate memory for the listen socket");
    // Port 0 lets the system choose a port, so the error text leaves it out.
    const std::string addressText = port != 0 ? host + ":" + std::to_string(port) : host;
    apr_sockaddr_t* address = nullptr;
    checkAprStatus(apr_sockaddr_info_get(&address, host.c_str(), family, port, 0, pool_),
                   "can't get sock address info for address " + addressText);
    checkAprStatus(apr_socket_create(&socket_, family, SOCK_STREAM, 0, pool_),
                   "can't create a listen socket");
    checkAprStatus(apr_socket_bind(socket_, address),
                   "can't bind a listen socket to " + addressText);
    // Room for the one listening socket. apr_pollset_wakeup works only on a pollset created with
    // APR_POLLSET_WAKEABLE.
    checkAprStatus(apr_pollset_create_ex(&pollset_, 1, pool_, APR_POLLSET_WAKEABLE,
                                         APR_POLLSET_POLL),
                   "can't create a pollset for the listening socket");
    apr_pollfd_t descriptor{};
    descriptor.p = pool_;
    descriptor.desc_type = APR_POLL_SOCKET;
    descriptor.reqevents = APR_POLLIN;
    descriptor.desc.s = socket_;
    checkAprStatus(apr_pollset_add(pollset_, &descriptor),
                   "can't add the listening socket socket to APR pollset");
    checkAprStatus(apr_socket_listen(socket_, kBacklog), "can't listen on " + addressText);
    // A client that vanishes between the poll and the accept must not block the accept.
    apr_socket_timeout_set(socket_, 0);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so whatever was created so far is
    // released here.
    release();
    throw;
  }
}

ListenSocket::~ListenSocket() { release(); }

// The pool goes last because the pollset and the socket were allocated from it. The null checks
// allow for a partly built object, and resetting the pointers makes a second call do nothing.
void ListenSocket::release() noexcept {
  if (pollset_ != nullptr) {
    apr_pollset_destroy(pollset_);
    pollset_ = nullptr;
  }
  if (socket_ != nullptr) {
    apr_socket_close(socket_);
    socket_ = nullptr;
  }
  if (pool_ != nullptr) {
    apr_pool_destroy(pool_);
    pool_ = nullptr;
  }
}

std::unique_ptr<AprSocket> ListenSocket::accept(uint64_t timeoutUs) {
  try {
    apr_int32_t count = 0;
    const apr_pollfd_t* ready = nullptr;
    apr_status_t status = apr_pollset_poll(pollset_, toAprInterval(timeoutUs), &count, &ready);
    if (status == APR_SUCCESS && count == 1) {
      if (ready[0].rtnevents & APR_POLLIN) {
        return acceptReady();
      }
      if (ready[0].rtnevents & (APR_POLLERR | APR_POLLHUP)) {
        throw SocketException("error signaled on poll descriptor for listening socket");
      }
      return nullptr;
    }
    // APR reports a wakeUp() as EINTR, so a wake-up, like a time-out, gives null and the caller
    // decides whether to go on.
    if (status == APR_SUCCESS || APR_STATUS_IS_EINTR(status) || APR_STATUS_IS_TIMEUP(status)) {
      return nullptr;
    }
    throw SocketException("failed to call poll() on pollset for listening socket", status);
  } catch (const Exception& e) {
    throw SocketException("could not accept a connection", e);
  }
}

// Each accepted connection gets a pool of its own (no parent, its own allocator): its owner may
// destroy it on any thread, at any time, without touching the listener's pool.
std::unique_ptr<AprSocket> ListenSocket::acceptReady() {
  apr_pool_t* pool = nullptr;
  // Created before the accept, which allocates the new socket in it; each path below that yields
  // no connection must therefore destroy it.
  checkAprStatus(apr_pool_create_unmanaged_ex(&pool, nullptr, nullptr), "apr_pool_create failed");
  apr_socket_t* accepted = nullptr;
  apr_status_t status = apr_socket_accept(&accepted, socket_, pool);
  // The client left after the poll had reported it, which is no error.
  if (APR_STATUS_IS_EAGAIN(status)) {
    apr_pool_destroy(pool);
    return nullptr;
  }
  if (status == APR_SUCCESS) {
    // A zero time-out makes the socket non-blocking. If that fails, the socket is closed before
    // the pool that holds it is destroyed.
    status = apr_socket_timeout_set(accepted, 0);
    if (status != APR_SUCCESS) {
      apr_socket_close(accepted);
      apr_pool_destroy(pool);
      throw SocketException("failed to make the socket non-blocking", status);
    }
  } else {
    apr_pool_destroy(pool);
    throw SocketException("apr_socket_accept failed", status);
  }
  return std::make_unique<AprSocket>(accepted, pool);
}

void ListenSocket::wakeUp() {
  checkAprStatus(apr_pollset_wakeup(pollset_), "failed to wake up pollset for listening socket");
}

// Asks the system what was really bound, which matters when port 0 was requested. If this throws,
// the finished base class is destroyed and closes the socket.
ListenSocketTCP::ListenSocketTCP(const std::string& host, uint16_t port)
    : ListenSocket(APR_INET, host, port) {
  apr_sockaddr_t* local = nullptr;
  checkAprStatus(apr_socket_addr_get(&local, APR_LOCAL, socket()),
                 "can't get what listen TCPv4 socket is bound to");
  boundPort_ = local->port;
  boundAddress_ = ntohl(local->sa.sin.sin_addr.s_addr);
}

// No object of this class can come into being; the path is ignored.
ListenSocketUnix::ListenSocketUnix(const std::string& path) {
  (void)path;
  throw SocketException("Unix sockets not available in libapr");
}

}  // namespace lyr
