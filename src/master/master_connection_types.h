// The vocabulary of the master connection: its exceptions, the session it holds, the states and
// cluster membership of its connection records, session routines, pushed-packet handlers and
// periodic packets, and the version thresholds that decide what a master understands.
// Plain values and constants; PeriodicPacket is owned by the connection's registry (guarded by
// its registry mutex). Nothing here locks or throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/exception.h"
#include "core/lyr_version.h"
#include "core/stopwatch.h"
#include "net/socket.h"
#include "protocol/packet.h"

namespace lyr {

// Every failure of the master connection.
LYR_DEFINE_EXCEPTION(MasterConnectionException, Exception);
// A failure of the first session that is worth another attempt.
LYR_DEFINE_EXCEPTION(MasterConnectionTemporaryIssue, MasterConnectionException);

// Below this a server has no HA: it is the master itself and is never asked for a topology.
inline constexpr LyrVersion kFirstHaMasterVersion{2, 11, 0};
// Lowest master version whose registration carries the registration flags.
inline constexpr LyrVersion kFirstRegistrationFlagsVersion{2, 14, 1};
// Lowest master version that is told about a refreshed session.
inline constexpr LyrVersion kFirstSessionRefreshVersion{5, 11, 1};
// Lowest master version whose registration carries the local host name.
inline constexpr LyrVersion kFirstLocalHostnameVersion{5, 13, 0};

// UUID of a master reached without HA, and the UUID text while no master is known.
inline constexpr const char* kNonHaMasterUuid = "non-HA";
inline constexpr const char* kNoMasterUuid = "???";

// A topology listing more servers than this is refused as malformed: every server costs a
// connection record and a thread.
inline constexpr size_t kMaxTopologyServers = 255;

// The client's session with the master.
struct MetadataSession {
  uint32_t sessionId = 0;  // 0: no session
  std::string sessionToken;  // secret: needed for reclaim and shadow registration; never logged
  LyrVersion masterVersion;  // the master's version at registration or last refresh
  uint64_t registrationFlags = 0;  // as sent at registration (0 for forms without flags)
};

// State of a connection record; values are shown by the connections file.
enum class ConnectionState : int32_t {
  kIdle = 0,        // no connection, no thread
  kConnecting = 1,  // the connecting thread runs
  kGivenUp = 2,     // the connecting thread ended without a connection; not yet joined
  kConnected = 3,   // a fresh connection the dispatcher has not taken over yet
  kActive = 4,      // polled by the dispatcher
  kError = 5,       // condemned by a user thread; the dispatcher will discard it
  kDiscarded = 6,   // closed; waits for a restart or for removal
};

// Whether the last applied topology lists the server of a record.
enum class ClusterMembership : int32_t {
  kInCluster = 0,
  kOutOfCluster = 1,
  kSuperseded = 2,  // another server took its address, or its address reported another UUID
};

// "Idle", "Connecting", ...; empty for a value out of range.
std::string connectionStateName(ConnectionState state);
// "In-Cluster", "Out-Of-Cluster", "Superseded"; empty for a value out of range.
std::string clusterMembershipName(ClusterMembership membership);

// When a session routine runs: before a new session is registered, after it, after a reclaim.
enum class SessionRoutineKind : int {
  kPreRegister = 0,
  kPostRegister = 1,
  kPostReconnect = 2,
};

// Runs on a connecting thread with the session socket and the server's version; it may talk
// to the server with exchangeSynchronously and must not wait for the dispatcher.
using SessionRoutine = std::function<void(Socket&, LyrVersion)>;
// Runs on the dispatcher thread (or the registering thread, for packets that arrive during a
// synchronous exchange) with the packet and the UUID of its sender (empty when unknown).
using PacketHandler = std::function<void(const NetworkPacket&, const std::string& sourceUuid)>;

// A packet sent at a fixed period to some of the servers. The generator runs on the dispatcher
// thread under its own registration, with none of the connection's locks held; the dispatcher
// waits for it (no other packet is handled meanwhile), so it should return at once. It must not
// send: the packet it returns is queued for it.
class PeriodicPacket {
 public:
  enum class Targets : int32_t {
    kMaster = 0,
    kShadows = 1,
    kMasterAndShadows = 2,
    kAll = 3,  // master, shadows and the topology advertiser
  };
  // Produces the packet for a server of the given version; none: nothing to send this time.
  using Generator = std::function<std::optional<std::unique_ptr<NetworkPacket>>(LyrVersion)>;

  // A generator that always yields its packet.
  PeriodicPacket(std::function<NetworkPacket(LyrVersion)> generator, Targets targets,
                 uint64_t periodUs, LyrVersion minimumVersion);
  PeriodicPacket(Generator generator, Targets targets, uint64_t periodUs,
                 LyrVersion minimumVersion);

  bool isDue() const { return timer_.elapsedUs() >= static_cast<int64_t>(periodUs_); }
  bool targetsMaster() const { return targets_ != Targets::kShadows; }
  bool targetsShadows() const { return targets_ != Targets::kMaster; }
  bool targetsAdvertiser() const { return targets_ == Targets::kAll; }
  bool acceptsVersion(LyrVersion version) const { return version >= minimumVersion_; }
  // Calls the generator; a yielded packet restarts the period.
  std::optional<NetworkPacket> generate(LyrVersion serverVersion);

 private:
  Generator generator_;
  Targets targets_;
  Stopwatch timer_;
  uint64_t periodUs_;
  LyrVersion minimumVersion_;
};

}  // namespace lyr
