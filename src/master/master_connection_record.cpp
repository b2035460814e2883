// Connection records: their state machine and the connecting thread that (re)connects one.

#include <optional>

#include "core/logging.h"
#include "master/master_connection.h"
#include "master/master_connection_internal.h"
#include "master/printable_text.h"
#include "master/reconnect_pause.h"

namespace lyr {

using master_detail::config;
using master_detail::masterConnectTimeoutUs;
using master_detail::steadyPoint;

// Carries one server's connection from a connecting thread to the dispatcher and back.
// startConnecting() sets kConnecting and starts a thread, which repeats connectOnce() until
// setConnection() makes the record kConnected, or ends in kGivenUp. The dispatcher then joins the
// thread, activates the connection and, after a failure, discards it and may start a new thread.
// mutex_ guards the state; the connecting thread releases it for network exchanges and while
// pausing, so the master and the session can change in between.
MasterConnection::ConnectionRecord::ConnectionRecord(Kind kind, std::string uuid,
                                                     NetworkAddress address,
                                                     LyrVersion serverVersion)
    : kind(kind),
      uuid(std::move(uuid)),
      address(address),
      serverVersion(serverVersion),
      connectedSince(steadyNowNs()),
      disconnectedSince(connectedSince) {}

// Takes over a socket that is already connected, so the record starts in kConnected with no
// connecting thread. The remote address is read by the delegated constructor before the socket is
// moved into the connection.
MasterConnection::ConnectionRecord::ConnectionRecord(Kind kind, std::string uuid,
                                                     LyrVersion serverVersion, AprSocket socket,
                                                     uint32_t sessionId, uint64_t connectionId)
    : ConnectionRecord(kind, std::move(uuid), socket.getRemoteAddress(), serverVersion) {
  this->sessionId = sessionId;
  connection = std::make_shared<LyrAsyncConnection>(std::move(socket));
  this->connectionId = connectionId;
  connectionState = ConnectionState::kConnected;
}

// Callers still waiting on a slot are woken with an error instead of running into their timeout.
// The connecting thread uses this record by address, so it must have been joined before.
MasterConnection::ConnectionRecord::~ConnectionRecord() {
  auto error = std::make_exception_ptr(
      Exception("connection to the metadata server was broken before receiving response"));
  for (auto& [id, slot] : pendingRequests) {
    slot->fail(error);
  }
  pendingRequests.clear();
  LYR_ASSERT(connectingThread == nullptr);
}

// The state decides and the pointer must agree with it. kError still counts as connected, because
// the connection stays in place until discard() resets it.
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
      // A server outside the cluster gets ten seconds of grace: if it was disconnected at 100 s,
      // attempts go on up to 110 s. For a record that never connected, the time runs from its
      // construction.
      return steadyNowNs() - disconnectedSince <= 10'000'000'000;
  }
  LYR_ASSERT(!"Impossible connection state in ConnectionRecord::shouldKeepConnecting()");
  return false;
}

void MasterConnection::ConnectionRecord::startConnecting(MasterConnection& owner,
                                                         bool reconnect) {
  LYR_ASSERT(!hasConnection());
  LYR_ASSERT(connectingThread == nullptr);
  // Set before the thread starts, because connectingThreadLoop() asserts this state on entry.
  connectionState = ConnectionState::kConnecting;
  connectingThread = std::make_unique<std::thread>(
      [&owner, this, reconnect] { owner.connectingThreadLoop(*this, reconnect); });
}

void MasterConnection::ConnectionRecord::reconnectIfWanted(MasterConnection& owner) {
  // When this is false after a discard, the record stays in kDiscarded and the dispatcher's next
  // pass removes it.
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
  // Only now does the dispatcher's poll watch the connection; setConnection() merely stores it.
  multiplexer.add(*connection);
  connectionState = ConnectionState::kActive;
  connectedSince = steadyNowNs();
}

void MasterConnection::ConnectionRecord::setConnection(AprSocket socket, uint32_t newSessionId,
                                                       uint64_t newConnectionId) {
  connection = std::make_shared<LyrAsyncConnection>(std::move(socket));
  connectionId = newConnectionId;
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
  for (auto& [id, slot] : pendingRequests) {
    slot->fail(error);
  }
  pendingRequests.clear();
  // Must precede the reset, since the multiplexer was given a reference to this connection.
  multiplexer.remove(*connection);
  connection.reset();
  // User threads compare connection IDs before they condemn a connection. A request that failed on
  // connection 5 therefore cannot hit its successor 6, nor a record that has none.
  connectionId = 0;
  disconnectedSince = steadyNowNs();
  connectionState = ConnectionState::kDiscarded;
}

// Unlike discard(), this leaves the entries in the map, so a later discard() or the destructor
// calls fail() on the same slots again.
void MasterConnection::ConnectionRecord::failPendingRequests(const std::exception_ptr& error) {
  for (auto& [id, slot] : pendingRequests) {
    slot->fail(error);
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
  MutexLock lock(mutex_);
  LYR_ASSERT(record.connectionState == ConnectionState::kConnecting);
  LYR_ASSERT(!record.hasConnection());
  ReconnectPause pause(0);
  // Slows down a server that accepts and soon drops connections. One activated at 50 s and retried
  // at 51 s starts with the longest pause; retried at 60 s, it starts with none.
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
      // The pause ends early on shutdown or when the server is no longer wanted, so neither has to
      // wait for the full delay.
      const bool stop =
          condition_.waitUntil(lock, steadyPoint(wakeAt), [&]() LYR_REQUIRES(mutex_) {
            return shutdownRequested_ || !record.shouldKeepConnecting();
          });
      if (stop) {
        break;
      }
      // Every failure below is met with mutex_ held again.
      std::optional<LyrStatus> refusal;
      try {
        if (connectOnce(record, reconnect, reclaimFirst)) {
          return;
        }
      } catch (const LyrError& e) {
        refusal = e.status();
      } catch (const LyrDetailedError& e) {
        refusal = e.status();
      } catch (const Exception& e) {
        if (pause.countFailure(e.message())) {
          LYR_LOG_WARNING << e.message() << " (attempt " << pause.attempts() << ")";
        }
      } catch (...) {
        pause.countFailure();
        LYR_LOG_WARNING << "Unexpected failure connecting: "
                        << exceptionMessage(std::current_exception()) << " (attempt "
                        << pause.attempts() << ")";
      }
      if (refusal) {
        pause.countFailure();
        // Only a lasting refusal by the master counts against the session. The first one, met
        // while reclaiming, switches to registering a new session with no pause. The next either
        // waits the configured time, where 2,000,000 us becomes 2000 ms, or gives up the session.
        // Shadows and temporary refusals just keep retrying.
        if (record.uuid == masterUuid_ &&
            record.kind == ConnectionRecord::Kind::kMetadataServer &&
            !isTemporaryRefusal(*refusal)) {
          if (reclaimFirst) {
            reclaimFirst = false;
            pause.set(0);
          } else if (config().keepRetryingAuth) {
            pause.set(static_cast<int64_t>(timing_.keepRetryingAuthPauseUs / 1000));
          } else {
            giveUpSession();
            reclaimFirst = false;
          }
        }
      }
      if (shutdownRequested_) {
        break;
      }
    }
  }
  // Worked out again because masterUuid_ may have changed while the lock was released.
  asShadow = record.uuid != masterUuid_;
  LYR_LOG_INFO << "Giving up " << (reconnect ? "re" : "") << "connecting to "
               << describeServer(record, asShadow) << ".";
  // The thread cannot join itself or remove its record, so it leaves this state for the dispatcher
  // and interrupts the poll to have it noticed at once.
  record.connectionState = ConnectionState::kGivenUp;
  multiplexer_.interrupt();
}

void MasterConnection::giveUpSession() {
  // The flag is set before the callback runs, so that the client unmounts exactly once, however
  // many threads meet a refusal, and no request waits for a session any more meanwhile.
  if (shutdownRequested_) {
    return;
  }
  LYR_LOG_ERROR << "Could not reclaim the old session or acquire a new one. Unmounting.";
  shutdownRequested_ = true;
  // Threads waiting for a session wake and throw on seeing the flag; the interrupt gets the
  // dispatcher out of its poll for the same reason.
  condition_.notifyAll();
  multiplexer_.interrupt();
  if (onUnmount_) {
    ScopedUnlock unlocked(mutex_);
    onUnmount_();
  }
}

// One attempt, entered and left with mutex_ held (also when it throws); true: the record has
// its connection.
bool MasterConnection::connectOnce(ConnectionRecord& record, bool reconnect, bool reclaimFirst) {
  const bool asShadow = record.uuid != masterUuid_;
  // The exchanges below run without mutex_, so they work on this copy and not on currentSession_,
  // which may change under them.
  const MetadataSession snapshot = currentSession_;
  const bool isServer = record.kind == ConnectionRecord::Kind::kMetadataServer;

  AprSocket socket;
  LyrVersion version;
  {
    ScopedUnlock unlocked(mutex_);
    socket.connect(record.address, masterConnectTimeoutUs());
    version = fetchServerInfo(socket);
  }
  record.serverVersion = version;

  if (version >= kFirstHaMasterVersion && isServer) {
    {
      ScopedUnlock unlocked(mutex_);
      syncTopology(socket, record, asShadow);
    }
    // The first HA metadata server reached starts the advertiser's record at its own address. That
    // record is of another kind and skips this block, so it starts no further one.
    if (!topologyAdvertiser_ && !shutdownRequested_) {
      topologyAdvertiser_ = std::make_unique<ConnectionRecord>(
          ConnectionRecord::Kind::kTopologyAdvertiser, "", socket.getRemoteAddress(), version);
      topologyAdvertiser_->startConnecting(*this, false);
    }
  }

  if (!asShadow) {
    if (reclaimFirst) {
      {
        ScopedUnlock unlocked(mutex_);
        reclaimSession(socket, snapshot, record, version);
      }
      setMasterVersion(version);
    } else {
      MetadataSession session;
      {
        ScopedUnlock unlocked(mutex_);
        session = registerNewSession(socket, record, version);
      }
      // The master can change during the unlocked registration. The new session is then abandoned
      // before it replaces the current one, and the loop tries again.
      if (record.uuid != masterUuid_) {
        throw MasterConnectionException("registered a new session with server " +
                                        record.address.toString() +
                                        " but it is no longer the master");
      }
      currentSession_ = std::move(session);
      setMasterVersion(version);
    }
  } else if (isServer) {
    ScopedUnlock unlocked(mutex_);
    tryRegisterToShadow(socket, snapshot, record);
  } else {
    LYR_LOG_INFO << "Successfully " << (reconnect ? "re" : "") << "connected to "
                 << describeServer(record, true) << ".";
  }

  // The record is given its connection only after every exchange has succeeded; a throw above
  // leaves it in kConnecting, ready for the next attempt.
  record.setConnection(std::move(socket), currentSession_.sessionId, takeConnectionId());
  if (masterUuid_ != kNonHaMasterUuid) {
    // Queued while mutex_ is still held, so it precedes whatever other threads queue on this
    // connection.
    record.connection->enqueuePacket(cltoma::haClusterTopology::build());
  }
  multiplexer_.interrupt();
  return true;
}

}  // namespace lyr
