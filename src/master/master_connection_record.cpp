// Connection records: their state machine and the connecting thread that (re)connects one.

#include "core/logging.h"
#include "master/master_connection.h"
#include "master/master_connection_internal.h"
#include "master/printable_text.h"
#include "master/reconnect_pause.h"

namespace lyr {

using master_detail::config;
using master_detail::masterConnectTimeoutUs;
using master_detail::steadyPoint;

MasterConnection::ConnectionRecord::ConnectionRecord(Kind kind, std::string uuid,
                                                     NetworkAddress address,
                                                     LyrVersion serverVersion)
    : kind(kind),
      uuid(std::move(uuid)),
      address(address),
      serverVersion(serverVersion),
      connectedSince(steadyNowNs()),
      disconnectedSince(connectedSince) {}

MasterConnection::ConnectionRecord::ConnectionRecord(Kind kind, std::string uuid,
                                                     LyrVersion serverVersion, AprSocket socket,
                                                     uint32_t sessionId)
    : ConnectionRecord(kind, std::move(uuid), socket.getRemoteAddress(), serverVersion) {
  this->sessionId = sessionId;
  connection = std::make_unique<LyrAsyncConnection>(std::move(socket));
  connectionState = ConnectionState::kConnected;
}

MasterConnection::ConnectionRecord::~ConnectionRecord() {
  auto error = std::make_exception_ptr(
      Exception("connection to the metadata server was broken before receiving response"));
  for (auto& [id, promise] : pendingRequests) {
    promise.set_exception(error);
  }
  pendingRequests.clear();
  LYR_ASSERT(connectingThread == nullptr);
}

bool MasterConnection::ConnectionRecord::hasConnection() const {
  switch (connectionState) {
    case ConnectionState::kIdle:
    case ConnectionState::kConnecting:
    case ConnectionState::kGivenUp:
    case ConnectionState::kDiscarded:
      LYR_ASSERT(connection == nullptr);
      return false;
    case ConnectionState::kConnected:
    case ConnectionState::kActive:
    case ConnectionState::kError:
      LYR_ASSERT(connection != nullptr);
      return true;
  }
  LYR_ASSERT(!"Impossible connection state in ConnectionRecord::hasConnection()");
  return false;
}

bool MasterConnection::ConnectionRecord::shouldKeepConnecting() const {
  switch (membership) {
    case ClusterMembership::kInCluster:
      return true;
    case ClusterMembership::kSuperseded:
      return false;
    case ClusterMembership::kOutOfCluster:
      return steadyNowNs() - disconnectedSince <= 10'000'000'000;
  }
  LYR_ASSERT(!"Impossible connection state in ConnectionRecord::shouldKeepConnecting()");
  return false;
}

void MasterConnection::ConnectionRecord::startConnecting(MasterConnection& owner,
                                                         bool reconnect) {
  LYR_ASSERT(!hasConnection());
  LYR_ASSERT(connectingThread == nullptr);
  connectionState = ConnectionState::kConnecting;
  connectingThread = std::make_unique<std::thread>(
      [&owner, this, reconnect] { owner.connectingThreadLoop(*this, reconnect); });
}

void MasterConnection::ConnectionRecord::reconnectIfWanted(MasterConnection& owner) {
  if (shouldKeepConnecting()) {
    startConnecting(owner, true);
  }
}

void MasterConnection::ConnectionRecord::joinConnectingThread() {
  LYR_ASSERT(connectingThread != nullptr);
  LYR_ASSERT(connectingThread->joinable());
  connectingThread->join();
  connectingThread.reset();
}

void MasterConnection::ConnectionRecord::activate(Multiplexer& multiplexer) {
  LYR_ASSERT(hasConnection());
  multiplexer.add(*connection);
  connectionState = ConnectionState::kActive;
  connectedSince = steadyNowNs();
}

void MasterConnection::ConnectionRecord::setConnection(AprSocket socket, uint32_t newSessionId) {
  connection = std::make_unique<LyrAsyncConnection>(std::move(socket));
  connectedSince = steadyNowNs();
  ++connectionCount;
  connectionState = ConnectionState::kConnected;
  sessionId = newSessionId;
}

void MasterConnection::ConnectionRecord::discard(Multiplexer& multiplexer,
                                                 const std::exception_ptr& error) {
  LYR_ASSERT(hasConnection());
  LYR_ASSERT(connectionState == ConnectionState::kActive ||
             connectionState == ConnectionState::kError);
  for (auto& [id, promise] : pendingRequests) {
    promise.set_exception(error);
  }
  pendingRequests.clear();
  multiplexer.remove(*connection);
  connection.reset();
  disconnectedSince = steadyNowNs();
  connectionState = ConnectionState::kDiscarded;
}

void MasterConnection::ConnectionRecord::failPendingRequests(const std::exception_ptr& error) {
  for (auto& [id, promise] : pendingRequests) {
    promise.set_exception(error);
    promise = std::promise<NetworkPacket>();
  }
}

// ---- connecting thread ----

namespace {
bool isTemporaryRefusal(LyrStatus status) {
  return status == LyrStatus::kTemporarilyNotPossible || status == LyrStatus::kNotMaster ||
         status == LyrStatus::kNotShadowMaster;
}
}  // namespace

void MasterConnection::connectingThreadLoop(ConnectionRecord& record, bool reconnect) {
  Lock lock(mutex_);
  LYR_ASSERT(record.connectionState == ConnectionState::kConnecting);
  LYR_ASSERT(!record.hasConnection());
  ReconnectPause pause(0);
  if (record.connectionCount != 0 && steadyNowNs() - record.connectedSince < 3'000'000'000) {
    pause.set(ReconnectPause::kMaxMs);
  }
  bool asShadow = record.uuid != masterUuid_;
  LYR_LOG_INFO << "Attempting to " << (reconnect ? "re" : "") << "connect to "
               << describeServer(record, asShadow) << "...";
  if (!shutdownRequested_) {
    bool reclaimFirst = true;
    while (record.shouldKeepConnecting()) {
      const int64_t wakeAt = steadyNowNs() + pause.ms() * 1'000'000;
      const bool stop = condition_.wait_until(lock, steadyPoint(wakeAt), [&] {
        return shutdownRequested_ || !record.shouldKeepConnecting();
      });
      if (stop) {
        break;
      }
      try {
        if (connectOnce(record, reconnect, reclaimFirst, lock)) {
          return;
        }
      } catch (const LyrError& e) {
        if (!lock.owns_lock()) {
          lock.lock();
        }
        pause.countFailure();
        if (record.uuid == masterUuid_ && record.kind == ConnectionRecord::Kind::kMetadataServer &&
            !isTemporaryRefusal(e.status())) {
          if (reclaimFirst) {
            reclaimFirst = false;
            pause.set(0);
          } else if (config().keepRetryingAuth) {
            pause.set(static_cast<int64_t>(timing_.keepRetryingAuthPauseUs / 1000));
          } else {
            LYR_LOG_ERROR << "Could not reclaim the old session or acquire a new one. Unmounting.";
            lock.unlock();
            if (onUnmount_) {
              onUnmount_();
            }
            lock.lock();
            shutdownRequested_ = true;
            condition_.notify_all();
            multiplexer_.interrupt();
            reclaimFirst = false;
          }
        }
      } catch (const Exception& e) {
        if (!lock.owns_lock()) {
          lock.lock();
        }
        if (pause.countFailure(e.message())) {
          LYR_LOG_WARNING << e.message() << " (attempt " << pause.attempts() << ")";
        }
      } catch (const std::exception& e) {
        if (!lock.owns_lock()) {
          lock.lock();
        }
        pause.countFailure();
        LYR_LOG_WARNING << "Unexpected failure connecting: " << e.what() << " (attempt "
                        << pause.attempts() << ")";
      }
      if (shutdownRequested_) {
        break;
      }
    }
  }
  asShadow = record.uuid != masterUuid_;
  LYR_LOG_INFO << "Giving up " << (reconnect ? "re" : "") << "connecting to "
               << describeServer(record, asShadow) << ".";
  record.connectionState = ConnectionState::kGivenUp;
  multiplexer_.interrupt();
}

// One attempt; returns with `lock` held (true: the record has its connection), or throws with
// `lock` possibly released.
bool MasterConnection::connectOnce(ConnectionRecord& record, bool reconnect, bool& reclaimFirst,
                                   Lock& lock) {
  const bool asShadow = record.uuid != masterUuid_;
  const MetadataSession snapshot = currentSession_;
  const NetworkAddress address = record.address;
  const bool isServer = record.kind == ConnectionRecord::Kind::kMetadataServer;
  lock.unlock();

  AprSocket socket;
  socket.connect(address, masterConnectTimeoutUs());
  LyrVersion version = fetchServerInfo(socket);
  lock.lock();
  record.serverVersion = version;
  lock.unlock();

  if (version >= kFirstHaMasterVersion && isServer) {
    syncTopology(socket, record, asShadow);
    lock.lock();
    if (!topologyAdvertiser_ && !shutdownRequested_) {
      topologyAdvertiser_ = std::make_unique<ConnectionRecord>(
          ConnectionRecord::Kind::kTopologyAdvertiser, "", socket.getRemoteAddress(), version);
      topologyAdvertiser_->startConnecting(*this, false);
    }
    lock.unlock();
  }

  if (!asShadow) {
    if (reclaimFirst) {
      reclaimSession(socket, snapshot, record);
      lock.lock();
      setMasterVersion(version);
    } else {
      MetadataSession session = registerNewSession(socket, record);
      lock.lock();
      if (record.uuid != masterUuid_) {
        throw MasterConnectionException("registered a new session with server " +
                                        address.toString() + " but it is no longer the master");
      }
      currentSession_ = std::move(session);
      setMasterVersion(version);
    }
  } else if (isServer) {
    tryRegisterToShadow(socket, snapshot, record);
    lock.lock();
  } else {
    LYR_LOG_INFO << "Successfully " << (reconnect ? "re" : "") << "connected to "
                 << describeServer(record, true) << ".";
    lock.lock();
  }

  record.setConnection(std::move(socket), currentSession_.sessionId);
  if (masterUuid_ != kNonHaMasterUuid) {
    record.connection->enqueuePacket(cltoma::haClusterTopology::build());
  }
  multiplexer_.interrupt();
  return true;
}

}  // namespace lyr
