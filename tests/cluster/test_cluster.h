// A local LYR cluster for tests, benchmarks and demos, in this process: a topology advertiser
// and a master with any number of shadows, each listening on 127.0.0.1, sharing one in-memory
// state; sessions (password, TLS, Kerberos, reclaim, shadow registration), HA topology and
// role changes, fault injection, scripted replies and a log of every packet received.
// RAII: the constructor starts every server, the destructor stops them and joins every
// thread. All methods are thread-safe. Throws std::runtime_error when a port cannot be bound,
// std::invalid_argument for a bad argument (unknown server, no master, no such session).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/lyr_version.h"
#include "core/network_address.h"
#include "protocol/packet.h"
#include "tests/cluster/cluster_core.h"
#include "tests/cluster/s3_endpoint.h"
#include "tests/cluster/server_listener.h"

namespace lyr::test {

class TestCluster {
 public:
  struct Options {
    int shadows = 0;
    uint8_t chunkSizeBits = kDefaultChunkSizeBits;
    // TLS around registration: the server certificate and key default to the test PKI's.
    bool tls = false;
    std::string tlsCertFile;
    std::string tlsKeyFile;
    // Kerberos registration; the service key comes from `keytab`, else from KRB5_KTNAME.
    bool kerberos = false;
    std::string keytab;
    // user -> password; empty: every user and password is accepted.
    std::map<std::string, std::string> passwords;
    // One server below 2.11.0 that is itself the master, reached at the advertiser's address.
    bool nonHa = false;
    // Version of every component (non-HA: default 2.10.0).
    std::optional<LyrVersion> version;
    // 0: any free port. Server ports by index (0 = the first master); missing entries are 0.
    uint16_t advertiserPort = 0;
    std::vector<uint16_t> serverPorts;
    // Chunk servers started with the cluster, the layout of new files (default: one plain
    // copy) and the most bytes their blocks may take together (0: no limit), past which chunk
    // writes are refused with "No space left".
    int chunkservers = 0;
    std::optional<ChunkLayout> layout;
    uint64_t storeLimit = 0;
  };

  explicit TestCluster(Options options);
  TestCluster() : TestCluster(Options{}) {}
  ~TestCluster();
  TestCluster(const TestCluster&) = delete;
  TestCluster& operator=(const TestCluster&) = delete;

  // The address the client is given.
  NetworkAddress advertiser() const;
  // Metadata server i (0 is the first master, 1..n the first shadows).
  NetworkAddress serverAddress(int index) const;
  std::string serverUuid(int index) const;
  int serverCount() const;
  // The server holding the master role, if any.
  std::optional<int> masterIndex() const;
  uint64_t epoch() const;
  // "<role> 127.0.0.1:<port>" pairs, one per listener: advertiser, master, shadow1, ...,
  // chunkserver0, chunkserver1, ...
  std::vector<std::pair<std::string, NetworkAddress>> addressLines() const;

  ClusterCore& core() { return *core_; }
  FaultInjector& faults() { return core_->faults; }
  const PacketLog& packets() const { return core_->log; }

  // The master answers the next `uses` requests of `type` (-1: all) with `bytes`, the
  // request's message id written in unless `patchMessageId` is false. Returns the rule's id.
  uint64_t script(uint32_t type, std::vector<uint8_t> bytes, int uses = -1,
                  bool patchMessageId = true, const std::string& component = "master");

  std::vector<ClientSession> sessions() const;
  std::optional<ClientSession> session(uint32_t id) const;
  uint32_t markNotMasterAcks() const;

  // Sends `packet` on every open connection of the session to the master; returns how many.
  // Throws std::invalid_argument when the session has none.
  size_t push(uint32_t sessionId, const NetworkPacket& packet);
  // Makes shadow `index` the master (the old master, if any, is demoted first).
  void promoteShadow(int index);
  // The master steps down: matoan::markNotMaster to its sessions, then a new topology.
  void demoteMaster();
  // Every server pushes its topology to its registered connections and the advertiser to its
  // own. Without `epoch` the epoch grows by one; with it, that epoch is sent and kept only if
  // higher (so an outdated topology can be sent).
  void pushTopology(std::optional<uint64_t> epoch = std::nullopt);
  // Drops every connection of the master; its sessions survive when `keepSessions`.
  void restartMaster(bool keepSessions);

  void setChunkSizeBits(uint8_t bits);
  // "advertiser", "master", "shadow<i>" or "server<i>".
  void setVersion(const std::string& component, const LyrVersion& version);
  void setChunkservers(std::vector<ListedChunkserver> chunkservers);
  // The bandwidth configuration (flags: bit 0 limits per user; the limited groups), pushed to
  // every registered session now and after every later registration.
  void setBandwidthLimits(uint64_t flags, std::vector<std::string> groups);
  // Bandwidth grants for `group` draw from a budget of `bytes`, refilled at `bytesPerSecond`.
  void setBandwidthBudget(const std::string& group, uint64_t bytes, uint64_t bytesPerSecond = 0);
  void setBandwidthGrantTerms(const BandwidthGrantTerms& terms);
  std::vector<BandwidthRequestRecord> bandwidthRequests() const;
  // Version 0 to 3 of the change notices; std::invalid_argument for another.
  void setChangeNoticeVersion(uint32_t version);
  // How long a session outlives the last of its connections to the master.
  void setSessionLifetime(std::chrono::milliseconds lifetime);
  // Ends the session at once, as if its lifetime had run out.
  void endSession(uint32_t sessionId);
  // The confirmation the mandatory-lock announcements ask for (default kConfirm).
  void setMandatoryLockConfirmationMode(ConfirmationMode mode);
  std::vector<LockModel::Acknowledgement> mandatoryLockAcknowledgements() const;
  // What the clients' lock reports said that the master does not hold, one line each.
  std::vector<std::string> lockReportMismatches() const;
  // Ties the file to the object `key` of `bucket` (through the bucket's object-storage link,
  // made when missing) and marks it a stub; returns the link's name.
  std::string linkToObject(uint32_t inode, const std::string& bucket, const std::string& key,
                           const std::string& region = "us-east-1");
  // Every credential the master hands out from now on is the one `endpoint` accepts for its
  // key id; a replaced key id is forgotten there.
  void attachS3Endpoint(S3Endpoint& endpoint);
  // Waits until the session has ended (unregistered or expired), at most `limit`.
  bool waitForSessionEnd(uint32_t sessionId,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  ServerListener& listenerOf(int index) const;
  int resolveServer(const std::string& component) const;
  size_t pushToServer(int index, const NetworkPacket& packet, bool registeredOnly);
  void sendTopologies(uint64_t epoch);

  std::unique_ptr<ClusterCore> core_;
  std::unique_ptr<ServerListener> advertiser_;  // none without HA
  std::vector<std::unique_ptr<ServerListener>> servers_;
};

}  // namespace lyr::test
