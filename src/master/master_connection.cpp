// MasterConnection: construction, accessors, registrations and pushed-packet handlers.
#include "master/master_connection.h"

#include <atomic>
#include <utility>

#include "core/gauge_registry.h"
#include "core/logging.h"
#include "master/master_connection_internal.h"
#include "master/printable_text.h"

namespace lyr {

namespace master_detail {

// The local static looks the counter up once, on first use, and keeps the reference. Its
// initialization is thread-safe, so callers need no lock.
StatsRegistry::Counter& requestsTotal() {
  static StatsRegistry::Counter& counter =
      StatsRegistry::instance().getCounter("MasterConn.requests.total");
  return counter;
}

Gauge& requestsPending() {
  static Gauge& gauge = GaugeRegistry::instance().gauge("MasterConn.requests.pending");
  return gauge;
}

namespace {
// Both statistics exist from program start, not from the first request.
[[maybe_unused]] const bool kStatisticsRegistered = (requestsTotal(), requestsPending(), true);
}  // namespace

}  // namespace master_detail

// masterLostSince_ copies lastTopologyRequest_, so the latter must stay declared first in the
// class. Both start at the same instant: a new connection counts as without a master since its
// construction.
MasterConnection::MasterConnection(std::function<void()> onUnmount, Timing timing)
    : lastTopologyRequest_(steadyNowNs()),
      masterLostSince_(lastTopologyRequest_),
      multiplexer_(256),
      onUnmount_(std::move(onUnmount)),
      timing_(timing) {
  // With the default timing this is 10 s against a keep-alive period of 2 s, so a limit set in
  // tests should stay well above that period.
  multiplexer_.setReceiveTimeout(timing_.noDataLimitUs);
}

// Reads the session without mutex_, so no other thread may still use the object. The asserts hold
// after closeSession(), or when neither a session nor a dispatcher ever existed.
MasterConnection::~MasterConnection() {
  LYR_ASSERT(currentSession_.sessionId == 0 || shutdownRequested_);
  LYR_ASSERT(!dispatcherThread_.joinable());
  multiplexer_.removeAll();
}

// The version is packed into one atomic word, so a reader without mutex_ never sees parts of two
// versions. Until the first setMasterVersion the word is 0.
LyrVersion MasterConnection::getMasterVersion() const {
  return LyrVersion::fromPacked(masterVersion_.load(std::memory_order_seq_cst));
}

void MasterConnection::setMasterVersion(LyrVersion version) {
  masterVersion_.store(version.packed(), std::memory_order_seq_cst);
}

uint32_t MasterConnection::getSessionId() const {
  MutexLock lock(mutex_);
  return currentSession_.sessionId;
}

std::string MasterConnection::getMasterUuid() const {
  MutexLock lock(mutex_);
  return masterUuid_;
}

// A session id alone is not enough: after dropMaster the id remains, but there is no master to
// send to. The master's record must also exist and have a connection.
bool MasterConnection::isSessionReady() const {
  if (currentSession_.sessionId == 0 || masterUuid_ == kNoMasterUuid) {
    return false;
  }
  auto it = metadataConnections_.find(masterUuid_);
  return it != metadataConnections_.end() && it->second->hasConnection();
}

// Returns nullptr for an unknown UUID. The map holds records by pointer, so adding others does not
// move this one, but the result is valid only until the record is removed.
MasterConnection::ConnectionRecord* MasterConnection::findRecord(const std::string& uuid) {
  auto it = metadataConnections_.find(uuid);
  return it == metadataConnections_.end() ? nullptr : it->second.get();
}

MasterConnection::ConnectionRecord* MasterConnection::masterRecord() {
  return findRecord(masterUuid_);
}

void MasterConnection::removeRecord(const std::string& uuid) {
  // Clears the master first so that masterUuid_ does not name an erased record. Unlike dropMaster,
  // this leaves masterLostSince_ alone.
  if (uuid == masterUuid_) {
    masterUuid_ = kNoMasterUuid;
  }
  // Destroys the record with its connection, so its connecting thread must have been joined
  // before.
  metadataConnections_.erase(uuid);
}

// Only the role is lost: the server's record, its connection and the session id stay as they are.
void MasterConnection::dropMaster() {
  masterUuid_ = kNoMasterUuid;
  masterLostSince_ = steadyNowNs();
}

// The order is that of an unordered map, so it can differ between calls. No records give an empty
// string.
std::string MasterConnection::knownUuids() const {
  std::string result;
  for (const auto& [uuid, record] : metadataConnections_) {
    if (!result.empty()) {
      result += ", ";
    }
    result += escapeControlCharacters(uuid);
  }
  return result;
}

// Reads only kind, uuid and address, which never change, so it needs no lock. For the advertiser
// asShadow has no effect.
std::string MasterConnection::describeServer(const ConnectionRecord& record, bool asShadow) {
  if (record.kind == ConnectionRecord::Kind::kTopologyAdvertiser) {
    return "the topology advertiser at " + record.address.toString();
  }
  std::string text = asShadow ? "the shadow metadata server at " : "the master metadata server at ";
  text += record.address.toString();
  if (!record.uuid.empty()) {
    text += " (UUID " + escapeControlCharacters(record.uuid) + ")";
  }
  return text;
}

// Copies all rows under a single hold of mutex_, so they agree with each other about which server
// is the master.
std::vector<MasterConnection::RecordView> MasterConnection::recordViews() const {
  MutexLock lock(mutex_);
  std::vector<RecordView> views;
  // The thread-safety analysis checks a lambda as a function of its own, so it has to state again
  // that mutex_ is held.
  auto view = [this](const ConnectionRecord& record, bool advertiser) LYR_REQUIRES(mutex_) {
    RecordView v;
    v.advertiser = advertiser;
    v.uuid = record.uuid;
    v.address = record.address;
    v.hasConnection = record.hasConnection();
    v.sessionId = record.sessionId;
    v.master = !advertiser && record.uuid == masterUuid_;
    v.state = record.connectionState;
    v.membership = record.membership;
    return v;
  };
  for (const auto& [uuid, record] : metadataConnections_) {
    views.push_back(view(*record, false));
  }
  if (topologyAdvertiser_) {
    views.push_back(view(*topologyAdvertiser_, true));
  }
  return views;
}

// ---- registrations ----

ElementEraserGuard<MasterConnection::RoutineList> MasterConnection::addSessionRoutine(
    SessionRoutineKind kind, SessionRoutine routine) {
  // Shared by the list, the guard's callback and the snapshots routinesOf hands out, so a routine
  // erased during a run stays alive until that run is over.
  auto registration = std::make_shared<RoutineRegistration>(std::move(routine));
  MutexLock lock(registryMutex_);
  RoutineList& list = sessionRoutines_[static_cast<int>(kind)];
  list.push_back(registration);
  // std::prev(list.end()) is the new element only while the lock is still held. The iterator and
  // the list reference stay valid later, since neither std::list nor std::map moves its elements
  // when others are added.
  return ElementEraserGuard<RoutineList>(list, std::prev(list.end()), &registryMutex_,
                                         [registration] { registration->retire(); });
}

ElementEraserGuard<MasterConnection::PeriodicPacketList> MasterConnection::addPeriodicPacket(
    PeriodicPacket packet) {
  auto registration = std::make_shared<PeriodicRegistration>(std::move(packet));
  MutexLock lock(registryMutex_);
  periodicPackets_.push_back(registration);
  return ElementEraserGuard<PeriodicPacketList>(periodicPackets_,
                                                std::prev(periodicPackets_.end()),
                                                &registryMutex_,
                                                [registration] { registration->retire(); });
}

// Copies the pointers so that the routines can run after registryMutex_ is released. A kind
// without routines gives an empty vector.
std::vector<std::shared_ptr<MasterConnection::RoutineRegistration>>
MasterConnection::routinesOf(SessionRoutineKind kind) {
  MutexLock lock(registryMutex_);
  const RoutineList& list = sessionRoutines_[static_cast<int>(kind)];
  return {list.begin(), list.end()};
}

void MasterConnection::runSessionRoutines(SessionRoutineKind kind, Socket& socket,
                                          LyrVersion version) {
  // A routine removed meanwhile is skipped; one added meanwhile takes part from the next time.
  for (const auto& routine : routinesOf(kind)) {
    // The result of use is ignored, since a retired routine needs no replacement here, unlike a
    // handler in processSpecialPacket.
    routine->use([&](SessionRoutine& call) { call(socket, version); });
  }
}

void MasterConnection::setPacketHandler(uint32_t type, PacketHandler handler) {
  auto registration = std::make_shared<HandlerRegistration>(std::move(handler));
  std::shared_ptr<HandlerRegistration> replaced;
  {
    MutexLock lock(registryMutex_);
    // For a type without a handler, operator[] first creates a null entry, so replaced is null and
    // there is nothing to retire.
    replaced = std::exchange(packetHandlers_[type], registration);
  }
  {
    // Comes after the handler is in packetHandlers_; in the other order a type could be listed as
    // special while no handler can be found for it. The two locks are taken one after the other,
    // not nested.
    MutexLock lock(mutex_);
    specialPacketTypes_.insert(type);
  }
  if (replaced) {
    // Runs with both locks released because it waits for a running call of the old handler, and
    // that call may itself need one of them.
    replaced->retire();
  }
}

bool MasterConnection::processSpecialPacket(const NetworkPacket& packet,
                                            const std::string& sourceUuid) {
  const uint32_t type = packet.header().type;
  // Looks the handler up again when use refuses a retired one. setPacketHandler stores the
  // successor before it retires the old handler, so the next lookup finds the new one.
  for (;;) {
    std::shared_ptr<HandlerRegistration> handler;
    {
      MutexLock lock(registryMutex_);
      auto it = packetHandlers_.find(type);
      if (it == packetHandlers_.end()) {
        return false;
      }
      // The copied pointer keeps the handler alive once the lock is gone, so the handler may
      // itself call setPacketHandler.
      handler = it->second;
    }
    try {
      if (handler->use([&](PacketHandler& call) { call(packet, sourceUuid); })) {
        return true;
      }
      // Replaced while this thread looked it up: its successor takes the packet.
    } catch (...) {
      throw MasterConnectionException(
          "failure running a special packet handler type=" + std::to_string(type),
          std::current_exception());
    }
  }
}

}  // namespace lyr
