// Messages with which the client reads blocks of one chunk part from a chunk server and
// reports a block that failed its checksum. Versioned packets without a message id. Stateless:
// any thread. Readers throw IncorrectDeserializationException; writers cannot fail on input.
#pragma once

#include <cstdint>
#include <span>

#include "core/lyr_status.h"
#include "protocol/chunk_part.h"
#include "protocol/crc_code.h"
#include "protocol/packet.h"

namespace lyr {

namespace cltocs {

// Asks for `size` bytes of consecutive blocks from `offset` (both whole blocks, counted within
// the part).
namespace read {
inline constexpr uint32_t kType = 1200;
inline constexpr uint32_t kVersion = 1;
NetworkPacket serialize(uint64_t chunkId, uint32_t chunkVersion, ChunkPart part, uint32_t offset,
                        uint32_t size, uint32_t crcCode = kCrcCodeCrc32c);
}  // namespace read

// One-way: a block the server sent did not match its CRC.
namespace reportCrcError {
inline constexpr uint32_t kType = 1214;
NetworkPacket serialize(uint64_t chunkId, uint32_t chunkVersion, ChunkPart part);
}  // namespace reportCrcError

}  // namespace cltocs

namespace cstocl {

// One block of a read: a 36-byte head, then the 65,536 data bytes, which the block reader
// receives separately.
namespace readData {
inline constexpr uint32_t kType = 1202;
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kHeadSize = 36;
inline constexpr uint32_t kPayloadLength = kHeadSize - PacketHeader::kSize + 65536;
struct Head {
  uint64_t chunkId = 0;
  uint32_t readOffset = 0;
  uint32_t readSize = 0;
  uint32_t crcCode = 0;
  uint32_t crc = 0;

  bool operator==(const Head&) const = default;
};
// Reads the head from the start of the packet; bytes after the head are not looked at. The
// values are checked by the block reader.
Head deserializeHead(std::span<const uint8_t> packet);
}  // namespace readData

// The end of a read: status 0 after the last block, else the failure in place of a block.
namespace readStatus {
inline constexpr uint32_t kType = 1201;
struct Reply {
  uint64_t chunkId = 0;
  LyrStatus status{};
};
Reply deserialize(std::span<const uint8_t> packet);
}  // namespace readStatus

}  // namespace cstocl

}  // namespace lyr
