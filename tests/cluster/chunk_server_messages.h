// The chunk server's side of the chunk-server protocol in the test cluster: readers of the
// client's requests (read 1200, CRC-error report 1214, writeInit 1210, writeData 1212,
// writeEnd 1213) and writers of the server's answers (readData 1202, readStatus 1201,
// writeStatus 1211). Versioned packets without a message id. Stateless; any thread. Readers
// throw IncorrectDeserializationException.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/lyr_status.h"
#include "core/network_address.h"
#include "protocol/chunk_part.h"
#include "protocol/packet.h"

namespace lyr::test::cs {

struct ReadRequest {
  uint64_t chunkId = 0;
  uint32_t chunkVersion = 0;
  ChunkPart part;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t crcCode = 0;
};
ReadRequest parseRead(std::span<const uint8_t> packet);

struct PartRequest {
  uint64_t chunkId = 0;
  uint32_t chunkVersion = 0;
  ChunkPart part;
};
PartRequest parseCrcErrorReport(std::span<const uint8_t> packet);

struct WriteInitRequest {
  uint64_t chunkId = 0;
  uint32_t chunkVersion = 0;
  ChunkPart part;
  std::vector<NetworkAddress> chain;
};
WriteInitRequest parseWriteInit(std::span<const uint8_t> packet);

inline constexpr uint32_t kWriteDataHeadSize = 42;
struct WriteDataHead {
  uint64_t chunkId = 0;
  uint32_t writeId = 0;
  uint16_t blockNumber = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t crcCode = 0;
  uint32_t crc = 0;
};
// From the first 42 bytes of the packet; the data follows them.
WriteDataHead parseWriteDataHead(std::span<const uint8_t> packet);

uint64_t parseWriteEnd(std::span<const uint8_t> packet);

inline constexpr uint32_t kReadDataHeadSize = 36;
// The 36 bytes in front of a block of 65,536 bytes; the payload length always counts the whole
// block, whatever `size` says.
std::array<uint8_t, kReadDataHeadSize> readDataHead(uint64_t chunkId, uint32_t offset,
                                                    uint32_t size, uint32_t crcCode, uint32_t crc);
NetworkPacket readStatus(uint64_t chunkId, LyrStatus status);
NetworkPacket writeStatus(uint64_t chunkId, uint32_t writeId, LyrStatus status);

}  // namespace lyr::test::cs
