// The server direction of the session messages: readers of what clients send (registration in
// every form, shadow registration, topology request, chunk size, chunk-server list, TLS start
// and end, demotion acknowledgement) and writers of what servers answer or push (server
// information, topology, error, demotion notice, registration replies, chunk size, chunk-server
// list, bandwidth configuration, keep-alive, status forms). Pure functions on
// src/protocol's primitives, any thread. Readers check type and version and refuse trailing
// bytes; they throw IncorrectDeserializationException.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/lyr_status.h"
#include "core/lyr_version.h"
#include "core/network_address.h"
#include "protocol/packet.h"
#include "protocol/session_messages.h"

namespace lyr::test::server {

// The message types, as the client's codecs name them.
inline constexpr uint32_t kKeepAlive = kKeepAliveType;
inline constexpr uint32_t kInfoRequest = cltoma::info::kType;
inline constexpr uint32_t kInfoReply = matocl::info::kType;
inline constexpr uint32_t kIolimitsConfig = 1528;  // wire value: never renumber
inline constexpr uint32_t kListChunkserversRequest = cltoma::listChunkservers::kType;
inline constexpr uint32_t kListChunkserversReply = matocl::listChunkservers::kType;
inline constexpr uint32_t kChunkSizeBitsRequest = cltoma::chunkSizeBits::kType;
inline constexpr uint32_t kChunkSizeBitsReply = matocl::chunkSizeBits::kType;
inline constexpr uint32_t kTopologyRequest = cltoma::haClusterTopology::kType;
inline constexpr uint32_t kTopology = matoan::haClusterTopology::kType;
inline constexpr uint32_t kError = matoan::error::kType;
inline constexpr uint32_t kMarkNotMaster = matoan::markNotMaster::kType;
inline constexpr uint32_t kMarkNotMasterAck = cltoma::markNotMaster::kType;
inline constexpr uint32_t kRegisterClient = cltoma::registerClient::kType;
inline constexpr uint32_t kRegisterClientReply = matocl::registerClient::kType;
inline constexpr uint32_t kStartTls = cltoma::startTls::kType;
inline constexpr uint32_t kEndTls = cltoma::endTls::kType;
inline constexpr uint32_t kRegisterToShadow = cltoma::registerClientToShadow::kType;
inline constexpr uint32_t kRegisterToShadowReply = matocl::registerClientToShadow::kType;

// Versions of cltoma::registerClient (4400).
enum class RegisterForm : uint32_t {
  kPassword = 0,
  kUnregister = 2,
  kReclaim = 3,
  kKerberos = 4,
  kPasswordWithFlags = 5,
  kKerberosWithFlags = 6,
  kRefresh = 7,
  kPasswordWithHostname = 8,
  kKerberosWithHostname = 9,
};

bool isPasswordForm(RegisterForm form);
bool isKerberosForm(RegisterForm form);

// Every field any form carries; the form says which ones were present.
struct RegisterRequest {
  RegisterForm form = RegisterForm::kPassword;
  LyrVersion clientVersion;
  uint32_t sessionId = 0;
  std::string user;
  std::string password;
  std::string mountPoint;
  std::string subfolder;
  uint64_t registrationFlags = 0;
  std::string localHostname;
  std::string sessionToken;
  std::vector<uint8_t> kerberosToken;
};
RegisterRequest readRegisterClient(std::span<const uint8_t> packet);

struct ShadowRegisterRequest {
  LyrVersion clientVersion;
  uint32_t sessionId = 0;
  std::string user;
  std::string sessionToken;
};
ShadowRegisterRequest readRegisterToShadow(std::span<const uint8_t> packet);

// 4008 version 0: the client's version.
LyrVersion readTopologyRequest(std::span<const uint8_t> packet);
// 1549 version 0: the one byte the client sends.
uint8_t readListChunkserversRequest(std::span<const uint8_t> packet);
// A versioned request whose payload is the version word 0 alone (4005, 4014, 4402, 4403).
void readVersionOnlyRequest(std::span<const uint8_t> packet, uint32_t type);
// 510 and the keep-alive: the header alone.
void readHeaderOnlyRequest(std::span<const uint8_t> packet, uint32_t type);

// ---- writers ----

NetworkPacket buildKeepAlive();
// 511: the version, then four u64, one u32, one u64 and seven u32 of figures.
struct ServerFigures {
  uint64_t totalSpace = 0;
  uint64_t availableSpace = 0;
  uint64_t trashSpace = 0;
  uint64_t trashNodes = 0;
  uint32_t sessions = 0;
  uint64_t reservedSpace = 0;
  uint32_t counts[7] = {};
};
NetworkPacket buildInfo(const LyrVersion& version, const ServerFigures& figures);

// The sender comes first in `servers`.
NetworkPacket buildTopology(uint64_t epoch, const std::vector<HaClusterServer>& servers);
NetworkPacket buildError(uint32_t messageId, LyrStatus status, const std::string& details);
NetworkPacket buildMarkNotMaster();
NetworkPacket buildRegisterRefusal(LyrStatus status, const std::string& details);
// Versions 1 (no token), 2 (token) and 3 (token and the server's Kerberos token).
NetworkPacket buildRegisterAccepted(const LyrVersion& serverVersion, uint32_t sessionId,
                                    uint8_t extra);
NetworkPacket buildRegisterAccepted(const LyrVersion& serverVersion, uint32_t sessionId,
                                    uint8_t extra, const std::string& sessionToken);
NetworkPacket buildRegisterAccepted(const LyrVersion& serverVersion, uint32_t sessionId,
                                    uint8_t extra, const std::string& sessionToken,
                                    std::span<const uint8_t> serverToken);
NetworkPacket buildRegisterToShadowReply(LyrStatus status);
NetworkPacket buildChunkSizeBits(uint8_t bits);

NetworkPacket buildChunkserverList(const std::vector<ListedChunkserver>& servers);
// 1528 version 1: flags (bit 0: limits per user) and the limited groups.
NetworkPacket buildIolimitsConfig(uint64_t flags, const std::vector<std::string>& groups);
// The status form of `replyType`: legacy (message id, status) up to type 1000, else version 0,
// message id, status.
NetworkPacket buildStatusReply(uint32_t replyType, uint32_t messageId, LyrStatus status);

}  // namespace lyr::test::server
