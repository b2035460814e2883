// WireWriter appends big-endian protocol fields to a byte buffer that the caller owns.
// One thread at a time; the buffer must outlive the writer. Writers never throw on ordinary
// input; packet builders size the buffer once (reserve) and check the final size themselves.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace lyr {

class WireWriter {
 public:
  explicit WireWriter(std::vector<uint8_t>& buffer) : buffer_(buffer) {}

  void u8(uint8_t value) { buffer_.push_back(value); }
  void u16(uint16_t value) {
    u8(static_cast<uint8_t>(value >> 8));
    u8(static_cast<uint8_t>(value));
  }
  void u32(uint32_t value) {
    u16(static_cast<uint16_t>(value >> 16));
    u16(static_cast<uint16_t>(value));
  }
  void u64(uint64_t value) {
    u32(static_cast<uint32_t>(value >> 32));
    u32(static_cast<uint32_t>(value));
  }
  void raw(std::span<const uint8_t> bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }

  // Bytes written so far, counting what the buffer held before the writer was made.
  size_t size() const { return buffer_.size(); }

 private:
  std::vector<uint8_t>& buffer_;
};

}  // namespace lyr
