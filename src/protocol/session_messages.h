// Messages of the session with the metadata servers: keep-alive, server information, HA
// topology, error replies, demotion, registration in all its forms (password, Kerberos,
// reclaim, refresh, unregistration), TLS start and end, shadow registration, chunk size and
// the chunk-server list. None of them carries a message id in its frame. Pure functions, any
// thread. Readers take the whole packet and throw IncorrectDeserializationException (or
// HaNodeRoleOutOfRangeException); their texts never contain a field's value, so passwords and
// session tokens stay out of them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/lyr_status.h"
#include "core/lyr_version.h"
#include "core/network_address.h"
#include "protocol/packet.h"
#include "protocol/record_serialization.h"

namespace lyr {

// Role of a metadata server in the HA cluster. Wire values: never renumber.
enum class HaNodeRole : uint8_t {
  kMaster = 0,
  kShadow = 1,
};

LYR_DEFINE_EXCEPTION(HaNodeRoleOutOfRangeException, EnumClassOutOfRangeException);

template <>
struct WireEnum<HaNodeRole> {
  static constexpr const char* kName = "HaNodeRole";
  static constexpr uint8_t kMax = 1;
  using OutOfRangeException = HaNodeRoleOutOfRangeException;
};

// One server of the HA topology; the first entry of a topology describes its sender.
struct HaClusterServer {
  static constexpr uint64_t kMinWireSize = 28;

  std::string uuid;
  HaNodeRole role = HaNodeRole::kMaster;
  LyrVersion version;
  NetworkAddress address;  // where the client connects
  NetworkAddress secondAddress;
  NetworkAddress thirdAddress;

  bool operator==(const HaClusterServer&) const = default;
};
uint64_t serializedSize(const HaClusterServer& server);
void serialize(WireWriter& w, const HaClusterServer& server);
void deserialize(WireReader& r, HaClusterServer& server);

// One entry of the chunk-server list; version 256.0.0 marks an entry to skip.
struct ListedChunkserver {
  static constexpr uint64_t kMinWireSize = 59;

  LyrVersion version;
  NetworkAddress address;
  // Decoded for length and kept, not used by the client.
  uint64_t value1 = 0;
  uint64_t value2 = 0;
  uint32_t value3 = 0;
  uint64_t value4 = 0;
  uint64_t value5 = 0;
  uint32_t value6 = 0;
  uint32_t value7 = 0;
  std::string label;

  bool operator==(const ListedChunkserver&) const = default;
};
uint64_t serializedSize(const ListedChunkserver& server);
void serialize(WireWriter& w, const ListedChunkserver& server);
void deserialize(WireReader& r, ListedChunkserver& server);

// Message types. Wire values: never renumber.
inline constexpr uint32_t kKeepAliveType = 0;

// The keep-alive both sides send: type 0, no payload.
NetworkPacket buildKeepAlive();

namespace cltoma::info {
inline constexpr uint32_t kType = 510;
NetworkPacket build();
}  // namespace cltoma::info

namespace matocl::info {
inline constexpr uint32_t kType = 511;
// The server's version; the 72 bytes after it are checked for length and dropped.
LyrVersion deserialize(std::span<const uint8_t> packet);
}  // namespace matocl::info

namespace cltoma::haClusterTopology {
inline constexpr uint32_t kType = 4008;
// Carries this client's protocol version.
NetworkPacket build();
}  // namespace cltoma::haClusterTopology

namespace matoan::haClusterTopology {
inline constexpr uint32_t kType = 4009;
struct Topology {
  uint64_t epoch = 0;
  std::vector<HaClusterServer> servers;
};
Topology deserialize(std::span<const uint8_t> packet);
}  // namespace matoan::haClusterTopology

namespace matoan::error {
inline constexpr uint32_t kType = 4012;
inline constexpr uint32_t kVersion = 1;
struct Error {
  uint32_t messageId = 0;  // of the request that failed
  LyrStatus status{};
  std::string details;
};
Error deserialize(std::span<const uint8_t> packet);
}  // namespace matoan::error

// "<details> (<status text>)", or the status text alone when there are no details.
std::string errorReplyText(const matoan::error::Error& error);

namespace matoan::markNotMaster {
// Pushed by a master that steps down; its payload is not read.
inline constexpr uint32_t kType = 4013;
}  // namespace matoan::markNotMaster

namespace cltoma::markNotMaster {
inline constexpr uint32_t kType = 4014;
NetworkPacket build();
}  // namespace cltoma::markNotMaster

namespace cltoma::registerClient {
inline constexpr uint32_t kType = 4400;
// Form versions. Wire values: never renumber.
inline constexpr uint32_t kVersionPassword = 0;
inline constexpr uint32_t kVersionUnregister = 2;
inline constexpr uint32_t kVersionReclaim = 3;
inline constexpr uint32_t kVersionKerberos = 4;
inline constexpr uint32_t kVersionPasswordWithFlags = 5;
inline constexpr uint32_t kVersionKerberosWithFlags = 6;
inline constexpr uint32_t kVersionRefresh = 7;
inline constexpr uint32_t kVersionPasswordWithHostname = 8;
inline constexpr uint32_t kVersionKerberosWithHostname = 9;

// What every new-session form says about this mount.
struct Mount {
  std::string mountPoint;
  std::string subfolder;  // "/" for the whole volume
};

NetworkPacket buildPassword(const std::string& user, const std::string& password,
                            const Mount& mount);
NetworkPacket buildPasswordWithFlags(const std::string& user, const std::string& password,
                                     const Mount& mount, uint64_t registrationFlags);
NetworkPacket buildPasswordWithHostname(const std::string& user, const std::string& password,
                                        const Mount& mount, uint64_t registrationFlags,
                                        const std::string& localHostname);
NetworkPacket buildKerberos(const Mount& mount, std::span<const uint8_t> clientToken);
NetworkPacket buildKerberosWithFlags(const Mount& mount, uint64_t registrationFlags,
                                     std::span<const uint8_t> clientToken);
NetworkPacket buildKerberosWithHostname(const Mount& mount, uint64_t registrationFlags,
                                        const std::string& localHostname,
                                        std::span<const uint8_t> clientToken);
NetworkPacket buildUnregister(uint32_t sessionId);
NetworkPacket buildReclaim(uint32_t sessionId, const std::string& user,
                           const std::string& sessionToken);
NetworkPacket buildRefresh(uint32_t sessionId, uint64_t registrationFlags);
}  // namespace cltoma::registerClient

namespace matocl::registerClient {
inline constexpr uint32_t kType = 4401;
inline constexpr uint32_t kVersionRefusal = 0;
inline constexpr uint32_t kVersionSession = 1;
inline constexpr uint32_t kVersionSessionWithToken = 2;
inline constexpr uint32_t kVersionKerberosSession = 3;

struct Refusal {
  LyrStatus status{};
  std::string details;
};
// Version 0: every such reply refuses the registration, whatever its status.
Refusal deserializeRefusal(std::span<const uint8_t> packet);

struct Session {
  LyrVersion masterVersion;  // decoded, not used
  uint32_t sessionId = 0;
  uint8_t unused = 0;
  std::string sessionToken;                // versions 2 and 3
  std::vector<uint8_t> kerberosServerToken;  // version 3
};
// Versions 1, 2 and 3; the packet must carry `version`.
Session deserializeSession(std::span<const uint8_t> packet, uint32_t version);

// The reply to a password registration (request versions 0, 5, 8): versions 1 and 2 are a new
// session, any other is read as a refusal, so that versions other than 0 fail its version check.
std::variant<Refusal, Session> deserializeAfterPassword(std::span<const uint8_t> packet);
// The reply to a Kerberos registration (request versions 4, 6, 9): version 3 is a new session,
// version 0 a refusal, any other fails the version check of version 3.
std::variant<Refusal, Session> deserializeAfterKerberos(std::span<const uint8_t> packet);
}  // namespace matocl::registerClient

namespace cltoma::startTls {
inline constexpr uint32_t kType = 4402;
NetworkPacket build();
}  // namespace cltoma::startTls

namespace cltoma::endTls {
inline constexpr uint32_t kType = 4403;
NetworkPacket build();
}  // namespace cltoma::endTls

namespace cltoma::registerClientToShadow {
inline constexpr uint32_t kType = 4438;
NetworkPacket build(uint32_t sessionId, const std::string& user, const std::string& sessionToken);
}  // namespace cltoma::registerClientToShadow

namespace matocl::registerClientToShadow {
inline constexpr uint32_t kType = 4439;
// 0 accepts the registration.
LyrStatus deserialize(std::span<const uint8_t> packet);
}  // namespace matocl::registerClientToShadow

namespace cltoma::chunkSizeBits {
inline constexpr uint32_t kType = 4005;
NetworkPacket build();
}  // namespace cltoma::chunkSizeBits

namespace matocl::chunkSizeBits {
inline constexpr uint32_t kType = 4006;
// The chunk size is 2 to the power of this; the caller judges the value.
uint8_t deserialize(std::span<const uint8_t> packet);
}  // namespace matocl::chunkSizeBits

namespace cltoma::listChunkservers {
inline constexpr uint32_t kType = 1549;
NetworkPacket build();
}  // namespace cltoma::listChunkservers

namespace matocl::listChunkservers {
inline constexpr uint32_t kType = 1550;
std::vector<ListedChunkserver> deserialize(std::span<const uint8_t> packet);
}  // namespace matocl::listChunkservers

}  // namespace lyr
