/*
 * Builds the four subtree requests and reads their replies. Requests go out as version 0 and start
 * with message id, inode, uid and gid. Both setters are answered by a status alone. Each getter
 * has two readers, one for the status form and one for the data form, and the caller has to choose
 * the one that fits the reply's version.
 */
#include "protocol/subtree_messages.h"

#include "protocol/typed_replies.h"

namespace lyr {

namespace {
constexpr uint32_t kRequestVersion = 0;
// Only data replies carry this version; it is what separates them from the status form, which
// shares their type.
constexpr uint32_t kDataVersion = 1;
}  // namespace

namespace cltoma {

// The id list comes last, after the fields this request shares with the get request.
NetworkPacket subtreeSetSpecialIds::serialize(uint32_t messageId, uint32_t inode, uint32_t uid,
                                              uint32_t gid, uint32_t argument,
                                              SpecialIdRole role,
                                              const std::vector<uint32_t>& ids) {
  return buildVersionedPacket(kType, kRequestVersion, messageId, inode, uid, gid, argument, role,
                              ids);
}

NetworkPacket subtreeGetSpecialIds::serialize(uint32_t messageId, uint32_t inode, uint32_t uid,
                                              uint32_t gid, uint32_t argument,
                                              SpecialIdRole role) {
  return buildVersionedPacket(kType, kRequestVersion, messageId, inode, uid, gid, argument, role);
}

// Both flag words are u64, so swapping them would compile and silently change the message.
NetworkPacket subtreeSetFlags::serialize(uint32_t messageId, uint32_t inode, uint32_t uid,
                                         uint32_t gid, uint64_t flags1, uint64_t flags2) {
  return buildVersionedPacket(kType, kRequestVersion, messageId, inode, uid, gid, flags1, flags2);
}

NetworkPacket subtreeGetFlags::serialize(uint32_t messageId, uint32_t inode, uint32_t uid,
                                         uint32_t gid) {
  return buildVersionedPacket(kType, kRequestVersion, messageId, inode, uid, gid);
}

}  // namespace cltoma

namespace matocl {

MessageIdAndStatus subtreeSetSpecialIds::deserialize(std::span<const uint8_t> packet) {
  return readStatusForm(packet, kType, "matocl::subtreeSetSpecialIds");
}

MessageIdAndStatus subtreeGetSpecialIds::deserializeStatus(std::span<const uint8_t> packet) {
  return readStatusForm(packet, kType, "matocl::subtreeGetSpecialIds");
}

// A status reply, version 0, does not pass the version check here; it belongs to
// deserializeStatus.
subtreeGetSpecialIds::Reply subtreeGetSpecialIds::deserialize(std::span<const uint8_t> packet) {
  WireReader r = openReply(packet, kType, "matocl::subtreeGetSpecialIds", kDataVersion);
  Reply reply;
  deserializeFields(r, reply.messageId, reply.ids);
  r.expectEnd();
  return reply;
}

MessageIdAndStatus subtreeSetFlags::deserialize(std::span<const uint8_t> packet) {
  return readStatusForm(packet, kType, "matocl::subtreeSetFlags");
}

MessageIdAndStatus subtreeGetFlags::deserializeStatus(std::span<const uint8_t> packet) {
  return readStatusForm(packet, kType, "matocl::subtreeGetFlags");
}

// The reply holds a single u64 although the set request sends two flag words.
subtreeGetFlags::Reply subtreeGetFlags::deserialize(std::span<const uint8_t> packet) {
  WireReader r = openReply(packet, kType, "matocl::subtreeGetFlags", kDataVersion);
  Reply reply;
  deserializeFields(r, reply.messageId, reply.flags);
  r.expectEnd();
  return reply;
}

}  // namespace matocl

}  // namespace lyr
