// MasterConnection: the HA topology: fetching it, checking a new connection against it,
// applying pushed topologies (new servers, servers leaving or superseded, master changes) and
// demotion notices.
#include <unordered_set>

#include "core/logging.h"
#include "master/master_connection.h"
#include "master/master_connection_internal.h"
#include "master/printable_text.h"

namespace lyr {

using master_detail::masterConnectTimeoutUs;

namespace {

// A topology is refused when it lists more servers than a client will open connections to.
void checkTopologySize(const matoan::haClusterTopology::Topology& topology) {
  // The limit is inclusive: a list of exactly kMaxTopologyServers entries passes.
  if (topology.servers.size() > kMaxTopologyServers) {
    throw MasterConnectionException("malformed topology: " +
                                    std::to_string(topology.servers.size()) +
                                    " servers listed, at most " +
                                    std::to_string(kMaxTopologyServers) + " accepted");
  }
}

// Wrapped as an exception_ptr so that failPendingRequests can hand the same error to requests that
// other code is waiting on.
std::exception_ptr notMasterError() {
  return std::make_exception_ptr(LyrError(LyrStatus::kNotMaster));
}

}  // namespace

// For the log only. Epoch 7 with master a and shadow b gives "epoch 7 with 2 server(s): MA a", the
// address, then ", SH b" and its address.
std::string MasterConnection::formatTopology(uint64_t epoch,
                                             const std::vector<HaClusterServer>& servers) {
  std::string text = "epoch " + std::to_string(epoch) + " " + "with " +
                     std::to_string(servers.size()) + " server(s): ";
  bool first = true;
  for (const HaClusterServer& server : servers) {
    if (!first) {
      text += ", ";
    }
    first = false;
    text += server.role == HaNodeRole::kMaster ? "MA" : "SH";
    // UUIDs arrive from the network, so control characters are escaped before they can break up a
    // log line.
    text += " " + escapeControlCharacters(server.uuid) + " " + server.address.toString();
  }
  return text;
}

// Blocks on the network, so it is called without mutex_. The size check comes before the list is
// used anywhere.
matoan::haClusterTopology::Topology MasterConnection::fetchTopology(Socket& socket) {
  NetworkPacket reply =
      exchangeSynchronously(socket, cltoma::haClusterTopology::build(),
                            matoan::haClusterTopology::kType, masterConnectTimeoutUs());
  auto topology = matoan::haClusterTopology::deserialize(reply.bytes());
  checkTopologySize(topology);
  return topology;
}

// Checks, before registration, that the server just reached is the one the client expects and has
// the expected role. Any mismatch throws and ends the attempt, but the news it brought is handed
// to applyTopology first.
void MasterConnection::syncTopology(AprSocket& socket, ConnectionRecord& record, bool asShadow) {
  auto topology = fetchTopology(socket);
  const std::string peer = socket.getRemoteAddress().toString();
  MutexLock lock(mutex_);
  LYR_LOG_DEBUG << "Received topology by sync request to " << describeServer(record, asShadow)
                << ": " << formatTopology(topology.epoch, topology.servers);
  // An equal epoch is accepted, since the server normally repeats what is already known: at epoch
  // 7, a topology with 6 is refused while 7 and 8 pass.
  if (topology.epoch < epoch_) {
    throw MasterConnectionException("Received topology with epoch " +
                                    std::to_string(topology.epoch) + ", " +
                                    "which is less than the current epoch " +
                                    std::to_string(epoch_) + ", " + "from " + peer);
  }
  if (topology.servers.empty()) {
    // The server's own entry must come first; a list without it says nothing about the server.
    throw MasterConnectionException("malformed topology from " + peer + ": no server listed");
  }
  epoch_ = topology.epoch;
  const HaClusterServer& first = topology.servers.front();
  if (first.uuid != record.uuid) {
    // Applied before the exception, so that the other servers in the list are not lost with this
    // attempt.
    applyTopology(topology.epoch, topology.servers, record, false);
    // Set after applyTopology, which marks a record missing from the list as kOutOfCluster; the
    // stronger state has to be the last one written.
    record.membership = ClusterMembership::kSuperseded;
    throw MasterConnectionException(
        "the server at " + record.address.toString() + " " + "has reported a changed UUID (from " +
        escapeControlCharacters(record.uuid) + " " + "to " + escapeControlCharacters(first.uuid) +
        "); giving up connecting");
  }
  if (first.role == HaNodeRole::kShadow && !asShadow) {
    // If this server was the current master, applyTopology also fails its pending requests and
    // drops it as master.
    applyTopology(topology.epoch, topology.servers, record, false);
    throw MasterConnectionException("client wants to register to " + record.address.toString() +
                                    " " + "as the master, but the server reports that it is a "
                                    "shadow now");
  }
  if (first.role == HaNodeRole::kMaster && asShadow) {
    // Here applyTopology makes this server the new master, so giving up the shadow registration
    // does not lose the change.
    applyTopology(topology.epoch, topology.servers, record, false);
    throw MasterConnectionException("client wants to register to " + record.address.toString() +
                                    " " + "as a shadow, but the server reports that it is the "
                                    "master now");
  }
}

// Handles a topology sent by one of the metadata servers. The packet is parsed and checked before
// mutex_ is taken, so a malformed one changes nothing.
void MasterConnection::handleTopologyPacket(const NetworkPacket& packet,
                                            const std::string& sourceUuid) {
  auto topology = matoan::haClusterTopology::deserialize(packet.bytes());
  checkTopologySize(topology);
  LYR_LOG_DEBUG << "Received topology from '" << escapeControlCharacters(sourceUuid)
                << "': " << formatTopology(topology.epoch, topology.servers);
  MutexLock lock(mutex_);
  ConnectionRecord* record = findRecord(sourceUuid);
  if (record == nullptr) {
    LYR_LOG_DEBUG << "Ignoring the topology from '" << escapeControlCharacters(sourceUuid)
                  << "'; " << "known UUIDs: " << knownUuids();
    return;
  }
  // Connections deliver independently, so an older list can arrive late. It is only logged and
  // dropped here, whereas syncTopology treats it as an error.
  if (topology.epoch < epoch_) {
    LYR_LOG_INFO << "Received outdated topology from "
                 << describeServer(*record, record->uuid != masterUuid_) << ": " << "epoch "
                 << topology.epoch << " < " << epoch_;
    return;
  }
  epoch_ = topology.epoch;
  applyTopology(topology.epoch, topology.servers, *record, false);
}

// Like handleTopologyPacket, but the advertiser has no entry among the metadata servers, and the
// order of its list says nothing about the sender. The flag passed at the end tells applyTopology
// so.
void MasterConnection::handleAdvertiserTopology(const NetworkPacket& packet) {
  auto topology = matoan::haClusterTopology::deserialize(packet.bytes());
  checkTopologySize(topology);
  LYR_LOG_DEBUG << "Received topology from the topology advertiser: "
                << formatTopology(topology.epoch, topology.servers);
  MutexLock lock(mutex_);
  // tryToEstablishFirstSession resets the advertiser when it starts over, so it may be gone by
  // now.
  if (!topologyAdvertiser_) {
    return;
  }
  if (topology.epoch < epoch_) {
    LYR_LOG_INFO << "Received outdated topology from " << describeServer(*topologyAdvertiser_, true)
                 << ": " << "epoch " << topology.epoch << " < " << epoch_;
    return;
  }
  epoch_ = topology.epoch;
  applyTopology(topology.epoch, topology.servers, *topologyAdvertiser_, true);
}

// Runs with mutex_ held, after the caller has checked the epoch. Step 1 only validates and
// prepares; master, membership and connections change from step 2 on, so a list rejected in step 1
// leaves them untouched.
void MasterConnection::applyTopology(uint64_t epoch, const std::vector<HaClusterServer>& servers,
                                     ConnectionRecord& source, bool fromAdvertiser) {
  // Without a session there is nothing the servers could be registered for, and after shutdown no
  // connection may be started.
  if (shutdownRequested_ || currentSession_.sessionId == 0) {
    return;
  }
  // Set by the first logged change. It keeps the header to one line and also tells the end of the
  // method whether the dispatcher needs waking.
  bool headerLogged = false;
  auto header = [&]() LYR_REQUIRES(mutex_) {
    if (!headerLogged) {
      LYR_LOG_INFO << "Received new HA topology from "
                   << describeServer(source, source.uuid != masterUuid_) << ": "
                   << formatTopology(epoch, servers);
      headerLogged = true;
    }
  };

  // 1. Known servers must keep their addresses; unknown ones get new records.
  std::unordered_set<std::string> present;
  std::vector<std::unique_ptr<ConnectionRecord>> prepared;
  for (const HaClusterServer& server : servers) {
    if (present.count(server.uuid) > 0) {
      continue;  // listed twice: the first entry counts
    }
    if (ConnectionRecord* record = findRecord(server.uuid)) {
      if (record->address != server.address) {
        LYR_LOG_WARNING << "Got topology with changed address for UUID "
                        << escapeControlCharacters(server.uuid) << "; " << "old address: "
                        << record->address.toString() << ", "
                        << "new address: " << server.address.toString() << "; ignoring.";
        // One changed address discards the whole list, including new servers already prepared,
        // which are destroyed on return.
        return;
      }
    } else {
      // Held back until step 4: by then the master UUID is settled, and the loop of step 3 does
      // not mistake new records for old ones.
      prepared.push_back(std::make_unique<ConnectionRecord>(
          ConnectionRecord::Kind::kMetadataServer, server.uuid, server.address, server.version));
    }
    present.insert(server.uuid);
  }

  // 2. Master change. A server speaks for itself in its first entry; the advertiser's list
  // names the master in the entry with the master role.
  const HaClusterServer* masterEntry = nullptr;
  bool masterListedAsShadow = false;
  if (!servers.empty()) {
    if (!fromAdvertiser) {
      const HaClusterServer& first = servers.front();
      if (first.role == HaNodeRole::kMaster) {
        masterEntry = &first;
      } else if (first.uuid == masterUuid_) {
        // A server's own demotion counts only if that server is the current master; what it says
        // about others further down the list is not used here.
        masterListedAsShadow = true;
      }
    } else {
      for (const HaClusterServer& server : servers) {
        if (server.role == HaNodeRole::kMaster) {
          masterEntry = &server;
          break;
        }
        if (server.uuid == masterUuid_) {
          masterListedAsShadow = true;
        }
      }
      if (masterEntry != nullptr) {
        // Matters when one UUID is listed both as shadow and as master: the master role wins, and
        // the current master is not dropped by the second branch below.
        masterListedAsShadow = false;
      }
    }
  }
  if (masterEntry != nullptr && masterEntry->uuid != masterUuid_) {
    header();
    LYR_LOG_INFO << "  * master UUID changed from " << escapeControlCharacters(masterUuid_)
                 << " to " << escapeControlCharacters(masterEntry->uuid);
    if (masterUuid_ != kNoMasterUuid) {
      // Must come before masterUuid_ is overwritten, while masterRecord() still finds the old
      // master. Its waiting requests fail with kNotMaster, because that server will no longer
      // answer them as master.
      if (ConnectionRecord* old = masterRecord()) {
        old->failPendingRequests(notMasterError());
      }
    }
    masterUuid_ = masterEntry->uuid;
    setMasterVersion(masterEntry->version);
    condition_.notifyAll();
  } else if (masterListedAsShadow) {
    header();
    LYR_LOG_INFO << "  * the server with UUID " << escapeControlCharacters(masterUuid_)
                 << " is no longer the master.";
    if (ConnectionRecord* old = masterRecord()) {
      // Same order as above: the requests are failed while the record can still be found as the
      // master's.
      old->failPendingRequests(notMasterError());
    }
    dropMaster();
    condition_.notifyAll();
  }

  // 3. Servers that left the cluster or came back.
  for (auto& [uuid, record] : metadataConnections_) {
    // Evaluated after step 2, so the log lines show each server in its new role.
    const bool asShadow = uuid != masterUuid_;
    if (present.count(uuid) > 0) {
      if (record->membership == ClusterMembership::kOutOfCluster) {
        header();
        LYR_LOG_INFO << "  * " << describeServer(*record, asShadow) << " is back to the cluster.";
        record->membership = ClusterMembership::kInCluster;
      } else if (record->membership == ClusterMembership::kSuperseded) {
        header();
        LYR_LOG_WARNING << describeServer(*record, asShadow)
                        << " has been superseded by another server, but it is now back to the "
                           "cluster. This is probably a bug; ignoring.";
      }
    } else if (record->membership == ClusterMembership::kInCluster) {
      header();
      LYR_LOG_INFO << "  * " << describeServer(*record, asShadow) << " is not in cluster anymore.";
      // The record stays in the map, which lets a server that returns later be recognised and
      // marked kInCluster again.
      record->membership = ClusterMembership::kOutOfCluster;
    }
  }

  // 4. New servers; one at the address of a known server supersedes it.
  for (auto& fresh : prepared) {
    header();
    // Copied because the record is moved into the map before they are used again.
    const std::string uuid = fresh->uuid;
    const NetworkAddress address = fresh->address;
    LYR_LOG_INFO << "  * " << "adding a new connection to "
                 << describeServer(*fresh, uuid != masterUuid_);
    // The insertion cannot collide: step 1 prepared only UUIDs without a record, and each of them
    // once.
    ConnectionRecord& record = *metadataConnections_.emplace(uuid, std::move(fresh)).first->second;
    record.startConnecting(*this, false);
    for (auto& [otherUuid, other] : metadataConnections_) {
      // If a is known at some address and b is now listed there, b gets the connection and a
      // becomes kSuperseded, even if step 3 had just marked it kOutOfCluster.
      if (otherUuid != uuid && other->address == address) {
        LYR_LOG_INFO << "  * the new connection replaces the one for UUID "
                     << escapeControlCharacters(otherUuid);
        other->membership = ClusterMembership::kSuperseded;
      }
    }
  }

  if (headerLogged) {
    multiplexer_.interrupt();
  }
}

// Any known server gets its notice acknowledged, but only one from the current master changes
// state here. A notice from an unknown source is logged and ignored.
void MasterConnection::handleDemotion(const NetworkPacket& /*packet*/,
                                      const std::string& sourceUuid) {
  MutexLock lock(mutex_);
  ConnectionRecord* record = findRecord(sourceUuid);
  if (record == nullptr) {
    LYR_LOG_DEBUG << "Ignoring markNotMaster request from '"
                  << escapeControlCharacters(sourceUuid) << "'; " << "known UUIDs: "
                  << knownUuids();
    return;
  }
  if (sourceUuid == masterUuid_) {
    LYR_LOG_INFO << "Received demotion notification from " << describeServer(*record, false);
    // Fails the waiting requests before dropMaster, while this server still counts as the master.
    record->failPendingRequests(notMasterError());
    dropMaster();
  }
  if (record->hasConnection()) {
    // Queues the acknowledgement and interrupts the multiplexer, so that it goes out without
    // waiting for other traffic.
    record->connection->enqueuePacket(cltoma::markNotMaster::build());
    multiplexer_.interrupt();
  }
}

}  // namespace lyr
