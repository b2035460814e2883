// MasterConnection: the client's link to the metadata servers of a volume: the topology
// advertiser, the master holding the session, and the shadows. One record per server, one
// connecting thread per (re)connecting record, one dispatcher thread polling every live
// connection, and the client's metadata session (registration, reclaim, refresh, close).
// Thread-safe. Locks, always in this order: registryMutex_ (routines, periodic packets),
// handlerMutex_ (pushed-packet handlers, held while one runs), mutex_ (records, session,
// master identity, epoch) with condition_. Requests throw MasterConnectionException,
// TimeoutException or LyrError. Requests sent again after a lost connection may run twice at
// the master: that is the protocol's contract with the client.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/element_eraser_guard.h"
#include "core/network_address.h"
#include "master/master_connection_types.h"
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
  using RoutineList = std::list<SessionRoutine>;
  using PeriodicPacketList = std::list<PeriodicPacket>;

  using Timing = MasterConnectionTiming;

  // One metadata server (or the topology advertiser). Guarded by mutex_ of its connection.
  class ConnectionRecord {
   public:
    enum class Kind : int32_t { kTopologyAdvertiser = 0, kMetadataServer = 1 };

    ConnectionRecord(Kind kind, std::string uuid, NetworkAddress address,
                     LyrVersion serverVersion);
    // Wraps an already connected socket (the advertiser of the first session).
    ConnectionRecord(Kind kind, std::string uuid, LyrVersion serverVersion, AprSocket socket,
                     uint32_t sessionId);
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
    void setConnection(AprSocket socket, uint32_t sessionId);
    void discard(Multiplexer& multiplexer, const std::exception_ptr& error);
    // Fails every pending request and leaves a fresh promise under each id, so that a late
    // reply is taken silently.
    void failPendingRequests(const std::exception_ptr& error);

    Kind kind;
    std::string uuid;
    NetworkAddress address;
    LyrVersion serverVersion;
    uint32_t sessionId = 0;
    std::unique_ptr<LyrAsyncConnection> connection;
    ConnectionState connectionState = ConnectionState::kIdle;
    ClusterMembership membership = ClusterMembership::kInCluster;
    std::unordered_map<uint32_t, std::promise<NetworkPacket>> pendingRequests;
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
  void initialize();
  // Stops every thread and unregisters the session; never fails. Call once.
  void closeSession();

  // ---- requests ----
  // Sends `request` (its message id is replaced per attempt) to the master and waits for the
  // reply; expectedType 0 accepts any type. Retries on a new master within request-timeout.
  // Refused on the dispatcher thread, which alone reads replies.
  MasterResponse sendAndReceive(NetworkPacket& request, uint32_t expectedType);
  // Queues a one-way message to the master.
  void sendMessage(NetworkPacket packet);
  // Writes `request` on a socket no multiplexer drives and reads until the expected reply.
  NetworkPacket exchangeSynchronously(Socket& socket, NetworkPacket request,
                                      uint32_t expectedType, uint64_t timeoutUs);
  void waitForSession(uint64_t timeoutUs);
  // Condemns the active connection to the server of that UUID.
  void closeOnProtocolError(const std::string& uuid);

  // ---- registrations ----
  ElementEraserGuard<RoutineList> addSessionRoutine(SessionRoutineKind kind,
                                                    SessionRoutine routine);
  // Installs or replaces the handler of a pushed packet type, for the life of the connection.
  // Not from a handler.
  void setPacketHandler(uint32_t type, PacketHandler handler);
  ElementEraserGuard<PeriodicPacketList> addPeriodicPacket(PeriodicPacket packet);
  // Runs the handler of the packet's type; false when there is none.
  bool processSpecialPacket(const NetworkPacket& packet, const std::string& sourceUuid);

  // ---- accessors ----
  LyrVersion getMasterVersion() const;
  uint32_t getSessionId() const;
  std::string getMasterUuid() const;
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
  std::vector<RecordView> recordViews() const;

  // The server's name in log lines (control characters of the UUID escaped).
  static std::string describeServer(const ConnectionRecord& record, bool asShadow);
  // "epoch E with N server(s): MA uuid a.b.c.d:p, SH ..."
  static std::string formatTopology(uint64_t epoch, const std::vector<HaClusterServer>& servers);

 private:
  friend class ConnectionRecord;
  using Lock = std::unique_lock<std::mutex>;

  // records and states
  bool isSessionReady() const;  // mutex_ held
  ConnectionRecord* findRecord(const std::string& uuid);  // mutex_ held
  ConnectionRecord* masterRecord();                        // mutex_ held
  void connectingThreadLoop(ConnectionRecord& record, bool reconnect);
  bool connectOnce(ConnectionRecord& record, bool reconnect, bool& reclaimFirst, Lock& lock);
  void removeRecord(const std::string& uuid);  // mutex_ held

  // requests and dispatcher
  uint32_t takeMessageId() { return nextMessageId_++; }  // mutex_ held
  void runDispatcher();
  void dispatcherLoop();
  bool dispatcherPass(Lock& registryLock, Lock& lock);
  void handleConnectionEvents(ConnectionRecord& record, Lock& lock);
  void handlePassFailure(const MultiplexableException* failure, const std::exception_ptr& error);
  void sendPeriodicPackets();
  void failConnection(ConnectionRecord& record, const std::exception_ptr& error, bool asMaster);

  // session
  void attemptFirstSession();
  void retryFirstSession();
  void tryToEstablishFirstSession();
  LyrVersion fetchServerInfo(Socket& socket);
  MetadataSession registerNewSession(AprSocket& socket, const ConnectionRecord& record);
  MetadataSession registerSession(AprSocket& socket, LyrVersion masterVersion);
  MetadataSession registerGssapiSession(AprSocket& socket, LyrVersion masterVersion);
  void reclaimSession(AprSocket& socket, const MetadataSession& session,
                      const ConnectionRecord& record);
  void reclaimOldSession(AprSocket& socket, const MetadataSession& session);
  void registerToShadow(AprSocket& socket, const MetadataSession& session);
  void tryRegisterToShadow(AprSocket& socket, const MetadataSession& session,
                           const ConnectionRecord& record);
  std::unique_ptr<EncryptedSocket> startTls(AprSocket& socket);
  void endTls(std::unique_ptr<EncryptedSocket>& tls);
  void handleTlsBandwidthConfiguration(Socket& tls);
  void refreshSession();
  void unregister(LyrAsyncConnection& connection);

  // topology
  matoan::haClusterTopology::Topology fetchTopology(Socket& socket);
  void syncTopology(AprSocket& socket, ConnectionRecord& record, bool asShadow);
  void handleTopologyPacket(const NetworkPacket& packet, const std::string& sourceUuid);
  void handleAdvertiserTopology(const NetworkPacket& packet);
  void handleDemotion(const NetworkPacket& packet, const std::string& sourceUuid);
  // `masterEntry`: index of the entry that names the master (the sender for a server's own
  // topology; the master entry of an advertiser's), or none.
  void applyTopology(uint64_t epoch, const std::vector<HaClusterServer>& servers,
                     ConnectionRecord& source, bool fromAdvertiser);
  void setMasterVersion(LyrVersion version);
  void dropMaster();  // mutex_ held: no master from now on, lost since now
  std::string knownUuids() const;  // mutex_ held

  uint32_t nextMessageId_ = 1;
  std::unique_ptr<ConnectionRecord> topologyAdvertiser_;
  uint64_t epoch_ = 0;
  int64_t lastTopologyRequest_;  // steady ns
  std::string masterUuid_;
  std::unordered_map<std::string, std::unique_ptr<ConnectionRecord>> metadataConnections_;
  std::atomic<uint32_t> masterVersion_{0};  // packed LyrVersion, read without the lock
  MetadataSession currentSession_;
  int64_t masterLostSince_;  // steady ns
  bool shutdownRequested_ = false;
  mutable std::mutex mutex_;  // records, masterUuid_, currentSession_, epoch_, time points,
                              // shutdownRequested_, specialPacketTypes_
  std::condition_variable condition_;
  std::thread dispatcherThread_;
  std::atomic<std::thread::id> dispatcherThreadId_{};
  InterruptibleMultiplexer multiplexer_;
  std::mutex registryMutex_;  // sessionRoutines_, periodicPackets_
  std::map<int, RoutineList> sessionRoutines_;
  PeriodicPacketList periodicPackets_;
  std::mutex handlerMutex_;  // packetHandlers_; held while a handler runs
  std::unordered_set<uint32_t> specialPacketTypes_;
  std::map<uint32_t, PacketHandler> packetHandlers_;
  std::function<void()> onUnmount_;
  const Timing timing_;
};

}  // namespace lyr
