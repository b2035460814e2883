/*
 * Decodes the client's file-data requests into plain structs and encodes the master's answers.
 * Each reader checks the packet type, takes the fields in wire order and ends with expectEnd(), so
 * a field list that is too short for the packet does not pass unnoticed. The builders pass the
 * reply's type and version first, then the request's message id, then the body.
 */
#include "tests/cluster/chunk_master_messages.h"

#include "protocol/record_serialization.h"
#include "protocol/serialization.h"

namespace lyr::test::server {

ReadChunkRequest readReadChunk(std::span<const uint8_t> packet) {
  WireReader r = openReply(packet, cltoma::readChunk::kType, "cltoma::readChunk", 0);
  ReadChunkRequest q;
  // The argument order is the wire order; moving a field here changes what is decoded.
  deserializeFields(r, q.messageId, q.inode, q.chunkIndex);
  r.expectEnd();
  return q;
}

WriteChunkRequest readWriteChunk(std::span<const uint8_t> packet) {
  verifyPacketType(packet, cltoma::writeChunk::kType, "cltoma::writeChunk");
  WriteChunkRequest q;
  q.version = deserializePacketVersion(packet);
  // A version above 1 cannot match the 1 it is checked against, so the check is there to refuse
  // it; 0 and 1 go on.
  if (q.version > 1) verifyPacketVersion(packet, 1);
  WireReader r = openPayload(packet);
  deserializeFields(r, q.messageId, q.inode, q.chunkIndex, q.lockId);
  // Only version 1 carries this last byte. Reading it from a version 0 packet would run past the
  // fields, so there keepMtime stays false.
  if (q.version == 1) q.keepMtime = r.u8() != 0;
  r.expectEnd();
  return q;
}

WriteChunkEndRequest readWriteChunkEnd(std::span<const uint8_t> packet) {
  verifyPacketType(packet, cltoma::writeChunkEnd::kType, "cltoma::writeChunkEnd");
  WriteChunkEndRequest q;
  q.version = deserializePacketVersion(packet);
  if (q.version > 1) verifyPacketVersion(packet, 1);
  WireReader r = openPayload(packet);
  // The chunk is named by its id here, not by inode and index as in the lock request; the inode
  // comes after the lock id.
  deserializeFields(r, q.messageId, q.chunkId, q.lockId, q.inode, q.fileLength);
  if (q.version == 1) q.keepMtime = r.u8() != 0;
  r.expectEnd();
  return q;
}

TruncateRequest readTruncate(std::span<const uint8_t> packet) {
  WireReader r = openReply(packet, cltoma::truncate::kType, "cltoma::truncate", 0);
  TruncateRequest q;
  deserializeFields(r, q.messageId, q.inode, q.flag, q.uid, q.gid, q.length);
  r.expectEnd();
  return q;
}

TruncateEndRequest readTruncateEnd(std::span<const uint8_t> packet) {
  WireReader r = openReply(packet, cltoma::truncateEnd::kType, "cltoma::truncateEnd", 0);
  TruncateEndRequest q;
  deserializeFields(r, q.messageId, q.inode, q.uid, q.gid, q.length, q.lockId);
  r.expectEnd();
  return q;
}

NetworkPacket buildReadChunkReply(uint32_t messageId, const ChunkReadInfo& info) {
  return buildVersionedPacket(matocl::readChunk::kType, 1, messageId, info.fileLength, info.chunkId,
                              info.chunkVersion, info.locations);
}

NetworkPacket buildWriteChunkReply(uint32_t messageId, const ChunkWriteInfo& info) {
  return buildVersionedPacket(matocl::writeChunk::kType, 1, messageId, info.fileLength,
                              info.chunkId, info.chunkVersion, info.lockId, info.locations);
}

NetworkPacket buildTruncateDone(uint32_t messageId, const FileAttributes& attributes) {
  return buildVersionedPacket(matocl::truncate::kType, 1, messageId, attributes);
}

NetworkPacket buildTruncateLocked(uint32_t messageId, uint64_t currentLength, uint32_t lockId) {
  // Shares its packet type with buildTruncateDone, so the version number alone tells the client
  // which body follows.
  return buildVersionedPacket(matocl::truncate::kType, 2, messageId, currentLength, lockId);
}

NetworkPacket buildTruncateEndReply(uint32_t messageId, const FileAttributes& attributes) {
  return buildVersionedPacket(matocl::truncateEnd::kType, 1, messageId, attributes);
}

}  // namespace lyr::test::server
