// Messages with which the client writes blocks of one chunk part to a chunk server and the
// server acknowledges them: writeInit (write id 0) names the chain of further servers, each
// writeData carries one block under the next write id, writeStatus answers one write id, and
// writeEnd closes the write. Versioned packets without a message id. Stateless: any thread.
// Readers throw IncorrectDeserializationException; writers cannot fail on input.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/lyr_status.h"
#include "core/network_address.h"
#include "protocol/chunk_part.h"
#include "protocol/crc_code.h"
#include "protocol/packet.h"

namespace lyr {

namespace cltocs {

// `chain`: the further servers, in order, to which the first one passes the data on.
namespace writeInit {
inline constexpr uint32_t kType = 1210;
NetworkPacket serialize(uint64_t chunkId, uint32_t chunkVersion, ChunkPart part,
                        const std::vector<NetworkAddress>& chain);
}  // namespace writeInit

// Only the 42-byte head of the message; the `size` data bytes follow it on the wire as a
// separate buffer, so the head's payload length counts them. `blockNumber` is the block's
// index within the part (the stripe index for an erasure-coded part). The CRC is the
// CRC-32C of the data.
namespace writeData {
inline constexpr uint32_t kType = 1212;
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kHeadSize = 42;
NetworkPacket serializeHead(uint64_t chunkId, uint32_t writeId, uint16_t blockNumber,
                            uint32_t offsetInBlock, uint32_t size, uint32_t crc);
}  // namespace writeData

// One-way: the write of the chunk is over.
namespace writeEnd {
inline constexpr uint32_t kType = 1213;
NetworkPacket serialize(uint64_t chunkId);
}  // namespace writeEnd

}  // namespace cltocs

namespace cstocl::writeStatus {
inline constexpr uint32_t kType = 1211;
struct Reply {
  uint64_t chunkId = 0;
  uint32_t writeId = 0;  // 0 answers writeInit
  LyrStatus status{};
};
// Exactly 25 bytes; the header's length field is not examined.
Reply deserialize(std::span<const uint8_t> packet);
}  // namespace cstocl::writeStatus

}  // namespace lyr
