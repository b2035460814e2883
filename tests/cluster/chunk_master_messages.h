// The master's side of the file-data messages in the test cluster: readers of the client's
// chunk look-up (1432), write lock (1434, versions 0 and 1), write end (1436, versions 0 and 1),
// truncate (1464) and truncate end (1497), and writers of their replies. Stateless; any
// thread. Readers throw IncorrectDeserializationException.
#pragma once

#include <cstdint>
#include <span>

#include "core/file_attributes.h"
#include "protocol/file_messages.h"
#include "protocol/packet.h"

namespace lyr::test::server {

struct ReadChunkRequest {
  uint32_t messageId = 0;
  uint32_t inode = 0;
  uint32_t chunkIndex = 0;
};
ReadChunkRequest readReadChunk(std::span<const uint8_t> packet);

struct WriteChunkRequest {
  uint32_t version = 0;
  uint32_t messageId = 0;
  uint32_t inode = 0;
  uint32_t chunkIndex = 0;
  uint32_t lockId = 0;
  bool keepMtime = false;
};
WriteChunkRequest readWriteChunk(std::span<const uint8_t> packet);

struct WriteChunkEndRequest {
  uint32_t version = 0;
  uint32_t messageId = 0;
  uint64_t chunkId = 0;
  uint32_t lockId = 0;
  uint32_t inode = 0;
  uint64_t fileLength = 0;
  bool keepMtime = false;
};
WriteChunkEndRequest readWriteChunkEnd(std::span<const uint8_t> packet);

struct TruncateRequest {
  uint32_t messageId = 0;
  uint32_t inode = 0;
  uint8_t flag = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t length = 0;
};
TruncateRequest readTruncate(std::span<const uint8_t> packet);

struct TruncateEndRequest {
  uint32_t messageId = 0;
  uint32_t inode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t length = 0;
  uint32_t lockId = 0;
};
TruncateEndRequest readTruncateEnd(std::span<const uint8_t> packet);

NetworkPacket buildReadChunkReply(uint32_t messageId, const ChunkReadInfo& info);
NetworkPacket buildWriteChunkReply(uint32_t messageId, const ChunkWriteInfo& info);
// Version 1: the truncation is complete.
NetworkPacket buildTruncateDone(uint32_t messageId, const FileAttributes& attributes);
// Version 2: the client finishes the truncation under `lockId`.
NetworkPacket buildTruncateLocked(uint32_t messageId, uint64_t currentLength, uint32_t lockId);
NetworkPacket buildTruncateEndReply(uint32_t messageId, const FileAttributes& attributes);

}  // namespace lyr::test::server
