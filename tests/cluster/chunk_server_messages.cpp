/*
 * Translates between packets and plain structs for the server side of the test cluster. The parse
 * functions open a request with the type and version they expect, read its fields in wire order
 * and then require that nothing is left over; the writeData reader is the exception and takes the
 * fixed head alone. The builders go the other way, and a readData answer is built as a head
 * without its block.
 */
#include "tests/cluster/chunk_server_messages.h"

#include "core/logging.h"
#include "protocol/chunkserver_read_messages.h"
#include "protocol/chunkserver_write_messages.h"
#include "protocol/record_serialization.h"
#include "protocol/wire_writer.h"

namespace lyr::test::cs {

ReadRequest parseRead(std::span<const uint8_t> packet) {
  WireReader r = openReply(packet, cltocs::read::kType, "cltocs::read", cltocs::read::kVersion);
  ReadRequest request;
  // The argument order is the wire order. Swapping two uint32_t fields here would still compile
  // and would silently fill the struct with the wrong values.
  deserializeFields(r, request.chunkId, request.chunkVersion, request.part, request.offset,
                    request.size, request.crcCode);
  r.expectEnd();
  return request;
}

PartRequest parseCrcErrorReport(std::span<const uint8_t> packet) {
  WireReader r = openReply(packet, cltocs::reportCrcError::kType, "cltocs::reportCrcError", 0);
  PartRequest request;
  deserializeFields(r, request.chunkId, request.chunkVersion, request.part);
  r.expectEnd();
  return request;
}

WriteInitRequest parseWriteInit(std::span<const uint8_t> packet) {
  WireReader r = openReply(packet, cltocs::writeInit::kType, "cltocs::writeInit", 0);
  WriteInitRequest request;
  deserializeFields(r, request.chunkId, request.chunkVersion, request.part, request.chain);
  r.expectEnd();
  return request;
}

WriteDataHead parseWriteDataHead(std::span<const uint8_t> packet) {
  // Asking first() for more bytes than the span holds is undefined behaviour, so the count is
  // clamped and a short packet reaches the reader at its real size. The cut also keeps the block
  // data out of the reader: 12 bytes of type, length and version plus 30 bytes of fields make the
  // 42.
  WireReader r = openReply(packet.first(std::min<size_t>(packet.size(), kWriteDataHeadSize)),
                           cltocs::writeData::kType, "cltocs::writeData",
                           cltocs::writeData::kVersion);
  WriteDataHead head;
  deserializeFields(r, head.chunkId, head.writeId, head.blockNumber, head.offset, head.size,
                    head.crcCode, head.crc);
  return head;
}

uint64_t parseWriteEnd(std::span<const uint8_t> packet) {
  WireReader r = openReply(packet, cltocs::writeEnd::kType, "cltocs::writeEnd", 0);
  uint64_t chunkId = r.u64();
  r.expectEnd();
  return chunkId;
}

std::array<uint8_t, kReadDataHeadSize> readDataHead(uint64_t chunkId, uint32_t offset,
                                                    uint32_t size, uint32_t crcCode,
                                                    uint32_t crc) {
  std::vector<uint8_t> bytes;
  bytes.reserve(kReadDataHeadSize);
  WireWriter w(bytes);
  w.u32(cstocl::readData::kType);
  w.u32(cstocl::readData::kPayloadLength);
  w.u32(cstocl::readData::kVersion);
  w.u64(chunkId);
  w.u32(offset);
  w.u32(size);
  w.u32(crcCode);
  w.u32(crc);
  // The copy below is bounded by the vector, not by the array, so a field added above without
  // raising the constant would overrun `head`. Today's sum is 12 + 8 + 4 * 4 = 36.
  LYR_ASSERT(bytes.size() == kReadDataHeadSize);
  std::array<uint8_t, kReadDataHeadSize> head;
  std::copy(bytes.begin(), bytes.end(), head.begin());
  return head;
}

NetworkPacket readStatus(uint64_t chunkId, LyrStatus status) {
  return buildVersionedPacket(cstocl::readStatus::kType, 0, chunkId, static_cast<uint8_t>(status));
}

NetworkPacket writeStatus(uint64_t chunkId, uint32_t writeId, LyrStatus status) {
  return buildVersionedPacket(cstocl::writeStatus::kType, 0, chunkId, writeId,
                              static_cast<uint8_t>(status));
}

}  // namespace lyr::test::cs
