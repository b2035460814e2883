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

namespace lyr::test::server {

// Wire values: never renumber.
inline constexpr uint32_t kKeepAlive = 0;
inline constexpr uint32_t kInfoRequest = 510;
inline constexpr uint32_t kInfoReply = 511;
inline constexpr uint32_t kIolimitsConfig = 1528;
inline constexpr uint32_t kListChunkserversRequest = 1549;
inline constexpr uint32_t kListChunkserversReply = 1550;
inline constexpr uint32_t kChunkSizeBitsRequest = 4005;
inline constexpr uint32_t kChunkSizeBitsReply = 4006;
inline constexpr uint32_t kTopologyRequest = 4008;
inline constexpr uint32_t kTopology = 4009;
inline constexpr uint32_t kError = 4012;
inline constexpr uint32_t kMarkNotMaster = 4013;
inline constexpr uint32_t kMarkNotMasterAck = 4014;
inline constexpr uint32_t kRegisterClient = 4400;
inline constexpr uint32_t kRegisterClientReply = 4401;
inline constexpr uint32_t kStartTls = 4402;
inline constexpr uint32_t kEndTls = 4403;
inline constexpr uint32_t kRegisterToShadow = 4438;
inline constexpr uint32_t kRegisterToShadowReply = 4439;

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

struct TopologyEntry {
  std::string uuid;
  uint8_t role = 0;  // 0 master, 1 shadow
  LyrVersion version;
  NetworkAddress address;
  NetworkAddress secondAddress;
  NetworkAddress thirdAddress;
};
NetworkPacket buildTopology(uint64_t epoch, const std::vector<TopologyEntry>& servers);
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

struct ChunkserverEntry {
  LyrVersion version;
  NetworkAddress address;
  uint64_t usedSpace = 0;
  uint64_t totalSpace = 0;
  uint32_t chunks = 0;
  uint64_t todelUsedSpace = 0;
  uint64_t todelTotalSpace = 0;
  uint32_t todelChunks = 0;
  uint32_t errors = 0;
  std::string label;
};
NetworkPacket buildChunkserverList(const std::vector<ChunkserverEntry>& servers);
// 1528 version 1: flags (bit 0: limits per user) and the limited groups.
NetworkPacket buildIolimitsConfig(uint64_t flags, const std::vector<std::string>& groups);
// The status form of `replyType`: legacy (message id, status) up to type 1000, else version 0,
// message id, status.
NetworkPacket buildStatusReply(uint32_t replyType, uint32_t messageId, LyrStatus status);

}  // namespace lyr::test::server
