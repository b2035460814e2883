// A blocking chunk-server client for tests: one AprSocket connection that sends the client's
// messages of src/protocol and receives whole packets, with helpers that read a run of blocks
// (checking each CRC-32C) and write blocks under writeInit/writeEnd. Waits are bounded by a
// generous safety limit, never used as a measure. One thread at a time. Throws
// std::runtime_error on time-outs and closed connections, the protocol's exceptions on
// malformed answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/lyr_status.h"
#include "core/network_address.h"
#include "net/apr_socket.h"
#include "protocol/chunk_part.h"
#include "protocol/chunkserver_read_messages.h"
#include "protocol/chunkserver_write_messages.h"
#include "protocol/packet.h"
#include "tests/support/apr_init.h"

namespace lyr::test {

class ChunkTestClient {
 public:
  static constexpr std::chrono::seconds kSafetyLimit{20};

  explicit ChunkTestClient(const NetworkAddress& address,
                           std::chrono::microseconds connectTimeout = kSafetyLimit);

  void send(const NetworkPacket& packet);
  void sendBytes(std::span<const uint8_t> bytes);
  // The next whole packet; std::runtime_error when the server closes the connection.
  NetworkPacket receive();
  // True when the server closes the connection before sending anything more.
  bool waitForClose();

  struct ReadResult {
    std::vector<uint8_t> data;                      // the blocks received, in order
    std::vector<cstocl::readData::Head> heads;      // their heads
    std::vector<bool> crcOk;                        // CRC-32C of each block as sent
    LyrStatus status = LyrStatus::kOk;              // of the closing readStatus
  };
  // One read of `count` blocks from block `first` of the part, answered to its end.
  ReadResult read(uint64_t chunkId, uint32_t version, ChunkPart part, uint32_t first,
                  uint32_t count);

  // writeInit, then one writeData per block (all sent before any status is read), then the
  // statuses and writeEnd. Returns the statuses by write id (0: writeInit).
  std::map<uint32_t, LyrStatus> write(uint64_t chunkId, uint32_t version, ChunkPart part,
                                      const std::vector<NetworkAddress>& chain,
                                      const std::map<uint16_t, std::vector<uint8_t>>& blocks);

  // A writeData message with its data; `crc` is computed when not given.
  static NetworkPacket writeData(uint64_t chunkId, uint32_t writeId, uint16_t blockNumber,
                                 uint32_t offset, std::span<const uint8_t> data,
                                 std::optional<uint32_t> crc = std::nullopt);

 private:
  bool fill(size_t bytes);  // false on a clean close

  AprInitializer apr_;  // before the socket
  AprSocket socket_;
  std::vector<uint8_t> buffer_;
  size_t consumed_ = 0;
};

}  // namespace lyr::test
