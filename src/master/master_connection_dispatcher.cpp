// MasterConnection: the dispatcher thread that polls every live connection, completes
// requests, runs pushed-packet handlers, sends periodic packets and restarts records.
#include <chrono>
#include <thread>

#include "core/logging.h"
#include "master/master_connection.h"
#include "master/master_connection_internal.h"
#include "master/printable_text.h"

namespace lyr {

namespace {
// Repeats one cycle on one thread: deliver the replies of the last pass, poll the sockets for at
// most 100 ms, then step each record according to its state. mutex_ guards the records but is
// released around the poll, joins, handlers and packet generators, so state read before such a gap
// may be stale after it. Failures leave the pass as exceptions, and handlePassFailure() drops the
// connection they name. Other threads ask for a drop by setting kError and interrupting the poll;
// the discarding itself is done here.
constexpr uint64_t kPollTimeoutUs = 100'000;
// Spaces the repeated topology requests made while the master is missing: after one at 10.0 s, a
// pass at 11.9 s sends none and a pass at 12.1 s sends the next.
constexpr int64_t kTopologyRequestIntervalNs = 2'000'000'000;
}  // namespace

void MasterConnection::runDispatcher() {
  // Published before any work, because sendAndReceive() and waitForSession() compare it with their
  // own thread and refuse to block the thread that reads the replies.
  dispatcherThreadId_.store(std::this_thread::get_id());
  MutexLock lock(mutex_);
  while (!shutdownRequested_) {
    ScopedUnlock unlocked(mutex_);
    try {
      dispatcherLoop();
    } catch (...) {
      LYR_LOG_ERROR << "Unexpected exception in dispatcher thread: "
                    << exceptionMessage(std::current_exception());
      // Keeps a failure that repeats at once from spinning. mutex_ is not held during the sleep,
      // and dispatcherLoop() is then entered afresh, including its check for a missing session.
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
}

void MasterConnection::dispatcherLoop() {
  MutexLock lock(mutex_);
  if (currentSession_.sessionId == 0) {
    ScopedUnlock unlocked(mutex_);
    retryFirstSession();
  }
  // The master connection when requests wait in its queue after a pass: written before the
  // next poll, which would otherwise only report the socket writable.
  std::shared_ptr<LyrAsyncConnection> queued;
  while (!shutdownRequested_) {
    try {
      {
        ScopedUnlock unlocked(mutex_);
        // Replies go out before the poll may sleep for its full timeout. This also covers a pass
        // that took some replies and then ended in an exception.
        deliverReplies();
        if (queued) {
          // What the socket does not take now, the poll waits to write (and reports a failure).
          queued->writeQueuedNow();
          queued.reset();
        }
        multiplexer_.poll(kPollTimeoutUs);
        wakeupPending_.store(false);
      }
      if (!dispatcherPass()) {
        break;
      }
      ConnectionRecord* master = masterRecord();
      if (master != nullptr && master->connectionState == ConnectionState::kActive &&
          master->connection->wantsToWrite()) {
        queued = master->connection;
      }
    } catch (const MultiplexableException& e) {
      // Unwinding has taken mutex_ again by now, so the records can be changed here. An exception
      // that is not an Exception leaves the loop for runDispatcher().
      handlePassFailure(&e, std::current_exception());
    } catch (const Exception& e) {
      handlePassFailure(nullptr, std::current_exception());
    }
  }
  ScopedUnlock unlocked(mutex_);
  // The pass that ended the loop may have taken replies too; without this their callers would wait
  // until their deadline.
  deliverReplies();
}

// Every reply a pass took is handed over at once, and without mutex_, so that the woken
// callers and new requests do not queue behind the dispatcher; the callers wake each other.
void MasterConnection::deliverReplies() { ReplySlot::deliver(replies_); }

// One pass over the records; false when shutting down.
bool MasterConnection::dispatcherPass() {
  if (shutdownRequested_) {
    return false;
  }
  // Handlers and joins release the lock, and topology changes add records meanwhile: walk a
  // snapshot of the keys and find each record again.
  std::vector<std::string> uuids;
  uuids.reserve(metadataConnections_.size());
  for (const auto& entry : metadataConnections_) {
    uuids.push_back(entry.first);
  }
  bool anyServerConnected = false;
  for (const std::string& uuid : uuids) {
    ConnectionRecord* record = findRecord(uuid);
    if (record == nullptr) {
      continue;
    }
    switch (record->connectionState) {
      case ConnectionState::kDiscarded:
        removeRecord(uuid);
        break;
      case ConnectionState::kGivenUp:
        {
          ScopedUnlock unlocked(mutex_);
          // The thread must be joined before the record is removed or restarted: the destructor
          // and startConnecting() both assert that none is left.
          record->joinConnectingThread();
        }
        // Read after the join, as the membership can change while the lock is released. A server
        // that is back in the cluster gets a new connecting thread instead of being removed.
        if (shutdownRequested_ || record->membership != ClusterMembership::kInCluster) {
          removeRecord(uuid);
        } else {
          record->reconnectIfWanted(*this);
        }
        break;
      case ConnectionState::kConnected:
      case ConnectionState::kActive:
      case ConnectionState::kError:
        // An exception here ends the whole pass; the records after this one get their turn in the
        // next pass.
        handleConnectionEvents(*record);
        anyServerConnected = true;
        break;
      case ConnectionState::kIdle:
      case ConnectionState::kConnecting:
        break;
    }
  }

  if (!topologyAdvertiser_ || !topologyAdvertiser_->hasConnection()) {
    if (!anyServerConnected) {
      if (epoch_ != 0) {
        LYR_LOG_INFO << "There are no connections to metadata servers. Resetting epoch.";
      }
      epoch_ = 0;
    }
  } else {
    handleConnectionEvents(*topologyAdvertiser_);
    const bool masterKnown = masterUuid_ != kNoMasterUuid && masterUuid_ != kNonHaMasterUuid;
    // The advertiser is tested again because its handlers run without mutex_ and the pointer may
    // have changed meanwhile.
    if (!(anyServerConnected && masterKnown) && topologyAdvertiser_ &&
        topologyAdvertiser_->hasConnection() &&
        steadyNowNs() - lastTopologyRequest_ > kTopologyRequestIntervalNs) {
      LYR_LOG_INFO << "There is no connection to the master metadata server. "
                   << "Trying to fetch cluster topology again...";
      topologyAdvertiser_->connection->enqueuePacket(cltoma::haClusterTopology::build());
      lastTopologyRequest_ = steadyNowNs();
    }
  }

  refreshSession();
  sendPeriodicPackets();
  return !shutdownRequested_;
}

// Due periodic packets for every active server they target. The generators run with no lock
// held; the packets are queued afterwards on the connections that the targets were taken
// from, skipping any that went away meanwhile.
void MasterConnection::sendPeriodicPackets() {
  std::vector<std::shared_ptr<PeriodicRegistration>> registrations;
  {
    MutexLock registryLock(registryMutex_);
    registrations.assign(periodicPackets_.begin(), periodicPackets_.end());
  }
  if (registrations.empty()) {
    return;
  }
  struct Target {
    ConnectionRecord* record;
    uint64_t connectionId;
    LyrVersion version;
    bool master;
    bool advertiser;
  };
  std::vector<Target> targets;
  for (auto& [uuid, record] : metadataConnections_) {
    if (record->connectionState == ConnectionState::kActive) {
      targets.push_back({record.get(), record->connectionId, record->serverVersion,
                         uuid == masterUuid_, false});
    }
  }
  if (topologyAdvertiser_ && topologyAdvertiser_->connectionState == ConnectionState::kActive) {
    targets.push_back({topologyAdvertiser_.get(), topologyAdvertiser_->connectionId,
                       topologyAdvertiser_->serverVersion, false, true});
  }
  // The entries point into targets, which must not grow from here on: a reallocation would leave
  // them dangling.
  std::vector<std::pair<const Target*, NetworkPacket>> outgoing;
  {
    ScopedUnlock unlocked(mutex_);
    for (const auto& registration : registrations) {
      registration->use([&](PeriodicPacket& periodic) {
        // Asked once per registration, before the targets are walked, so one answer holds for all
        // servers in this round.
        if (!periodic.isDue()) {
          return;
        }
        for (const Target& target : targets) {
          // One question is asked per target: with an advertiser, a master and two shadows,
          // targetsShadows() is asked twice and the other two once each.
          const bool wanted = target.advertiser ? periodic.targetsAdvertiser()
                              : target.master   ? periodic.targetsMaster()
                                                : periodic.targetsShadows();
          if (!wanted || !periodic.acceptsVersion(target.version)) {
            continue;
          }
          if (auto packet = periodic.generate(target.version)) {
            outgoing.emplace_back(&target, std::move(*packet));
          }
        }
      });
    }
  }
  // Records are removed only by this thread, so the pointers still name live records; the
  // connection id tells whether the connection is still the one the packet was made for.
  for (auto& [target, packet] : outgoing) {
    ConnectionRecord& record = *target->record;
    if (record.connectionState == ConnectionState::kActive &&
        record.connectionId == target->connectionId) {
      record.connection->enqueuePacket(std::move(packet));
    }
  }
}

// Runs the handler with mutex_ released and turns whatever it throws into a MultiplexableException
// that names the source. A bad packet thus costs only its own connection, while a plain Exception
// would make handlePassFailure() drop all active metadata servers.
void MasterConnection::runPushedPacketHandler(ConnectionRecord& record,
                                              const NetworkPacket& packet,
                                              bool advertiserTopology) {
  Multiplexable* const source = record.connection.get();
  const uint32_t type = packet.header().type;
  std::string sourceUuid = record.uuid;
  bool handled = true;
  try {
    ScopedUnlock unlocked(mutex_);
    if (advertiserTopology) {
      handleAdvertiserTopology(packet);
    } else {
      handled = processSpecialPacket(packet, sourceUuid);
    }
  } catch (const Exception& e) {
    throw MultiplexableException(
        "failure handling pushed packet type=" + std::to_string(type), e, source);
  } catch (...) {
    throw MultiplexableException("failure handling pushed packet type=" + std::to_string(type) +
                                     ": " + exceptionMessage(std::current_exception()),
                                 source);
  }
  // A type listed as special always has a handler.
  LYR_ASSERT(handled);
}

// Activates a kConnected record or hands out the complete packets of an active one. Reasons to
// drop the connection are thrown, not acted on here, because handlePassFailure() does the
// discarding and decides about reconnecting.
void MasterConnection::handleConnectionEvents(ConnectionRecord& record) {
  LYR_ASSERT(record.hasConnection());
  const bool advertiser = &record == topologyAdvertiser_.get();
  if (record.connectionState == ConnectionState::kError) {
    throw MultiplexableException("error signaled by user thread", record.connection.get());
  }
  if (record.connectionState == ConnectionState::kConnected) {
    {
      ScopedUnlock unlocked(mutex_);
      record.joinConnectingThread();
    }
    record.activate(multiplexer_);
    // Requests wait on condition_ for a ready session, which this activation may have completed.
    condition_.notifyAll();
  } else if (record.connectionState == ConnectionState::kActive) {
    // A record keeps the session ID it connected with. If it carries 7 and the current session
    // becomes 8, the connection is dropped, and a reconnection picks up 8. The advertiser is
    // exempt.
    if (!advertiser && record.sessionId != currentSession_.sessionId) {
      throw MultiplexableException(
          "the connection's session (ID " + std::to_string(record.sessionId) + ") " +
              "has become obsolete; current session ID is " +
              std::to_string(currentSession_.sessionId) + ".",
          record.connection.get());
    }
    // The record stays alive while the lock is released: only this thread removes records.
    while (record.connection && record.connection->hasCompletePacket()) {
      NetworkPacket packet = record.connection->takePacket();
      const uint32_t type = packet.header().type;
      // Tested before the special types, so that a topology from the advertiser gets its own
      // handler even if the type is listed there as well.
      if (advertiser && type == matoan::haClusterTopology::kType) {
        runPushedPacketHandler(record, packet, true);
      } else if (specialPacketTypes_.count(type) > 0) {
        runPushedPacketHandler(record, packet, false);
      } else {
        const uint32_t id = packet.getMessageId();
        auto it = record.pendingRequests.find(id);
        if (it == record.pendingRequests.end()) {
          throw MultiplexableException(
              "wrong message ID (" + std::to_string(id) + ") received in packet type " + "#" +
                  std::to_string(type) + " " + "(packet length is " +
                  std::to_string(packet.header().length) + ")",
              record.connection.get());
        }
        replies_.emplace_back(std::move(it->second), std::move(packet));
        // The slot was moved out above, so an entry left behind would make discard() call fail()
        // through an empty pointer.
        record.pendingRequests.erase(it);
      }
    }
  } else {
    LYR_ASSERT(!"Impossible connection state in handleConnectionEvents()");
  }
  // Tested last, so packets that are already complete are handled and their replies taken before
  // the connection is dropped.
  if (record.connection && record.membership == ClusterMembership::kSuperseded) {
    throw MultiplexableException("server was superseded by another server and will be replaced",
                                 record.connection.get());
  }
}

void MasterConnection::failConnection(ConnectionRecord& record, const std::exception_ptr& error,
                                      bool asMaster) {
  // Discarding comes first because startConnecting() asserts that the record has no connection.
  record.discard(multiplexer_, error);
  record.reconnectIfWanted(*this);
  if (asMaster) {
    // Requests and waitForSession() measure from this moment how long the master has been missing
    // before they report that there is no connection.
    masterLostSince_ = steadyNowNs();
  }
}

// With mutex_ held, after a failed pass.
void MasterConnection::handlePassFailure(const MultiplexableException* failure,
                                         const std::exception_ptr& error) {
  if (failure != nullptr) {
    // The pointer is only compared, so a connection that no record holds any more matches nothing
    // and changes nothing.
    Multiplexable* broken = failure->multiplexable();
    if (topologyAdvertiser_ && topologyAdvertiser_->connection &&
        topologyAdvertiser_->connection.get() == broken) {
      LYR_LOG_WARNING << "Connection to topology advertiser lost: " << failure->message();
      if (topologyAdvertiser_->connectionState == ConnectionState::kConnected) {
        // discard() asserts kActive or kError, so a connection that failed before its activation
        // is moved to kError first.
        topologyAdvertiser_->connectionState = ConnectionState::kError;
      }
      topologyAdvertiser_->discard(multiplexer_, error);
      topologyAdvertiser_->reconnectIfWanted(*this);
      return;
    }
    for (auto& [uuid, record] : metadataConnections_) {
      if (record->connection && record->connection.get() == broken) {
        const bool isMaster = uuid == masterUuid_;
        LYR_LOG_WARNING << "Exception: connection to " << describeServer(*record, !isMaster)
                        << " lost: " << failure->message();
        if (record->connectionState == ConnectionState::kConnected) {
          record->connectionState = ConnectionState::kError;
        }
        failConnection(*record, error, isMaster);
        return;
      }
    }
    return;
  }
  LYR_LOG_WARNING << "Exception: failed to poll metadata servers: " << exceptionMessage(error);
  for (auto& [uuid, record] : metadataConnections_) {
    // With no connection named, the failure is charged to all metadata servers being polled. Those
    // in kConnected are not in the multiplexer yet and stay.
    if (record->connectionState == ConnectionState::kActive ||
        record->connectionState == ConnectionState::kError) {
      record->discard(multiplexer_, error);
      record->reconnectIfWanted(*this);
    }
  }
  masterLostSince_ = steadyNowNs();
}

}  // namespace lyr
