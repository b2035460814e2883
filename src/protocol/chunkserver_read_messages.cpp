/*
 * Builds the client's block-read request and checksum report, and parses the two kinds of packet
 * that answer a read. The order of the fields in each build or deserialize call is the wire order.
 */
#include "protocol/chunkserver_read_messages.h"

#include "protocol/common_replies.h"

namespace lyr {

NetworkPacket cltocs::read::serialize(uint64_t chunkId, uint32_t chunkVersion, ChunkPart part,
                                      uint32_t offset, uint32_t size, uint32_t crcCode) {
  return buildVersionedPacket(kType, kVersion, chunkId, chunkVersion, part, offset, size,
                              crcCode);
}

NetworkPacket cltocs::reportCrcError::serialize(uint64_t chunkId, uint32_t chunkVersion,
                                                ChunkPart part) {
  return buildVersionedPacket(kType, 0, chunkId, chunkVersion, part);
}

cstocl::readData::Head cstocl::readData::deserializeHead(std::span<const uint8_t> packet) {
  // There is no expectEnd here, unlike in readStatus: the block's data bytes belong to the same
  // message and may follow the head.
  WireReader r = openReply(packet, kType, "cstocl::readData", kVersion);
  Head head;
  deserializeFields(r, head.chunkId, head.readOffset, head.readSize, head.crcCode, head.crc);
  return head;
}

cstocl::readStatus::Reply cstocl::readStatus::deserialize(std::span<const uint8_t> packet) {
  WireReader r = openReply(packet, kType, "cstocl::readStatus", 0);
  Reply reply;
  deserializeFields(r, reply.chunkId, reply.status);
  r.expectEnd();
  return reply;
}

}  // namespace lyr
