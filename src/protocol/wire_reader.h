// WireReader is a cursor over received protocol bytes: every read checks that its bytes are
// still there, converts from big-endian and advances. It never reads past the span it was given.
// One thread at a time; the bytes must outlive the reader. Throws
// IncorrectDeserializationException with the protocol's texts (see wire_limits.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/exception.h"

namespace lyr {

class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // A reader of a whole message body: refuses more than kMaxPayloadSize bytes before anything
  // is read ("can't deserialize, too much data").
  static WireReader forPayload(std::span<const uint8_t> payload);

  uint8_t u8() {
    require(1);
    return take1();
  }
  uint16_t u16() {
    require(2);
    uint16_t value = take1();
    return static_cast<uint16_t>((value << 8) | take1());
  }
  uint32_t u32() {
    require(4);
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | take1();
    return value;
  }
  uint64_t u64() {
    require(8);
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | take1();
    return value;
  }
  // The next `count` bytes, as a view into the received buffer.
  std::span<const uint8_t> take(uint64_t count) {
    require(count);
    auto taken = bytes_.subspan(position_, count);
    position_ += count;
    return taken;
  }
  void skip(uint64_t count) { take(count); }

  // Throws "can't deserialize, unexpected end of buffer" when fewer than `count` bytes are left.
  void require(uint64_t count) const {
    if (count > bytesLeft()) throwUnexpectedEnd();
  }
  // Refuses a container of `count` elements of at least `minElementSize` bytes each when the
  // bytes left cannot hold them, before the caller allocates anything for them.
  void requireElements(uint64_t count, uint64_t minElementSize) const {
    if (minElementSize != 0 && count > bytesLeft() / minElementSize) throwUnexpectedEnd();
  }
  size_t bytesLeft() const { return bytes_.size() - position_; }
  size_t position() const { return position_; }
  bool atEnd() const { return bytesLeft() == 0; }

  // Exact forms end here: throws "buffer longer than expected" when bytes are left over.
  void expectEnd() const;

  [[noreturn]] static void throwUnexpectedEnd();

 private:
  uint8_t take1() { return bytes_[position_++]; }

  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
};

}  // namespace lyr
