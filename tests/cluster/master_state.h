// The in-memory state that the master and the shadows of the test cluster share: the metadata
// servers with their identities, versions and addresses, which one holds the master role, the
// topology epoch, users and passwords, the clients' sessions, the chunk size and the
// chunk-server list. Later models (namespace, chunks) add their members here.
// Thread-safe only under `mutex`: every reader and writer of a field holds it; handlers take it
// for the shortest time and never while they write to a socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/lyr_version.h"
#include "core/network_address.h"
#include "tests/cluster/server_session_messages.h"

namespace lyr::test {

// The version every component reports unless told otherwise.
inline constexpr LyrVersion kDefaultServerVersion{5, 13, 1};
// The first version with HA topology; a non-HA cluster's master reports less.
inline constexpr LyrVersion kFirstHaVersion{2, 11, 0};
inline constexpr LyrVersion kDefaultNonHaVersion{2, 10, 0};
inline constexpr uint8_t kDefaultChunkSizeBits = 26;
// How long a session outlives the last of its connections to the master.
inline constexpr std::chrono::milliseconds kDefaultSessionLifetime = std::chrono::seconds(60);

struct MetadataServerInfo {
  std::string uuid;
  LyrVersion version = kDefaultServerVersion;
  NetworkAddress address;  // of its own listener
};

struct ClientSession {
  uint32_t id = 0;
  std::string token;
  std::string user;
  std::string mountPoint;
  std::string subfolder;
  std::string localHostname;
  uint64_t registrationFlags = 0;
  uint32_t registrationVersion = 0;  // the 4400 form that made it
  bool kerberos = false;
  bool registered = true;  // false after unregistration
  uint32_t reclaims = 0;
  uint32_t refreshes = 0;
  std::vector<int> shadows;  // servers the session registered with as a shadow
  // Since when the session has had no connection to the master; none while it has one.
  std::optional<std::chrono::steady_clock::time_point> disconnectedSince;
};

struct MasterState {
  mutable std::mutex mutex;  // guards every field below

  bool nonHa = false;
  std::vector<MetadataServerInfo> servers;  // index 0 is the configured (advertised) server
  std::optional<int> masterIndex = 0;       // none: no server holds the master role
  uint64_t epoch = 1;                       // only grows
  LyrVersion advertiserVersion = kDefaultServerVersion;

  bool tls = false;
  bool kerberos = false;
  std::map<std::string, std::string> passwords;  // user -> password; empty: any password
  uint8_t chunkSizeBits = kDefaultChunkSizeBits;
  // The chunk-server list clients get; none: the running chunk servers of the cluster.
  std::optional<std::vector<ListedChunkserver>> chunkserverList;
  std::chrono::milliseconds sessionLifetime = kDefaultSessionLifetime;
  uint64_t iolimitsFlags = 0;
  std::vector<std::string> iolimitsGroups;

  uint32_t nextSessionId = 1;
  std::map<uint32_t, ClientSession> sessions;
  uint32_t markNotMasterAcks = 0;

  // ---- helpers; the caller holds `mutex` ----
  bool isMaster(int serverIndex) const { return masterIndex && *masterIndex == serverIndex; }
  // The topology as server `serverIndex` tells it: itself first, then the others in order.
  std::vector<HaClusterServer> topologyFor(int serverIndex) const;
  // A registered session with this id and token, or nullptr.
  ClientSession* findSession(uint32_t id, const std::string& token);
};

}  // namespace lyr::test
