// ChunkReadPlan: decides, from the part locations the master reported for one chunk, which
// stripe width the chunk is read with and which locations take part, or that it cannot be read.
// Preference: plain copies, then the smallest width whose data parts are all present, then the
// smallest width that can be decoded with parity. An immutable value; any thread. Locations must
// hold standard parts or erasure-coded parts of width 2 to 21 (a fatal assertion otherwise; the
// wire decoder never yields another).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "protocol/file_messages.h"

namespace lyr {

class ChunkReadPlan {
 public:
  static constexpr int32_t kUnreadable = -1;

  explicit ChunkReadPlan(const std::vector<ChunkPartWithAddress>& locations);

  bool isReadable() const { return !parts_.empty(); }
  // Every location of the chosen width, in the master's order, duplicates included.
  const std::vector<ChunkPartWithAddress>& parts() const;
  // 1 for plain copies, k for k data parts, kUnreadable.
  int32_t blocksInStripe() const { return blocksInStripe_; }
  // Whether the chosen width needs no decoding.
  bool isReadableWithoutParity() const;

 private:
  struct Masks {
    uint64_t data = 0;    // bit n: data part n is present
    uint64_t parity = 0;  // bit n: parity part n is present
  };

  std::vector<ChunkPartWithAddress> parts_;
  int32_t blocksInStripe_ = kUnreadable;
  bool standardAvailable_ = false;
  std::array<Masks, 22> masks_{};  // by width; entries 0 and 1 unused
};

}  // namespace lyr
