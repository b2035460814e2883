/*
 * Accepts tool connections, gives each its own thread, and sends every packet either to a handler
 * or on to the master. The accept thread names the peer, applies the connection limits and puts a
 * worker into workers_. The worker then reads, answers and replies until something fails, runs the
 * connection's cleanup routines and marks itself finished. Finished workers are joined and erased
 * by the accept thread or by the destructor, both holding mutex_. Code that blocks on the network
 * runs without mutex_, because a worker needs it to finish.
 */
#include "control/master_proxy.h"

#include <apr_portable.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "config/configuration.h"
#include "control/forwarded_identity.h"
#include "core/deadline.h"
#include "core/logging.h"
#include "core/stats_countable.h"
#include "core/stats_registry.h"
#include "master/master_client.h"
#include "master/retry_with_backoff.h"
#include "net/packet_reader.h"
#include "net/packet_writer.h"

namespace lyr {

namespace {

// Bounds one wait for a connection. acceptOnce reaps after each wait, so ended workers are joined
// within about a second even when no new tool comes.
constexpr uint64_t kAcceptWaitUs = 1'000'000;
// A worker waits for a packet in steps this long, so an idle one notices a shutdown after about
// 100 ms instead of after the whole request timeout.
constexpr uint64_t kReceiveStepUs = 100'000;
constexpr auto kPauseAfterRepeatedFailure = std::chrono::milliseconds(500);
constexpr uint32_t kWarningBurst = 10;
constexpr auto kWarningInterval = std::chrono::minutes(1);

// Tool message types answered by the proxy itself. Wire values: never renumber.
namespace tool {
constexpr uint32_t kEcho = 0;
constexpr uint32_t kSnapshot = 10468;
constexpr uint32_t kExchangeData = 14484;
constexpr uint32_t kListLocks = 14570;
constexpr uint32_t kListOpenFiles = 14572;
constexpr uint32_t kOpenFile = 14574;
constexpr uint32_t kSubtreeSetSpecialIds = 14576;
constexpr uint32_t kSubtreeGetSpecialIds = 14578;
constexpr uint32_t kSetPermissions = 14580;
constexpr uint32_t kCreateObjectStorageLink = 14582;
constexpr uint32_t kGetObjectStorageLink = 14584;
constexpr uint32_t kDeleteObjectStorageLink = 14586;
constexpr uint32_t kFindObjectStorageLinks = 14588;
constexpr uint32_t kSubtreeSetFlags = 14590;
constexpr uint32_t kSubtreeGetFlags = 14592;
}  // namespace tool

struct MasterProxyStats {
  StatsRegistry::Counter& acceptedConnections =
      StatsRegistry::instance().getCounter("MasterProxy.accepted-connections");
  StatsRegistry::Counter& requests = StatsRegistry::instance().getCounter("MasterProxy.requests");
};
// The counters are looked up once, on the first call; the language makes that initialization
// thread-safe.
MasterProxyStats& stats() {
  static MasterProxyStats instance;
  return instance;
}
// Published with value 0 from start-up.
[[maybe_unused]] const MasterProxyStats& gStatsBound = stats();

// "/tmp" and "/tmp/" both give "/tmp/lyr-client-<pid>-<16 hex digits>.sock". The random part keeps
// several proxies of one process apart. An empty directory gets no slash, so the path is then
// relative.
std::string unixSocketPath(const std::string& dir) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  char suffix[17];
  std::uniform_int_distribution<uint64_t> any;
  std::snprintf(suffix, sizeof(suffix), "%016llx",
                static_cast<unsigned long long>(any(randomEngine())));
  return path + "lyr-client-" + std::to_string(::getpid()) + "-" + suffix + ".sock";
}

// An empty result means the peer is unknown. Such a connection is not privileged, and
// adoptIdentity refuses its tool messages.
std::optional<PeerIdentity> identifyByKernel(AprSocket& socket) {
  apr_os_sock_t fd = -1;
  if (socket.aprSocket() == nullptr || apr_os_sock_get(&fd, socket.aprSocket()) != APR_SUCCESS) {
    return std::nullopt;
  }
  return identifyLoopbackPeer(fd);
}

}  // namespace

// One tool connection with its thread. The thread holds a reference to this object, so it must
// stay at one address until joined; the std::list that holds the workers guarantees that.
struct MasterProxy::ProxyWorker : StatsCountable<ProxyWorker> {
  static constexpr const char* kTypeName = "MasterProxy::ProxyWorker";

  ProxyWorker(std::unique_ptr<AprSocket> accepted, ProxyContext context)
      : socket(std::move(accepted)), context(std::move(context)) {}

  std::unique_ptr<AprSocket> socket;
  // peer and privileged do not change after construction, which lets admitConnection read them
  // from the accept thread while the worker runs. Only cleanupRoutines is changed, by the worker
  // itself.
  ProxyContext context;  // the worker's own once it runs
  // Set as the worker's last step, under mutex_. The reaper joins only threads that have set it.
  std::atomic<bool> finished{false};
  std::thread thread;
};

// Without a loaded configuration the defaults of the struct stand, such as the 30 second request
// timeout.
MasterProxy::Settings MasterProxy::Settings::fromConfiguration() {
  Settings settings;
  if (gConfiguration) {
    settings.requestTimeout = gConfiguration->requestTimeout;
    settings.decomposePaths = gConfiguration->decomposePaths;
    settings.unixSocketDir = gConfiguration->masterProxyUnixSocketDir;
    settings.unixSocketMode = gConfiguration->masterProxyUnixSocketMode;
  }
  settings.mountOwner = ::getuid();
  return settings;
}

MasterProxy::MasterProxy(MetadataService& metadataService, DataService& dataService,
                         MasterClient& masterClient, Settings settings)
    : masterClient_(masterClient),
      metadataService_(metadataService),
      dataService_(dataService),
      settings_(std::move(settings)),
      warningLines_(kWarningBurst, kWarningInterval) {
  if (settings_.unixSocketDir) {
    listenSocket_ = std::make_unique<ListenSocketUnix>(unixSocketPath(*settings_.unixSocketDir));
  } else {
    auto tcp = std::make_unique<ListenSocketTCP>("localhost", 0);
    // Kept before ownership moves to the base pointer, since the address and port are asked of the
    // TCP type. It stays valid as long as listenSocket_ holds the socket.
    tcpSocket_ = tcp.get();
    listenSocket_ = std::move(tcp);
  }
  // Started last, because the loop uses the listen socket at once. If creating the socket throws,
  // no thread exists that would need joining.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The order matters: stopping_ is set first, under mutex_, so acceptOnce adds no worker afterwards
// and an empty list stays empty. The accept thread is joined without the lock, which it needs to
// leave its loop, and the listen socket goes only when nobody can be waiting on it.
MasterProxy::~MasterProxy() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    try {
      listenSocket_->wakeUp();
    } catch (const Exception& e) {
      // Only logged: the accept wait ends by itself after kAcceptWaitUs, so a failed wake-up
      // delays the shutdown but does not block it.
      LYR_LOG_ERROR << "Exception interrupting MasterProxy's accept: " << e.message();
    }
    while (true) {
      reapFinishedWorkers();
      if (workers_.empty()) break;
      // Waiting releases mutex_, which the workers need to mark themselves finished.
      workersChanged_.wait(lock);
    }
  }
  acceptThread_.join();
  listenSocket_.reset();
}

size_t MasterProxy::connectionCount() const {
  MutexLock lock(mutex_);
  return std::count_if(workers_.begin(), workers_.end(),
                       [](const ProxyWorker& worker) { return !worker.finished.load(); });
}

bool MasterProxy::isStopping() {
  MutexLock lock(mutex_);
  return stopping_;
}

// Holds mutex_ except while acceptOnce waits for a connection and during the pause below. An
// Exception is logged and the loop goes on.
void MasterProxy::acceptLoop() {
  MutexLock lock(mutex_);
  while (!stopping_) {
    try {
      acceptOnce();
      lastIterationFailed_ = false;
    } catch (const Exception& e) {
      LYR_LOG_ERROR << "Master proxy encountered an error: " << e.message();
      // The first failure is retried at once; from the second in a row each is followed by 500 ms
      // of sleep, so a lasting error does not spin or flood the log. One success resets this.
      if (lastIterationFailed_) {
        ScopedUnlock unlock(mutex_);
        std::this_thread::sleep_for(kPauseAfterRepeatedFailure);
      }
      lastIterationFailed_ = true;
    }
  }
}

void MasterProxy::acceptOnce() {
  std::unique_ptr<AprSocket> socket;
  ProxyContext context;
  {
    // Both the wait and the peer lookup may take time, so they run unlocked. stopping_ may have
    // changed meanwhile and is checked again below.
    ScopedUnlock unlock(mutex_);
    socket = listenSocket_->accept(kAcceptWaitUs);
    if (socket != nullptr) context = makeContext(*socket);
  }
  // Comes before admitConnection, which counts the entries of workers_: an ended connection must
  // not take up a place.
  reapFinishedWorkers();
  if (socket == nullptr || stopping_) return;  // a socket that came while stopping closes here
  if (!admitConnection(context)) return;
  stats().acceptedConnections.fetch_add(1);
  ProxyWorker& worker = workers_.emplace_back(std::move(socket), std::move(context));
  try {
    // mutex_ is held here, so even a worker that ends at once cannot be reaped before its thread
    // member is assigned.
    worker.thread = std::thread([this, &worker] { runWorker(worker); });
  } catch (const std::system_error& e) {
    // An entry without a thread would never become finished, and the destructor would wait for it
    // forever. Removing it also closes the socket.
    workers_.pop_back();
    throw Exception(std::string("cannot start a proxy worker: ") + e.what());
  }
}

void MasterProxy::reapFinishedWorkers() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished.load()) {
      // Does not deadlock although mutex_ is held: finished is set under the same mutex, so a
      // worker seen as finished has already let go of it.
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

// Privileged peers are bound only by the total of 256. With 32 connections of uid 1000 open, the
// 33rd is refused while uid 1001 still gets in.
bool MasterProxy::admitConnection(const ProxyContext& context) {
  if (workers_.size() >= kMaxConnections) {
    if (admitWarning()) {
      LYR_LOG_WARNING << "Master proxy refused a tool connection: " << kMaxConnections
                      << " connections are open";
    }
    return false;
  }
  if (context.privileged) return true;
  const std::optional<uint32_t> uid =
      context.peer ? std::optional<uint32_t>(context.peer->uid) : std::nullopt;
  size_t sameUser = 0;
  for (const ProxyWorker& worker : workers_) {
    const ProxyContext& other = worker.context;
    // Two empty optionals compare equal, so peers the kernel could not name share one allowance as
    // if they were a single user.
    if (!other.privileged && (other.peer ? std::optional<uint32_t>(other.peer->uid)
                                         : std::nullopt) == uid) {
      ++sameUser;
    }
  }
  if (sameUser < kMaxConnectionsPerUser) return true;
  if (admitWarning()) {
    LYR_LOG_WARNING << "Master proxy refused a tool connection: uid "
                    << (uid ? std::to_string(*uid) : std::string("unknown")) << " has "
                    << kMaxConnectionsPerUser << " connections open";
  }
  return false;
}

// Both limits are checked before either count is raised, so a refusal changes nothing. With 127
// files held a user gets one more, and the next is refused. Each success must be matched by one
// releaseOpenFile with the same context.
bool MasterProxy::reserveOpenFile(const ProxyContext& context) {
  MutexLock lock(filesMutex_);
  if (openFiles_.load() >= kMaxOpenFiles) return false;
  if (!context.privileged) {
    size_t& held = openFilesByUser_[context.peer ? context.peer->uid : ~uint32_t{0}];
    if (held >= kMaxOpenFilesPerUser) return false;
    ++held;
  }
  openFiles_.fetch_add(1);
  return true;
}

void MasterProxy::releaseOpenFile(const ProxyContext& context) noexcept {
  MutexLock lock(filesMutex_);
  openFiles_.fetch_sub(1);
  if (context.privileged) return;
  auto held = openFilesByUser_.find(context.peer ? context.peer->uid : ~uint32_t{0});
  // Dropping the entry at zero keeps the map as small as the number of users that hold files.
  if (held != openFilesByUser_.end() && --held->second == 0) openFilesByUser_.erase(held);
}

bool MasterProxy::admitWarning() noexcept {
  // An empty result means this warning is to be dropped. A number lets it through and says how
  // many were dropped before it; 0 needs no extra line.
  const std::optional<uint64_t> dropped = warningLines_.admit();
  if (dropped && *dropped > 0) {
    LYR_LOG_WARNING << "Master proxy: " << *dropped << " similar warnings not logged";
  }
  return dropped.has_value();
}

MasterProxy::ProxyContext MasterProxy::makeContext(AprSocket& socket) const {
  ProxyContext context;
  context.peer = settings_.identifyPeer ? settings_.identifyPeer(socket) : identifyByKernel(socket);
  // An unknown peer is never privileged, since the test for a peer comes first.
  context.privileged =
      context.peer && (context.peer->isSuperuser() || context.peer->uid == settings_.mountOwner);
  return context;
}

// Thread body of one connection. No exception may leave it, as that would terminate the process,
// so the loop and each cleanup routine have their own handlers.
void MasterProxy::runWorker(ProxyWorker& worker) {
  Socket& socket = *worker.socket;
  ProxyContext& context = worker.context;
  try {
    while (true) {
      NetworkPacket request;
      {
        // Started anew for each request: it bounds the wait for the next packet, not the life of
        // the connection. With the defaults, a tool silent for about 30 seconds is dropped.
        const Deadline deadline(settings_.requestTimeout, *settings_.clock);
        // Made outside the retry loop, so one reader serves all the steps of a request.
        PacketReader reader(socket, /*greedy=*/false);
        while (true) {
          try {
            request = reader.receivePacket(kReceiveStepUs);
            break;
          } catch (const TimeoutException&) {
            if (isStopping()) throw Exception("MasterProxy is shutting down");
            if (deadline.expired()) throw;
          }
        }
      }
      NetworkPacket reply;
      try {
        reply = handlePacket(std::move(request), context);
      } catch (...) {
        // Handlers turn a server's status into a reply, so what arrives here is another failure,
        // such as a request that does not decode. The tool gets no reply; the connection ends
        // after the cleanup.
        if (admitWarning()) {
          LYR_LOG_WARNING << "Failure when handling packet in proxy: "
                          << exceptionMessage(std::current_exception());
        }
        break;
      }
      PacketWriter writer(socket);
      writer.sendPacket(std::move(reply), settings_.requestTimeout.count());
    }
  } catch (...) {
    // The tool went away, sent a broken frame, stayed idle or stopped reading: the
    // connection ends without a word.
  }
  for (auto& routine : context.cleanupRoutines) {
    // Caught one by one, so that a failing routine does not keep the files of the others open.
    try {
      routine();
    } catch (...) {
      if (admitWarning()) {
        LYR_LOG_WARNING << "Failed to execute master proxy cleanup routine: "
                        << exceptionMessage(std::current_exception());
      }
    }
  }
  // The tool sees the end at once; the socket itself closes when the worker is reaped.
  if (worker.socket->aprSocket() != nullptr) {
    apr_socket_shutdown(worker.socket->aprSocket(), APR_SHUTDOWN_READWRITE);
  }
  // Must stay the last step: once the lock is released, the reaper may join this thread and erase
  // the worker.
  MutexLock lock(mutex_);
  worker.finished.store(true);
  workersChanged_.notifyAll();
}

// The type alone picks the handler. A type not listed here belongs to the master and is forwarded,
// so a new tool message needs its own case.
NetworkPacket MasterProxy::handlePacket(NetworkPacket request, ProxyContext& context) {
  stats().requests.fetch_add(1);
  switch (request.header().type) {
    case tool::kEcho:
      return serializeHeaderOnlyPacket(0);
    case tool::kSnapshot:
      return handleSnapshot(request, context);
    case tool::kExchangeData:
      return handleExchangeData(request, context);
    case tool::kListLocks:
      return handleListLocks(request, context);
    case tool::kListOpenFiles:
      return handleListOpenFiles(request, context);
    case tool::kOpenFile:
      return handleOpenFile(request, context);
    case tool::kSubtreeSetSpecialIds:
      return handleSubtreeSetSpecialIds(request, context);
    case tool::kSubtreeGetSpecialIds:
      return handleSubtreeGetSpecialIds(request, context);
    case tool::kSetPermissions:
      return handleSetPermissions(request, context);
    case tool::kCreateObjectStorageLink:
      return handleCreateObjectStorageLink(request, context);
    case tool::kGetObjectStorageLink:
      return handleGetObjectStorageLink(request, context);
    case tool::kDeleteObjectStorageLink:
      return handleDeleteObjectStorageLink(request, context);
    case tool::kFindObjectStorageLinks:
      return handleFindObjectStorageLinks(request, context);
    case tool::kSubtreeSetFlags:
      return handleSubtreeSetFlags(request, context);
    case tool::kSubtreeGetFlags:
      return handleSubtreeGetFlags(request, context);
    default:
      return forward(std::move(request), context);
  }
}

NetworkPacket MasterProxy::forward(NetworkPacket request, const ProxyContext& context) {
  // Read first, because the packet is moved away before the refusal reply needs its type.
  const uint32_t type = request.header().type;
  try {
    return masterClient_.forwardPacket(std::move(request), [&](NetworkPacket& packet) {
      checkForwardedIdentity(packet, context.peer, context.privileged);
    });
  } catch (const ForwardRefusedException& e) {
    // A refusal is answered, so the connection stays usable for the next request. Other failures
    // pass through to runWorker, which ends the connection.
    LYR_LOG_INFO << e.message();
    return forwardedStatusReply(type, LyrStatus::kOperationNotPermitted);
  }
}

}  // namespace lyr
