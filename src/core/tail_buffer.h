// Keeps the newest bytes of an unbounded byte stream in a fixed ring and lets readers address
// the stream by absolute position (counted from the first byte ever appended). Bytes the ring
// has overwritten read as zeros, with a WARNING in the log. No lock of its own: the owner (an
// operation log) serialises appends and reads under its mutex. Never throws.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace lyr {

class TailBuffer {
 public:
  explicit TailBuffer(uint64_t size);  // size > 0 (fatal assertion)

  void append(const void* data, uint64_t length);

  // Copies up to `count` bytes of the stream from `position` into `destination`; returns the
  // number stored (fewer at the end of the stream, 0 at or beyond it). Lost bytes come back
  // as zeros.
  uint64_t read(uint64_t position, uint64_t count, void* destination) const;

  // The contiguous run of the stream starting at `position`: a pointer into the ring (null
  // among lost bytes) and its length; {nullptr, 0} at or beyond the end of the stream.
  std::pair<const uint8_t*, uint64_t> chunkAt(uint64_t position) const;

  // Bytes appended since creation: the position one past the newest byte.
  uint64_t total() const { return total_; }

 private:
  uint64_t total_ = 0;
  uint64_t writePos_ = 0;  // where the next byte goes; always below the storage size
  std::vector<uint8_t> storage_;
};

}  // namespace lyr
