/*
 * Stores a stream in a ring, where total_ gives absolute positions and writePos_ the oldest byte
 * once the ring has wrapped. Reads walk the stream run by run through chunkAt.
 */
#include "core/tail_buffer.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/logging.h"

namespace lyr {

TailBuffer::TailBuffer(uint64_t size) {
  LYR_ASSERT(size > 0);
  storage_.assign(size, 0);
}

void TailBuffer::append(const void* data, uint64_t length) {
  total_ += length;
  const auto* source = static_cast<const uint8_t*>(data);
  const uint64_t size = storage_.size();
  while (length > 0) {
    // Stops at the ring's end and continues from 0: with size 8 and writePos_ 6, 5 bytes go in as
    // 2 and then 3, leaving writePos_ at 3.
    const uint64_t n = std::min(length, size - writePos_);
    std::memcpy(storage_.data() + writePos_, source, n);
    writePos_ = (writePos_ + n) % size;
    source += n;
    length -= n;
  }
}

std::pair<const uint8_t*, uint64_t> TailBuffer::chunkAt(uint64_t position) const {
  const uint64_t size = storage_.size();
  // The stream in order: lost bytes (no data), then the ring from writePos, then from 0.
  std::array<std::pair<const uint8_t*, uint64_t>, 3> segments;
  if (total_ <= size) {
    segments = {{{storage_.data(), total_}, {nullptr, 0}, {nullptr, 0}}};
  } else {
    // With size 8 and 13 bytes appended, 5 are lost and writePos_ is 5. Position 9 passes the lost
    // 5 and the 3 bytes at the ring's end, landing at index 1 with 4 bytes left.
    segments = {{{nullptr, total_ - size},
                 {storage_.data() + writePos_, size - writePos_},
                 {storage_.data(), writePos_}}};
  }
  for (const auto& [data, length] : segments) {
    if (position < length) {
      return {data == nullptr ? nullptr : data + position, length - position};
    }
    position -= length;
  }
  return {nullptr, 0};
}

uint64_t TailBuffer::read(uint64_t position, uint64_t count, void* destination) const {
  auto* target = static_cast<uint8_t*>(destination);
  uint64_t done = 0;
  while (done < count) {
    const auto [data, available] = chunkAt(position + done);
    // Zero length marks the end of the stream; lost bytes have a null pointer but a non-zero
    // length.
    if (available == 0) {
      break;
    }
    const uint64_t n = std::min(available, count - done);
    if (data != nullptr) {
      std::memcpy(target + done, data, n);
    } else {
      LYR_LOG_WARNING << "TailBuffer overflow: lost " << n << " bytes";
      std::memset(target + done, 0, n);
    }
    done += n;
  }
  return done;
}

}  // namespace lyr
