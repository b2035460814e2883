// MasterConnection: the client's link to the metadata servers of a volume: the topology
// advertiser, the master holding the session, and the shadows. One record per server, one
// connecting thread per (re)connecting record, one dispatcher thread polling every live
// connection, and the client's metadata session (registration, reclaim, refresh, close).
// Thread-safe. Locks: mutex_ (records, session, master identity, epoch) with condition_, and
// registryMutex_ (the lists of session routines, periodic packets and pushed-packet handlers),
// taken after mutex_ when both are held and never held while anything else is locked or any
// callable runs. Session routines, pushed-packet handlers and periodic generators run with no
// lock of the connection held, each under its own registration's run mutex (see
// callback_registration.h): they may register, send requests (not from the dispatcher thread)
// or block without stalling the registries, and once a guard is destroyed or a handler
// replaced, no call of the old callable runs any more.
// A request that finds no other in flight on its connection writes its own packet (unless
// another thread is writing); the dispatcher alone reads, writes what the callers leave, all
// at once, and hands the replies of a pass over without waking every caller itself (see
// reply_slot.h).
// Requests throw MasterConnectionException, TimeoutException or LyrError. Requests sent again
// after a lost connection may run twice at the master: that is the protocol's contract with
// the client.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/deadline.h"
#include "core/element_eraser_guard.h"
#include "core/network_address.h"
#include "core/thread_annotations.h"
#include "master/callback_registration.h"
#include "master/master_connection_types.h"
#include "master/reply_slot.h"
#include "net/apr_socket.h"
#include "net/encrypted_socket.h"
#include "net/lyr_async_connection.h"
#include "net/multiplexer.h"
#include "protocol/common_replies.h"
#include "protocol/session_messages.h"

namespace lyr {

// Fixed limits of the link, replaceable by tests only.
struct MasterConnectionTiming {
  uint64_t noDataLimitUs = 10'000'000;            // a connection silent this long is dropped
  uint64_t keepAlivePeriodUs = 2'000'000;         // period of the keep-alive packet
  uint64_t keepRetryingAuthPauseUs = 60'000'000;  // between refused registrations
};

class MasterConnection {
 public:
  using RoutineRegistration = CallbackRegistration<SessionRoutine>;
  using PeriodicRegistration = CallbackRegistration<PeriodicPacket>;
  using HandlerRegistration = CallbackRegistration<PacketHandler>;
  using RoutineList = std::list<std::shared_ptr<RoutineRegistration>>;
  using PeriodicPacketList = std::list<std::shared_ptr<PeriodicRegistration>>;

  using Timing = MasterConnectionTiming;

  // One metadata server (or the topology advertiser).
  // Ownership: metadataConnections_ (or topologyAdvertiser_) owns the record; only the
  // dispatcher thread removes records (and the first-session set-up, before the dispatcher
  // polls), and never one whose connecting thread is still running, so the connecting thread
  // and a dispatcher pass that released mutex_ may keep a reference to it. A record owns its
  // connection and its connecting thread. The fields that change are guarded by the owning
  // MasterConnection's mutex_; kind, uuid and address never change.
  class ConnectionRecord {
   public:
    enum class Kind : int32_t { kTopologyAdvertiser = 0, kMetadataServer = 1 };

    ConnectionRecord(Kind kind, std::string uuid, NetworkAddress address,
                     LyrVersion serverVersion);
    // Wraps an already connected socket (the advertiser of the first session).
    ConnectionRecord(Kind kind, std::string uuid, LyrVersion serverVersion, AprSocket socket,
                     uint32_t sessionId, uint64_t connectionId);
    ConnectionRecord(const ConnectionRecord&) = delete;
    ConnectionRecord& operator=(const ConnectionRecord&) = delete;
    // Fails every pending request; the connecting thread must have been joined.
    ~ConnectionRecord();

    bool hasConnection() const;
    bool shouldKeepConnecting() const;
    void startConnecting(MasterConnection& owner, bool reconnect);
    void reconnectIfWanted(MasterConnection& owner);
    // The caller releases mutex_ around the join.
    void joinConnectingThread();
    void activate(Multiplexer& multiplexer);
    // `connectionId` names this connection instance for good (MasterConnection never reuses one).
    void setConnection(AprSocket socket, uint32_t sessionId, uint64_t connectionId);
    void discard(Multiplexer& multiplexer, const std::exception_ptr& error);
    // Fails every pending request and leaves its slot under its id, so that a late reply is
    // dropped silently.
    void failPendingRequests(const std::exception_ptr& error);

    const Kind kind;
    const std::string uuid;
    const NetworkAddress address;
    LyrVersion serverVersion;
    uint32_t sessionId = 0;
    // Shared only with a request's thread writing its own packet out (without mutex_): the
    // record stays the owner, and a discarded connection closes once that write is over.
    std::shared_ptr<LyrAsyncConnection> connection;
    uint64_t connectionId = 0;  // of `connection`; 0 while there is none
    ConnectionState connectionState = ConnectionState::kIdle;
    ClusterMembership membership = ClusterMembership::kInCluster;
    std::unordered_map<uint32_t, std::shared_ptr<ReplySlot>> pendingRequests;
    std::unique_ptr<std::thread> connectingThread;
    int64_t connectedSince;     // steady ns
    int64_t disconnectedSince;  // steady ns
    uint32_t connectionCount = 0;
  };

  // `onUnmount` runs once, from a connecting thread holding no lock, when the session can be
  // neither reclaimed nor replaced. Starts no thread and opens no connection.
  explicit MasterConnection(std::function<void()> onUnmount, Timing timing = {});
  MasterConnection(const MasterConnection&) = delete;
  MasterConnection& operator=(const MasterConnection&) = delete;
  // Requires closeSession() after a session or a dispatcher existed.
  ~MasterConnection();

  // ---- session life ----
  // Registers the keep-alive, establishes the first session (with back-off until
  // master-connect-timeout; in the background with delayed-init) and starts the dispatcher.
  void initialize() LYR_EXCLUDES(mutex_, registryMutex_);
  // Stops every thread and unregisters the session; never fails. Call once.
  void closeSession() LYR_EXCLUDES(mutex_, registryMutex_);

  // ---- requests ----
  // Sends `request` (its message id is replaced per attempt) to the master and waits for the
  // reply; expectedType 0 accepts any type. Retries on a new master within request-timeout.
  // Refused on the dispatcher thread, which alone reads replies.
  MasterResponse sendAndReceive(NetworkPacket& request, uint32_t expectedType)
      LYR_EXCLUDES(mutex_);
  // Queues a one-way message to the master.
  void sendMessage(NetworkPacket packet) LYR_EXCLUDES(mutex_);
  // Writes `request` on a socket no multiplexer drives and reads until the expected reply.
  NetworkPacket exchangeSynchronously(Socket& socket, NetworkPacket request,
                                      uint32_t expectedType, uint64_t timeoutUs);
  void waitForSession(uint64_t timeoutUs) LYR_EXCLUDES(mutex_);
  // Condemns the connection that carried `response` (its server's UUID and the connection
  // instance), if it is still active; a newer connection to the same server is left alone.
  void closeOnProtocolError(const MasterResponse& response) LYR_EXCLUDES(mutex_);

  // ---- registrations ----
  // Destroying an armed guard removes the routine and waits for a run of it on another thread
  // to end. Any thread, handlers and routines included.
  ElementEraserGuard<RoutineList> addSessionRoutine(SessionRoutineKind kind,
                                                    SessionRoutine routine)
      LYR_EXCLUDES(registryMutex_);
  // Installs or replaces the handler of a pushed packet type, for the life of the connection.
  // Returns once the replaced handler (if any) runs no more. Any thread, handlers included.
  void setPacketHandler(uint32_t type, PacketHandler handler)
      LYR_EXCLUDES(mutex_, registryMutex_);
  ElementEraserGuard<PeriodicPacketList> addPeriodicPacket(PeriodicPacket packet)
      LYR_EXCLUDES(registryMutex_);
  // Runs the handler of the packet's type; false when there is none. Whatever the handler
  // throws comes out as MasterConnectionException "failure running a special packet handler
  // type=<type>" with it as cause.
  bool processSpecialPacket(const NetworkPacket& packet, const std::string& sourceUuid)
      LYR_EXCLUDES(mutex_, registryMutex_);

  // ---- accessors ----
  LyrVersion getMasterVersion() const;
  uint32_t getSessionId() const LYR_EXCLUDES(mutex_);
  std::string getMasterUuid() const LYR_EXCLUDES(mutex_);
  // One row per record for the connections file, under mutex_.
  struct RecordView {
    bool advertiser = false;
    std::string uuid;
    NetworkAddress address;
    bool hasConnection = false;
    uint32_t sessionId = 0;
    bool master = false;
    ConnectionState state = ConnectionState::kIdle;
    ClusterMembership membership = ClusterMembership::kInCluster;
  };
  std::vector<RecordView> recordViews() const LYR_EXCLUDES(mutex_);

  // The server's name in log lines (control characters of the UUID escaped).
  static std::string describeServer(const ConnectionRecord& record, bool asShadow);
  // "epoch E with N server(s): MA uuid a.b.c.d:p, SH ..."
  static std::string formatTopology(uint64_t epoch, const std::vector<HaClusterServer>& servers);

 private:
  friend class ConnectionRecord;

  // records and states
  bool isSessionReady() const LYR_REQUIRES(mutex_);
  ConnectionRecord* findRecord(const std::string& uuid) LYR_REQUIRES(mutex_);
  ConnectionRecord* masterRecord() LYR_REQUIRES(mutex_);
  uint64_t takeConnectionId() LYR_REQUIRES(mutex_) { return nextConnectionId_++; }
  void connectingThreadLoop(ConnectionRecord& record, bool reconnect) LYR_EXCLUDES(mutex_);
  bool connectOnce(ConnectionRecord& record, bool reconnect, bool reclaimFirst)
      LYR_REQUIRES(mutex_);
  // The session can be neither reclaimed nor replaced: shut down, and unmount exactly once.
  void giveUpSession() LYR_REQUIRES(mutex_);
  void removeRecord(const std::string& uuid) LYR_REQUIRES(mutex_);

  // requests and dispatcher
  uint32_t takeMessageId() LYR_REQUIRES(mutex_) { return nextMessageId_++; }
  MasterResponse awaitReply(ReplySlot& slot, const Deadline& deadline,
                            uint32_t type, uint32_t expectedType, const std::string& sourceUuid,
                            uint64_t connectionId) LYR_EXCLUDES(mutex_);
  // Makes the dispatcher look at the send queues soon; any thread, any lock.
  void wakeDispatcher() noexcept;
  // Writes what is queued on `connection` from the calling thread, waking the dispatcher for
  // what is left. Without mutex_ (the caller keeps the connection alive).
  void sendQueued(LyrAsyncConnection& connection) noexcept LYR_EXCLUDES(mutex_);
  // Fulfils the requests whose replies the last pass took. Dispatcher thread, without mutex_.
  void deliverReplies() LYR_EXCLUDES(mutex_);
  void runDispatcher() LYR_EXCLUDES(mutex_);
  void dispatcherLoop() LYR_EXCLUDES(mutex_);
  bool dispatcherPass() LYR_REQUIRES(mutex_);
  void handleConnectionEvents(ConnectionRecord& record) LYR_REQUIRES(mutex_);
  // Runs the handler of a pushed packet without mutex_; a failure condemns only `record`.
  void runPushedPacketHandler(ConnectionRecord& record, const NetworkPacket& packet,
                              bool advertiserTopology) LYR_REQUIRES(mutex_);
  void handlePassFailure(const MultiplexableException* failure, const std::exception_ptr& error)
      LYR_REQUIRES(mutex_);
  void sendPeriodicPackets() LYR_REQUIRES(mutex_);
  void failConnection(ConnectionRecord& record, const std::exception_ptr& error, bool asMaster)
      LYR_REQUIRES(mutex_);
  std::vector<std::shared_ptr<RoutineRegistration>> routinesOf(SessionRoutineKind kind)
      LYR_EXCLUDES(registryMutex_);
  void runSessionRoutines(SessionRoutineKind kind, Socket& socket, LyrVersion version)
      LYR_EXCLUDES(mutex_, registryMutex_);

  // session
  void attemptFirstSession() LYR_EXCLUDES(mutex_);
  void retryFirstSession() LYR_EXCLUDES(mutex_);
  void tryToEstablishFirstSession() LYR_EXCLUDES(mutex_);
  LyrVersion fetchServerInfo(Socket& socket) LYR_EXCLUDES(mutex_);
  MetadataSession registerNewSession(AprSocket& socket, const ConnectionRecord& record,
                                     LyrVersion version) LYR_EXCLUDES(mutex_);
  MetadataSession registerSession(AprSocket& socket, LyrVersion masterVersion)
      LYR_EXCLUDES(mutex_);
  MetadataSession registerGssapiSession(AprSocket& socket, LyrVersion masterVersion)
      LYR_EXCLUDES(mutex_);
  void reclaimSession(AprSocket& socket, const MetadataSession& session,
                      const ConnectionRecord& record, LyrVersion version) LYR_EXCLUDES(mutex_);
  void reclaimOldSession(AprSocket& socket, const MetadataSession& session)
      LYR_EXCLUDES(mutex_);
  void registerToShadow(AprSocket& socket, const MetadataSession& session) LYR_EXCLUDES(mutex_);
  void tryRegisterToShadow(AprSocket& socket, const MetadataSession& session,
                           const ConnectionRecord& record) LYR_EXCLUDES(mutex_);
  std::unique_ptr<EncryptedSocket> startTls(AprSocket& socket);
  void endTls(std::unique_ptr<EncryptedSocket>& tls);
  void handleTlsBandwidthConfiguration(Socket& tls) LYR_EXCLUDES(mutex_);
  void refreshSession() LYR_REQUIRES(mutex_);
  void unregister(LyrAsyncConnection& connection, uint32_t sessionId);

  // topology
  matoan::haClusterTopology::Topology fetchTopology(Socket& socket) LYR_EXCLUDES(mutex_);
  void syncTopology(AprSocket& socket, ConnectionRecord& record, bool asShadow)
      LYR_EXCLUDES(mutex_);
  void handleTopologyPacket(const NetworkPacket& packet, const std::string& sourceUuid)
      LYR_EXCLUDES(mutex_);
  void handleAdvertiserTopology(const NetworkPacket& packet) LYR_EXCLUDES(mutex_);
  void handleDemotion(const NetworkPacket& packet, const std::string& sourceUuid)
      LYR_EXCLUDES(mutex_);
  void applyTopology(uint64_t epoch, const std::vector<HaClusterServer>& servers,
                     ConnectionRecord& source, bool fromAdvertiser) LYR_REQUIRES(mutex_);
  void setMasterVersion(LyrVersion version);
  void dropMaster() LYR_REQUIRES(mutex_);  // no master from now on, lost since now
  std::string knownUuids() const LYR_REQUIRES(mutex_);

  // Main lock. Taken before registryMutex_ when both are held.
  mutable Mutex mutex_;
  CondVar condition_;  // with mutex_: sessions, masters, pauses of connecting threads
  uint32_t nextMessageId_ LYR_GUARDED_BY(mutex_) = 1;
  uint64_t nextConnectionId_ LYR_GUARDED_BY(mutex_) = 1;  // never reused
  std::unique_ptr<ConnectionRecord> topologyAdvertiser_ LYR_GUARDED_BY(mutex_);
  uint64_t epoch_ LYR_GUARDED_BY(mutex_) = 0;
  int64_t lastTopologyRequest_ LYR_GUARDED_BY(mutex_);  // steady ns
  std::string masterUuid_ LYR_GUARDED_BY(mutex_);
  std::unordered_map<std::string, std::unique_ptr<ConnectionRecord>> metadataConnections_
      LYR_GUARDED_BY(mutex_);
  std::atomic<uint32_t> masterVersion_{0};  // packed LyrVersion, read without the lock
  MetadataSession currentSession_ LYR_GUARDED_BY(mutex_);
  int64_t masterLostSince_ LYR_GUARDED_BY(mutex_);  // steady ns
  bool shutdownRequested_ LYR_GUARDED_BY(mutex_) = false;
  // Types that have a handler; a type is added only once its handler is in packetHandlers_.
  std::unordered_set<uint32_t> specialPacketTypes_ LYR_GUARDED_BY(mutex_);
  std::thread dispatcherThread_;  // started by initialize, joined by closeSession
  std::atomic<std::thread::id> dispatcherThreadId_{};
  InterruptibleMultiplexer multiplexer_;  // thread-safe; polled by the dispatcher alone
  // Set from a request's wake-up until the dispatcher's poll has returned: later requests of
  // the same wake-up skip the interrupt.
  std::atomic<bool> wakeupPending_{false};
  // Replies taken from the connections in a pass, each with its request's slot, handed over
  // once the pass has released mutex_. Dispatcher thread only.
  std::vector<ReplySlot::Delivery> replies_;

  // Leaf lock: nothing else is taken, and nothing runs, while it is held.
  Mutex registryMutex_ LYR_ACQUIRED_AFTER(mutex_);
  std::map<int, RoutineList> sessionRoutines_ LYR_GUARDED_BY(registryMutex_);
  PeriodicPacketList periodicPackets_ LYR_GUARDED_BY(registryMutex_);
  std::map<uint32_t, std::shared_ptr<HandlerRegistration>> packetHandlers_
      LYR_GUARDED_BY(registryMutex_);

  const std::function<void()> onUnmount_;
  const Timing timing_;
};

}  // namespace lyr
