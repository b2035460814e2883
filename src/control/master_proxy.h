// MasterProxy: lets command-line tools on this machine reach the master through the client's
// own session. It listens on a loopback TCP port the system chooses; each tool connection gets
// a worker thread that reads one packet at a time, answers the tool messages itself (through
// the client's services, under the tool's identity) and forwards every other master request
// over the client's master connection, replying in request order.
// Who the tool is comes from the kernel, never from its messages: a tool's claimed uid and gid
// must be its own user's (the superuser may claim any), and requests forwarded for a peer that
// is neither the superuser nor the mount owner go out only when they are exactly in a form
// known here and their identity is its own; paths of tool messages are resolved by the master
// under the tool's identity. At most kMaxConnections tool connections and kMaxOpenFiles files
// opened for tools, of which a user other than the superuser and the mount owner holds at most
// kMaxConnectionsPerUser and kMaxOpenFilesPerUser. WARNING lines are rate-bounded.
// Threads: the accept thread and one worker per connection; construction and destruction on
// one thread. mutex_ guards stopping and the workers list, filesMutex_ the files held per user;
// neither is taken under the other.
// The constructor throws the listen socket's SocketException; nothing runs then.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/peer_identity.h"
#include "core/clock.h"
#include "core/log_rate_limiter.h"
#include "core/thread_annotations.h"
#include "net/listen_socket.h"
#include "protocol/packet.h"

namespace lyr {

class DataService;
class MasterClient;
class MetadataService;
// The fields most tool requests start with: the caller's identity and the path.
struct ToolCall;

class MasterProxy {
 public:
  static constexpr size_t kMaxConnections = 256;
  static constexpr size_t kMaxOpenFiles = 1024;
  static constexpr size_t kMaxConnectionsPerUser = 32;
  static constexpr size_t kMaxOpenFilesPerUser = 128;

  struct Settings {
    std::chrono::microseconds requestTimeout{30'000'000};
    bool decomposePaths = false;
    // Set: a Unix socket in this directory is asked for (this build cannot listen on one).
    std::optional<std::string> unixSocketDir;
    uint16_t unixSocketMode = 0666;
    uint32_t mountOwner = 0;  // whose forwarded requests go as they are, like the superuser's
    // Who is at the other end of an accepted socket; the kernel's answer by default.
    std::function<std::optional<PeerIdentity>(AprSocket&)> identifyPeer;
    // Times a tool's silence against requestTimeout (tests hand in their own).
    Clock* clock = &defaultClock();

    // The values of the process-wide configuration; the mount owner is this process's user.
    static Settings fromConfiguration();
  };

  // One tool connection's state, owned by its worker thread.
  struct ProxyContext {
    std::optional<PeerIdentity> peer;  // empty: the kernel could not name the peer
    bool privileged = false;           // superuser or mount owner
    // Run when the connection ends, front first; handlers insert at the front.
    std::list<std::function<void()>> cleanupRoutines;
  };

  MasterProxy(MetadataService& metadataService, DataService& dataService,
              MasterClient& masterClient, Settings settings = Settings::fromConfiguration());
  MasterProxy(const MasterProxy&) = delete;
  MasterProxy& operator=(const MasterProxy&) = delete;
  // Stops accepting, waits for every worker to end (a worker inside a request finishes it).
  ~MasterProxy();

  bool usesTcpSocket() const { return tcpSocket_ != nullptr; }
  bool usesUnixSocket() const { return !usesTcpSocket(); }
  uint32_t getTcpAddress() const { return tcpSocket_ ? tcpSocket_->boundAddress() : 0; }
  uint16_t getTcpPort() const { return tcpSocket_ ? tcpSocket_->boundPort() : 0; }
  std::string getUnixSocketPath() const { return ""; }

  // Answers one tool packet; failures of the handlers and of forwarding pass through.
  NetworkPacket handlePacket(NetworkPacket request, ProxyContext& context);

  // Files held open for tools right now.
  size_t openFileCount() const { return openFiles_.load(); }
  // Tool connections being served right now (a worker whose tool has gone no longer counts).
  size_t connectionCount() const LYR_EXCLUDES(mutex_);

 private:
  struct ProxyWorker;

  void acceptLoop();
  void acceptOnce() LYR_REQUIRES(mutex_);
  void reapFinishedWorkers() LYR_REQUIRES(mutex_);
  void runWorker(ProxyWorker& worker);
  bool isStopping();
  ProxyContext makeContext(AprSocket& socket) const;
  // Whether one more connection of `context`'s peer fits beside the open ones.
  bool admitConnection(const ProxyContext& context) LYR_REQUIRES(mutex_);
  // Takes a place among the files held for tools; false when none is left for the peer.
  bool reserveOpenFile(const ProxyContext& context);
  void releaseOpenFile(const ProxyContext& context) noexcept;
  // Whether a WARNING line may be logged now (logs the count of the lines dropped before).
  bool admitWarning() noexcept;

  // Tool messages answered here, by type.
  NetworkPacket handleSnapshot(const NetworkPacket& request, const ProxyContext& context);
  NetworkPacket handleExchangeData(const NetworkPacket& request, const ProxyContext& context);
  NetworkPacket handleListLocks(const NetworkPacket& request, const ProxyContext& context);
  NetworkPacket handleListOpenFiles(const NetworkPacket& request, const ProxyContext& context);
  NetworkPacket handleOpenFile(const NetworkPacket& request, ProxyContext& context);
  NetworkPacket handleSubtreeSetSpecialIds(const NetworkPacket& request,
                                           const ProxyContext& context);
  NetworkPacket handleSubtreeGetSpecialIds(const NetworkPacket& request,
                                           const ProxyContext& context);
  NetworkPacket handleSetPermissions(const NetworkPacket& request, const ProxyContext& context);
  NetworkPacket handleCreateObjectStorageLink(const NetworkPacket& request,
                                              const ProxyContext& context);
  NetworkPacket handleGetObjectStorageLink(const NetworkPacket& request,
                                           const ProxyContext& context);
  NetworkPacket handleDeleteObjectStorageLink(const NetworkPacket& request,
                                              const ProxyContext& context);
  NetworkPacket handleFindObjectStorageLinks(const NetworkPacket& request,
                                             const ProxyContext& context);
  NetworkPacket handleSubtreeSetFlags(const NetworkPacket& request, const ProxyContext& context);
  NetworkPacket handleSubtreeGetFlags(const NetworkPacket& request, const ProxyContext& context);
  NetworkPacket forward(NetworkPacket request, const ProxyContext& context);

  // The common steps after decoding: the identity check, path decomposition and the request
  // context. False when the identity is refused.
  bool adoptIdentity(const ProxyContext& context, uint32_t uid, uint32_t gid, uint32_t pid,
                     std::initializer_list<std::string*> paths,
                     const std::vector<uint32_t>& extraGroups = {});
  bool adoptIdentity(const ProxyContext& context, ToolCall& call);
  uint32_t inodeOf(const std::string& path);

  MasterClient& masterClient_;
  MetadataService& metadataService_;
  DataService& dataService_;
  const Settings settings_;
  std::unique_ptr<ListenSocket> listenSocket_;
  ListenSocketTCP* tcpSocket_ = nullptr;  // the listen socket when it is a TCP one
  std::atomic<size_t> openFiles_{0};
  Mutex filesMutex_;
  // Files held for tools, by the uid of the peer that opened them; no entry for privileged peers.
  std::map<uint32_t, size_t> openFilesByUser_ LYR_GUARDED_BY(filesMutex_);
  LogRateLimiter warningLines_;

  mutable Mutex mutex_;
  CondVar workersChanged_;
  bool stopping_ LYR_GUARDED_BY(mutex_) = false;
  std::list<ProxyWorker> workers_ LYR_GUARDED_BY(mutex_);
  bool lastIterationFailed_ = false;  // accept thread only
  std::thread acceptThread_;
};

}  // namespace lyr
