/*
 * Builds the packets that open, feed and close a chunk write, and parses the server's
 * acknowledgement. Only serializeHead writes its fields one by one, since its length word must
 * count data bytes that are not in the buffer.
 */
#include "protocol/chunkserver_write_messages.h"

#include "core/logging.h"
#include "protocol/common_replies.h"
#include "protocol/record_serialization.h"

namespace lyr {

NetworkPacket cltocs::writeInit::serialize(uint64_t chunkId, uint32_t chunkVersion,
                                           ChunkPart part,
                                           const std::vector<NetworkAddress>& chain) {
  return buildVersionedPacket(kType, 0, chunkId, chunkVersion, part, chain);
}

NetworkPacket cltocs::writeData::serializeHead(uint64_t chunkId, uint32_t writeId,
                                               uint16_t blockNumber, uint32_t offsetInBlock,
                                               uint32_t size, uint32_t crc) {
  std::vector<uint8_t> frame;
  frame.reserve(kHeadSize);
  WireWriter w(frame);
  w.u32(kType);
  // For a full block of 65536 bytes this is 42 - 8 + 65536 = 65570; the type and length words are
  // not counted.
  w.u32(kHeadSize - PacketHeader::kSize + size);
  w.u32(kVersion);
  w.u64(chunkId);
  w.u32(writeId);
  w.u16(blockNumber);
  w.u32(offsetInBlock);
  w.u32(size);
  w.u32(kCrcCodeCrc32c);
  w.u32(crc);
  // The field widths add up to 4+4+4+8+4+2+4+4+4+4 = 42; a changed field needs a new kHeadSize,
  // which the length word uses too.
  LYR_ASSERT(frame.size() == kHeadSize);
  return NetworkPacket(std::move(frame));
}

NetworkPacket cltocs::writeEnd::serialize(uint64_t chunkId) {
  return buildVersionedPacket(kType, 0, chunkId);
}

cstocl::writeStatus::Reply cstocl::writeStatus::deserialize(std::span<const uint8_t> packet) {
  WireReader r = openReply(packet, kType, "cstocl::writeStatus", 0);
  Reply reply;
  deserializeFields(r, reply.chunkId, reply.writeId, reply.status);
  r.expectEnd();
  return reply;
}

}  // namespace lyr
