/*
 * Turns session messages into packets and received packets into values, with no state kept between
 * calls. A builder hands its type, the form version where there is one, and its fields in wire
 * order to a packet helper. A reader opens the whole packet against the expected type, decodes the
 * fields in order and finishes with expectEnd, so leftover bytes are an error. Registration
 * replies have several layouts, so the deserializeAfter functions look at the version first and
 * then pick a reader.
 */
#include "protocol/session_messages.h"

#include "core/version.h"
#include "protocol/common_replies.h"

namespace lyr {

namespace {

// The bytes of `matocl::info` after the server's version: four u64, one u32, one u64 and
// seven u32, read for length only.
constexpr uint64_t kInfoTrailingBytes = 4 * 8 + 4 + 8 + 7 * 4;

}  // namespace

// Size, writer and reader of this record list the same six fields in the same order. A change to
// one belongs in all three, and in kMinWireSize, or the computed length and the bytes drift apart.
uint64_t serializedSize(const HaClusterServer& s) {
  return serializedSizeOf(s.uuid, s.role, s.version, s.address, s.secondAddress, s.thirdAddress);
}

void serialize(WireWriter& w, const HaClusterServer& s) {
  serializeFields(w, s.uuid, s.role, s.version, s.address, s.secondAddress, s.thirdAddress);
}

void deserialize(WireReader& r, HaClusterServer& s) {
  deserializeFields(r, s.uuid, s.role, s.version, s.address, s.secondAddress, s.thirdAddress);
}

// The declared widths of the seven values are the wire widths: 8+8+4+8+8+4+4 makes 44 of the 59
// bytes in kMinWireSize. Changing one member's type shifts every field after it.
uint64_t serializedSize(const ListedChunkserver& s) {
  return serializedSizeOf(s.version, s.address, s.value1, s.value2, s.value3, s.value4, s.value5,
                          s.value6, s.value7, s.label);
}

void serialize(WireWriter& w, const ListedChunkserver& s) {
  serializeFields(w, s.version, s.address, s.value1, s.value2, s.value3, s.value4, s.value5,
                  s.value6, s.value7, s.label);
}

void deserialize(WireReader& r, ListedChunkserver& s) {
  deserializeFields(r, s.version, s.address, s.value1, s.value2, s.value3, s.value4, s.value5,
                    s.value6, s.value7, s.label);
}

NetworkPacket buildKeepAlive() { return serializeHeaderOnlyPacket(kKeepAliveType); }

// Details "disk full" with status text "No space" give "disk full (No space)".
std::string errorReplyText(const matoan::error::Error& error) {
  const std::string& status = statusMessage(error.status);
  return error.details.empty() ? status : error.details + " (" + status + ")";
}

namespace cltoma {

NetworkPacket info::build() { return serializeHeaderOnlyPacket(kType); }

NetworkPacket haClusterTopology::build() {
  return buildVersionedPacket(kType, 0, kClientProtocolVersion);
}

NetworkPacket markNotMaster::build() { return buildVersionedPacket(kType, 0); }

NetworkPacket startTls::build() { return buildVersionedPacket(kType, 0); }

NetworkPacket endTls::build() { return buildVersionedPacket(kType, 0); }

// Sends the same fields in the same order as the reclaim form, but under its own type and version
// 0.
NetworkPacket registerClientToShadow::build(uint32_t sessionId, const std::string& user,
                                            const std::string& sessionToken) {
  return buildVersionedPacket(kType, 0, kClientProtocolVersion, sessionId, user, sessionToken);
}

NetworkPacket chunkSizeBits::build() { return serializeSingleU32Packet(kType, 0); }

// The explicit type fixes the width: a plain 0 would be an int, not the single byte sent here.
NetworkPacket listChunkservers::build() { return buildVersionedPacket(kType, 0, uint8_t{0}); }

namespace registerClient {

// The later password forms extend this field list at its end: form 5 adds the flags, form 8 the
// flags and then the host name. The version tells the receiver which list follows, so the two must
// change together.
NetworkPacket buildPassword(const std::string& user, const std::string& password,
                            const Mount& mount) {
  return buildVersionedPacket(kType, kVersionPassword, kClientProtocolVersion, user, password,
                              mount.mountPoint, mount.subfolder);
}

NetworkPacket buildPasswordWithFlags(const std::string& user, const std::string& password,
                                     const Mount& mount, uint64_t registrationFlags) {
  return buildVersionedPacket(kType, kVersionPasswordWithFlags, kClientProtocolVersion, user,
                              password, mount.mountPoint, mount.subfolder, registrationFlags);
}

NetworkPacket buildPasswordWithHostname(const std::string& user, const std::string& password,
                                        const Mount& mount, uint64_t registrationFlags,
                                        const std::string& localHostname) {
  return buildVersionedPacket(kType, kVersionPasswordWithHostname, kClientProtocolVersion, user,
                              password, mount.mountPoint, mount.subfolder, registrationFlags,
                              localHostname);
}

// The token goes last in all three Kerberos forms, so flags and host name are inserted before it,
// not appended as in the password forms. It is copied into a vector first; the caller's bytes need
// to live only until the call returns.
NetworkPacket buildKerberos(const Mount& mount, std::span<const uint8_t> clientToken) {
  std::vector<uint8_t> token(clientToken.begin(), clientToken.end());
  return buildVersionedPacket(kType, kVersionKerberos, kClientProtocolVersion, mount.mountPoint,
                              mount.subfolder, token);
}

NetworkPacket buildKerberosWithFlags(const Mount& mount, uint64_t registrationFlags,
                                     std::span<const uint8_t> clientToken) {
  std::vector<uint8_t> token(clientToken.begin(), clientToken.end());
  return buildVersionedPacket(kType, kVersionKerberosWithFlags, kClientProtocolVersion,
                              mount.mountPoint, mount.subfolder, registrationFlags, token);
}

NetworkPacket buildKerberosWithHostname(const Mount& mount, uint64_t registrationFlags,
                                        const std::string& localHostname,
                                        std::span<const uint8_t> clientToken) {
  std::vector<uint8_t> token(clientToken.begin(), clientToken.end());
  return buildVersionedPacket(kType, kVersionKerberosWithHostname, kClientProtocolVersion,
                              mount.mountPoint, mount.subfolder, registrationFlags, localHostname,
                              token);
}

// Carries no protocol version: the session id directly follows the form version, unlike in the
// reclaim form.
NetworkPacket buildUnregister(uint32_t sessionId) {
  return buildVersionedPacket(kType, kVersionUnregister, sessionId);
}

NetworkPacket buildReclaim(uint32_t sessionId, const std::string& user,
                           const std::string& sessionToken) {
  return buildVersionedPacket(kType, kVersionReclaim, kClientProtocolVersion, sessionId, user,
                              sessionToken);
}

// As in unregistration, the protocol version is left out and the session id comes first.
NetworkPacket buildRefresh(uint32_t sessionId, uint64_t registrationFlags) {
  return buildVersionedPacket(kType, kVersionRefresh, sessionId, registrationFlags);
}

}  // namespace registerClient
}  // namespace cltoma

namespace matocl {

LyrVersion info::deserialize(std::span<const uint8_t> packet) {
  WireReader r = openReply(packet, kType, "matocl::info");
  LyrVersion version = deserializeValue<LyrVersion>(r);
  // skip throws when fewer than 72 bytes are left and expectEnd when there are more, so the body
  // has one exact length.
  r.skip(kInfoTrailingBytes);
  r.expectEnd();
  return version;
}

registerClient::Refusal registerClient::deserializeRefusal(std::span<const uint8_t> packet) {
  WireReader r = openReply(packet, kType, "matocl::registerClient", kVersionRefusal);
  Refusal refusal;
  deserializeFields(r, refusal.status, refusal.details);
  r.expectEnd();
  return refusal;
}

registerClient::Session registerClient::deserializeSession(std::span<const uint8_t> packet,
                                                           uint32_t version) {
  // Works on the whole packet again, so a version the caller has already looked at is checked once
  // more here.
  WireReader r = openReply(packet, kType, "matocl::registerClient", version);
  Session session;
  deserializeFields(r, session.masterVersion, session.sessionId, session.unused);
  // Each version appends to the one before: 1 stops after the unused byte, 2 adds the session
  // token, 3 adds the Kerberos token behind it. Fields a version lacks stay empty.
  if (version >= kVersionSessionWithToken) deserialize(r, session.sessionToken);
  if (version >= kVersionKerberosSession) deserialize(r, session.kerberosServerToken);
  r.expectEnd();
  return session;
}

std::variant<registerClient::Refusal, registerClient::Session>
registerClient::deserializeAfterPassword(std::span<const uint8_t> packet) {
  // The type is checked first because the version means something only once the packet is known to
  // be this reply.
  verifyPacketType(packet, kType, "matocl::registerClient");
  uint32_t version = deserializePacketVersion(packet);
  if (version == kVersionSession || version == kVersionSessionWithToken) {
    return deserializeSession(packet, version);
  }
  // Version 3 also ends up here and throws: a Kerberos session does not answer a password
  // registration.
  return deserializeRefusal(packet);
}

std::variant<registerClient::Refusal, registerClient::Session>
registerClient::deserializeAfterKerberos(std::span<const uint8_t> packet) {
  verifyPacketType(packet, kType, "matocl::registerClient");
  if (deserializePacketVersion(packet) == kVersionRefusal) return deserializeRefusal(packet);
  // Passes the constant, not the version found, so that versions 1 and 2 are rejected instead of
  // being read as sessions without a server token.
  return deserializeSession(packet, kVersionKerberosSession);
}

LyrStatus registerClientToShadow::deserialize(std::span<const uint8_t> packet) {
  WireReader r = openReply(packet, kType, "matocl::registerClientToShadow", 0);
  // A refusal comes back as a status, not as an exception; the caller has to compare it.
  LyrStatus status = deserializeStatus(r);
  r.expectEnd();
  return status;
}

uint8_t chunkSizeBits::deserialize(std::span<const uint8_t> packet) {
  WireReader r = openReply(packet, kType, "matocl::chunkSizeBits", 0);
  // A value of 26 means chunks of 64 MiB. The byte is returned without a range check, and shifting
  // by the operand's width or more is undefined, so check it before shifting.
  uint8_t bits = r.u8();
  r.expectEnd();
  return bits;
}

std::vector<ListedChunkserver> listChunkservers::deserialize(std::span<const uint8_t> packet) {
  WireReader r = openReply(packet, kType, "matocl::listChunkservers", 0);
  // Entries whose version marks them to be skipped are not filtered out here.
  auto servers = deserializeValue<std::vector<ListedChunkserver>>(r);
  r.expectEnd();
  return servers;
}

}  // namespace matocl

namespace matoan {

haClusterTopology::Topology haClusterTopology::deserialize(std::span<const uint8_t> packet) {
  WireReader r = openReply(packet, kType, "matoan::haClusterTopology", 0);
  Topology topology;
  // The servers are not reordered here, since the first entry has a meaning of its own: it
  // describes the sender.
  deserializeFields(r, topology.epoch, topology.servers);
  r.expectEnd();
  return topology;
}

error::Error error::deserialize(std::span<const uint8_t> packet) {
  WireReader r = openReply(packet, kType, "matoan::error", kVersion);
  Error error;
  // The message id is an ordinary payload field here and is what ties the error to its request.
  deserializeFields(r, error.messageId, error.status, error.details);
  r.expectEnd();
  return error;
}

}  // namespace matoan

}  // namespace lyr
