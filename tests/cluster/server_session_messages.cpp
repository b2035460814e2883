/*
 * Translates between raw packet bytes and plain structs for the server's side of the session
 * protocol. A reader first has the packet's type and version checked, then takes the fields
 * strictly in wire order and finishes with expectEnd(), so a packet is accepted only when it is
 * consumed exactly. Registration is the one request whose version word selects among several
 * layouts; the other versioned requests must carry version 0. Writers hand their arguments, in
 * wire order, to the shared packet builders, with the version as a literal. No state is kept
 * between calls.
 */
#include "tests/cluster/server_session_messages.h"

#include "protocol/common_replies.h"
#include "protocol/record_serialization.h"
#include "protocol/serialization.h"

namespace lyr::test::server {

bool isPasswordForm(RegisterForm form) {
  return form == RegisterForm::kPassword || form == RegisterForm::kPasswordWithFlags ||
         form == RegisterForm::kPasswordWithHostname;
}

bool isKerberosForm(RegisterForm form) {
  return form == RegisterForm::kKerberos || form == RegisterForm::kKerberosWithFlags ||
         form == RegisterForm::kKerberosWithHostname;
}

// The version word doubles as the form, so it is read on its own first and the switch then picks
// the layout. Fields a form does not carry keep their defaults in the result.
RegisterRequest readRegisterClient(std::span<const uint8_t> packet) {
  verifyPacketType(packet, kRegisterClient, "cltoma::registerClient");
  uint32_t version = deserializePacketVersion(packet);
  WireReader r = openPayload(packet);
  RegisterRequest request;
  // The enum has a fixed uint32_t base, so the cast is defined for any wire value. A number
  // without an enumerator, such as 1, reaches the default branch and throws.
  request.form = static_cast<RegisterForm>(version);
  switch (request.form) {
    case RegisterForm::kPassword:
    case RegisterForm::kPasswordWithFlags:
    case RegisterForm::kPasswordWithHostname:
      deserializeFields(r, request.clientVersion, request.user, request.password,
                        request.mountPoint, request.subfolder);
      // Optional fields follow the common ones: version 0 has neither, version 5 adds the flags,
      // version 8 adds the flags and then the hostname.
      if (request.form != RegisterForm::kPassword) deserialize(r, request.registrationFlags);
      if (request.form == RegisterForm::kPasswordWithHostname) {
        deserialize(r, request.localHostname);
      }
      break;
    case RegisterForm::kUnregister:
      deserialize(r, request.sessionId);
      break;
    case RegisterForm::kReclaim:
      deserializeFields(r, request.clientVersion, request.sessionId, request.user,
                        request.sessionToken);
      break;
    case RegisterForm::kKerberos:
    case RegisterForm::kKerberosWithFlags:
    case RegisterForm::kKerberosWithHostname:
      deserializeFields(r, request.clientVersion, request.mountPoint, request.subfolder);
      if (request.form != RegisterForm::kKerberos) deserialize(r, request.registrationFlags);
      if (request.form == RegisterForm::kKerberosWithHostname) {
        deserialize(r, request.localHostname);
      }
      // The token comes last in all three forms, so it can only be read after the optional flags
      // and hostname. Read earlier, it would take their bytes as its own.
      deserialize(r, request.kerberosToken);
      break;
    case RegisterForm::kRefresh:
      deserializeFields(r, request.sessionId, request.registrationFlags);
      break;
    default:
      throw IncorrectDeserializationException("unknown cltoma::registerClient version " +
                                              std::to_string(version));
  }
  // One check after the switch covers every form, so a new case needs no end check of its own.
  r.expectEnd();
  return request;
}

ShadowRegisterRequest readRegisterToShadow(std::span<const uint8_t> packet) {
  WireReader r = openReply(packet, kRegisterToShadow, "cltoma::registerClientToShadow", 0);
  ShadowRegisterRequest request;
  deserializeFields(r, request.clientVersion, request.sessionId, request.user,
                    request.sessionToken);
  r.expectEnd();
  return request;
}

LyrVersion readTopologyRequest(std::span<const uint8_t> packet) {
  WireReader r = openReply(packet, kTopologyRequest, "cltoma::haClusterTopology", 0);
  auto version = deserializeValue<LyrVersion>(r);
  r.expectEnd();
  return version;
}

uint8_t readListChunkserversRequest(std::span<const uint8_t> packet) {
  WireReader r = openReply(packet, kListChunkserversRequest, "cltoma::listChunkservers", 0);
  uint8_t value = r.u8();
  r.expectEnd();
  return value;
}

// The type also goes into the label for error texts: 4402 gives "request #4402".
void readVersionOnlyRequest(std::span<const uint8_t> packet, uint32_t type) {
  WireReader r = openReply(packet, type, "request #" + std::to_string(type), 0);
  r.expectEnd();
}

// Without the version argument to openReply no version word is expected, so the payload must be
// empty.
void readHeaderOnlyRequest(std::span<const uint8_t> packet, uint32_t type) {
  WireReader r = openReply(packet, type, "request #" + std::to_string(type));
  r.expectEnd();
}

NetworkPacket buildKeepAlive() { return serializeHeaderOnlyPacket(kKeepAlive); }

// The field types set the widths on the wire: after the version come 32 + 4 + 8 + 28 = 72 bytes of
// figures. Changing a type in ServerFigures changes the packet.
NetworkPacket buildInfo(const LyrVersion& version, const ServerFigures& f) {
  return buildPacket(kInfoReply, version, f.totalSpace, f.availableSpace, f.trashSpace,
                     f.trashNodes, f.sessions, f.reservedSpace, f.counts[0], f.counts[1],
                     f.counts[2], f.counts[3], f.counts[4], f.counts[5], f.counts[6]);
}


NetworkPacket buildTopology(uint64_t epoch, const std::vector<HaClusterServer>& servers) {
  return buildVersionedPacket(kTopology, 0, epoch, servers);
}

NetworkPacket buildError(uint32_t messageId, LyrStatus status, const std::string& details) {
  return buildVersionedPacket(kError, 1, messageId, status, details);
}

NetworkPacket buildMarkNotMaster() { return buildVersionedPacket(kMarkNotMaster, 0); }

NetworkPacket buildRegisterRefusal(LyrStatus status, const std::string& details) {
  return buildVersionedPacket(kRegisterClientReply, 0, status, details);
}

NetworkPacket buildRegisterAccepted(const LyrVersion& serverVersion, uint32_t sessionId,
                                    uint8_t extra) {
  return buildVersionedPacket(kRegisterClientReply, 1, serverVersion, sessionId, extra);
}

// The overload chosen by the argument count fixes the version, so passing an empty token still
// produces version 2, not 1.
NetworkPacket buildRegisterAccepted(const LyrVersion& serverVersion, uint32_t sessionId,
                                    uint8_t extra, const std::string& sessionToken) {
  return buildVersionedPacket(kRegisterClientReply, 2, serverVersion, sessionId, extra,
                              sessionToken);
}

NetworkPacket buildRegisterAccepted(const LyrVersion& serverVersion, uint32_t sessionId,
                                    uint8_t extra, const std::string& sessionToken,
                                    std::span<const uint8_t> serverToken) {
  // The token is passed on as a vector, the same type the Kerberos request's token is read into.
  std::vector<uint8_t> token(serverToken.begin(), serverToken.end());
  return buildVersionedPacket(kRegisterClientReply, 3, serverVersion, sessionId, extra,
                              sessionToken, token);
}

NetworkPacket buildRegisterToShadowReply(LyrStatus status) {
  return buildVersionedPacket(kRegisterToShadowReply, 0, status);
}

NetworkPacket buildChunkSizeBits(uint8_t bits) {
  return buildVersionedPacket(kChunkSizeBitsReply, 0, bits);
}

NetworkPacket buildChunkserverList(const std::vector<ListedChunkserver>& servers) {
  return buildVersionedPacket(kListChunkserversReply, 0, servers);
}

NetworkPacket buildIolimitsConfig(uint64_t flags, const std::vector<std::string>& groups) {
  return buildVersionedPacket(kIolimitsConfig, 1, flags, groups);
}

NetworkPacket buildStatusReply(uint32_t replyType, uint32_t messageId, LyrStatus status) {
  // Type 1235 yields a 9-byte payload (version, message id, status), type 401 only 5 bytes,
  // because the legacy form has no version word.
  if (PacketHeader::isVersionedType(replyType)) {
    return buildVersionedPacket(replyType, 0, messageId, status);
  }
  return buildPacket(replyType, messageId, status);
}

}  // namespace lyr::test::server
