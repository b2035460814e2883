// Feeds an arbitrary byte stream to the packet reader in arbitrary pieces, as a peer on the
// network could. Input: one control byte (bit 7: greedy reader; bits 0-6: piece size - 1),
// then the stream. Every packet the reader hands out must be a whole frame of the stream, in
// order; an oversized frame must be refused with PacketReaderException and nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "net/packet_reader.h"

namespace {

class PieceSocket : public lyr::Socket {
 public:
  PieceSocket(std::span<const uint8_t> stream, size_t piece) : stream_(stream), piece_(piece) {}
  uint32_t receive(uint8_t* buffer, uint32_t capacity) override {
    const size_t n = std::min({static_cast<size_t>(capacity), piece_, stream_.size() - offset_});
    std::memcpy(buffer, stream_.data() + offset_, n);
    offset_ += n;
    return static_cast<uint32_t>(n);
  }
  uint32_t send(const uint8_t*, uint32_t) override { return 0; }
  uint32_t sendv(std::span<const lyr::IoBuffer>) override { return 0; }
  bool waitForRead(uint64_t) override { return offset_ < stream_.size(); }
  bool waitForWrite(uint64_t) override { return false; }
  bool exhausted() const { return offset_ == stream_.size(); }

 private:
  std::span<const uint8_t> stream_;
  size_t piece_;
  size_t offset_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const bool greedy = (data[0] & 0x80) != 0;
  const size_t piece = (data[0] & 0x7F) + 1;
  std::span<const uint8_t> stream(data + 1, size - 1);
  PieceSocket socket(stream, piece);
  lyr::PacketReader reader(socket, greedy);
  size_t consumed = 0;
  try {
    while (!socket.exhausted()) {
      reader.readAvailable();
      while (reader.isPacketComplete()) {
        lyr::NetworkPacket packet = reader.takePacket();
        const auto& frame = packet.frame();
        if (frame.size() < 8 || consumed + frame.size() > stream.size() ||
            std::memcmp(frame.data(), stream.data() + consumed, frame.size()) != 0) {
          std::abort();
        }
        consumed += frame.size();
      }
    }
  } catch (const lyr::PacketReaderException&) {
    // An oversized frame announced: refused, as it must be.
  }
  return 0;
}
