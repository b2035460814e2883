/*
 * Runs chunk-server exchanges over one blocking connection. Outgoing packets pass through
 * sendBytes; incoming bytes collect in buffer_ by way of fill, and receive cuts whole packets from
 * its front. consumed_ counts the front bytes already handed out, which the next fill drops. read
 * and write build on these calls and take replies in arrival order, so a reply left unread by an
 * earlier exchange would be taken for one of theirs.
 */
#include "tests/cluster/chunk_test_client.h"

#include <stdexcept>

#include "core/crc32_engine.h"
#include "core/exception.h"

namespace lyr::test {

namespace {

uint64_t safetyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(ChunkTestClient::kSafetyLimit).count();
}

}  // namespace

ChunkTestClient::ChunkTestClient(const NetworkAddress& address,
                                 std::chrono::microseconds connectTimeout) {
  socket_.connect(address, static_cast<uint64_t>(connectTimeout.count()));
}

void ChunkTestClient::sendBytes(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (!socket_.waitForWrite(safetyUs())) throw std::runtime_error("chunk server does not take data");
    // The socket may take only part of the bytes, so the loop moves past what was sent and waits
    // for room again.
    uint32_t sent = socket_.send(bytes.data(), static_cast<uint32_t>(bytes.size()));
    bytes = bytes.subspan(sent);
  }
}

void ChunkTestClient::send(const NetworkPacket& packet) { sendBytes(packet.bytes()); }

// Makes buffer_ start at the first unread byte and hold at least `bytes` from there. It may read
// more than asked; the surplus stays for the next packet.
bool ChunkTestClient::fill(size_t bytes) {
  if (consumed_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(consumed_));
    consumed_ = 0;
  }
  uint8_t chunk[65536 + 64];
  while (buffer_.size() < bytes) {
    uint32_t got;
    // An Exception from the socket counts as a closed connection. The time-out is a
    // std::runtime_error, which this handler does not catch, so it reaches the caller.
    try {
      if (!socket_.waitForRead(safetyUs())) throw std::runtime_error("chunk server sends nothing");
      got = socket_.receive(chunk, sizeof(chunk));
    } catch (const Exception&) {
      return false;  // closed
    }
    buffer_.insert(buffer_.end(), chunk, chunk + got);
  }
  return true;
}

NetworkPacket ChunkTestClient::receive() {
  // The header must come first, as it gives the length of the rest. This call also drops the
  // previous packet, which puts the new header at the front of buffer_.
  if (!fill(PacketHeader::kSize)) throw std::runtime_error("chunk server closed the connection");
  PacketHeader header = deserializePacketHeader(std::span<const uint8_t>(buffer_).first(PacketHeader::kSize));
  size_t size = PacketHeader::kSize + header.length;
  if (!fill(size)) throw std::runtime_error("chunk server closed the connection inside a packet");
  std::vector<uint8_t> frame(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(size));
  consumed_ = size;
  return NetworkPacket(std::move(frame));
}

// Asks for one byte more than is already unread, so only new data can make fill succeed. With 30
// bytes buffered and 20 consumed, 10 are unread and it waits for an 11th. A server that stays
// silent without closing ends in the time-out exception.
bool ChunkTestClient::waitForClose() { return !fill(buffer_.size() - consumed_ + 1); }

ChunkTestClient::ReadResult ChunkTestClient::read(uint64_t chunkId, uint32_t version,
                                                  ChunkPart part, uint32_t first, uint32_t count) {
  // Blocks become bytes here: first 2 and count 3 ask for 196608 bytes from offset 131072. The
  // products are 32-bit and wrap from 65536 blocks on.
  send(cltocs::read::serialize(chunkId, version, part, first * 65536u, count * 65536u));
  ReadResult result;
  for (;;) {
    NetworkPacket packet = receive();
    if (packet.header().type == cstocl::readStatus::kType) {
      result.status = cstocl::readStatus::deserialize(packet.bytes()).status;
      return result;
    }
    auto head = cstocl::readData::deserializeHead(packet.bytes());
    auto data = packet.bytes().subspan(cstocl::readData::kHeadSize);
    if (data.size() != 65536) throw std::runtime_error("readData of " + std::to_string(data.size()) + " bytes");
    result.heads.push_back(head);
    // A wrong CRC is recorded rather than thrown, so a test can read a damaged block and still see
    // the closing status.
    result.crcOk.push_back(head.crcCode == kCrcCodeCrc32c &&
                           Crc32Engine::crc(data.data(), 65536, Crc32Engine::kCrc32cCode) == head.crc);
    result.data.insert(result.data.end(), data.begin(), data.end());
  }
}

NetworkPacket ChunkTestClient::writeData(uint64_t chunkId, uint32_t writeId, uint16_t blockNumber,
                                         uint32_t offset, std::span<const uint8_t> data,
                                         std::optional<uint32_t> crc) {
  uint32_t size = static_cast<uint32_t>(data.size());
  // A CRC passed in goes out unchecked, which lets a test send one that does not match the data.
  uint32_t sum = crc ? *crc : Crc32Engine::crc(data.data(), size, Crc32Engine::kCrc32cCode);
  NetworkPacket packet = cltocs::writeData::serializeHead(chunkId, writeId, blockNumber, offset, size, sum);
  packet.frame().insert(packet.frame().end(), data.begin(), data.end());
  return packet;
}

std::map<uint32_t, LyrStatus> ChunkTestClient::write(
    uint64_t chunkId, uint32_t version, ChunkPart part, const std::vector<NetworkAddress>& chain,
    const std::map<uint16_t, std::vector<uint8_t>>& blocks) {
  send(cltocs::writeInit::serialize(chunkId, version, part, chain));
  uint32_t writeId = 1;
  // Ids follow the block order of the map, starting at 1 because 0 belongs to writeInit. After two
  // blocks writeId is 3, which is also the number of statuses to wait for.
  for (const auto& [blockNumber, data] : blocks) send(writeData(chunkId, writeId++, blockNumber, 0, data));
  std::map<uint32_t, LyrStatus> statuses;
  while (statuses.size() < writeId) {
    auto reply = cstocl::writeStatus::deserialize(receive().bytes());
    // Keyed by id, so statuses may arrive in any order, and a second one for the same id replaces
    // the first without counting towards the total.
    statuses[reply.writeId] = reply.status;
  }
  send(cltocs::writeEnd::serialize(chunkId));
  return statuses;
}

}  // namespace lyr::test
