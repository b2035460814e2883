/*
 * Lists the fields of the quota messages in wire order, so the argument order of each call is the
 * layout itself.
 */
#include "protocol/quota_messages.h"

#include "protocol/typed_replies.h"

namespace lyr {

void deserialize(WireReader& r, QuotaInformation& quota) {
  // These fields must add up to kMinWireSize, by which the entry count is checked against the
  // bytes left.
  deserializeFields(r, quota.ownerType, quota.ownerId, quota.value1, quota.value2, quota.value3,
                    quota.value4, quota.sizeLimit, quota.sizeUsed);
}

NetworkPacket cltoma::getQuota::serialize(uint32_t messageId, uint32_t uid, uint32_t gid,
                                          uint32_t inode, QuotaOwnerType ownerType) {
  return buildVersionedPacket(kType, kVersion, messageId, uid, gid, inode, ownerType);
}

MessageIdAndStatus matocl::getQuota::deserializeStatus(std::span<const uint8_t> packet) {
  return readStatusForm(packet, kType, "matocl::getQuota");
}

matocl::getQuota::Reply matocl::getQuota::deserialize(std::span<const uint8_t> packet) {
  // Only data version 1 passes; the status form throws, so callers choose the reader first.
  WireReader r = openReply(packet, kType, "matocl::getQuota", 1);
  Reply reply;
  deserializeFields(r, reply.messageId, reply.entries);
  r.expectEnd();
  return reply;
}

}  // namespace lyr
