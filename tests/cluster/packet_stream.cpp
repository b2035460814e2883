/*
 * Cuts received bytes into packets by the length in each header. next() works on raw_ in plain
 * text and on plain_ inside TLS, decrypting one more record whenever no whole packet is ready.
 */
#include "tests/cluster/packet_stream.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "protocol/wire_limits.h"
#include "tests/cluster/tls_server_channel.h"

namespace lyr::test {

void PacketStream::append(std::span<const uint8_t> bytes) {
  raw_.insert(raw_.end(), bytes.begin(), bytes.end());
}

std::optional<NetworkPacket> PacketStream::next() {
  while (true) {
    std::vector<uint8_t>& stream = decrypt_ ? plain_ : raw_;
    if (stream.size() >= PacketHeader::kSize) {
      const uint64_t length = uint64_t{stream[4]} << 24 | uint64_t{stream[5]} << 16 |
                              uint64_t{stream[6]} << 8 | stream[7];
      // Checked from the header alone, before any of the payload is waited for.
      if (length > kMaxPayloadSize) {
        throw OversizedPacketError("payload of " + std::to_string(length) + " bytes refused");
      }
      if (stream.size() >= PacketHeader::kSize + length) {
        auto end = stream.begin() + static_cast<std::ptrdiff_t>(PacketHeader::kSize + length);
        NetworkPacket packet(std::vector<uint8_t>(stream.begin(), end));
        stream.erase(stream.begin(), end);
        return packet;
      }
    }
    if (!decryptRecord()) return std::nullopt;
  }
}

void PacketStream::startTls(Decrypt decrypt) {
  decrypt_ = std::move(decrypt);
}

void PacketStream::endTls() {
  // raw_ is kept, since it may already hold plain bytes that followed the last record.
  decrypt_ = nullptr;
  plain_.clear();
}

bool PacketStream::decryptRecord() {
  if (!decrypt_) return false;
  const size_t record = TlsServerChannel::completeRecordLength(raw_);
  if (record == 0) return false;
  decrypt_(std::span<const uint8_t>(raw_.data(), record), plain_);
  // Removed only after decrypting, so a record whose decryption throws stays in place.
  raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(record));
  return true;
}

}  // namespace lyr::test
