// Windows-style sharing words of an open file: the access the opener claims (bit 0 read, bit 1
// write) and the access it leaves to others (7 everything). An inode's combined words fold those
// of its open descriptors in ascending descriptor order, starting from the neutral pair (0, 7):
// while the combined access is 0 the pair becomes the descriptor's; after that a descriptor that
// claims access ORs its access in and ANDs its share mode in, and one that claims none changes
// nothing. A value; any thread.
#pragma once

#include <cstdint>

#include "protocol/file_messages.h"

namespace lyr {

struct SharingWords {
  uint32_t accessMask = kNeutralAccessMask;
  uint32_t shareMode = kNeutralShareMode;

  bool isNeutral() const {
    return accessMask == kNeutralAccessMask && shareMode == kNeutralShareMode;
  }
  uint64_t pair() const { return makeSharingPair(accessMask, shareMode); }
  bool operator==(const SharingWords&) const = default;
};

// The combined words after one more descriptor.
constexpr SharingWords foldSharing(SharingWords combined, SharingWords descriptor) {
  if (combined.accessMask == 0) {
    return descriptor;
  }
  if (descriptor.accessMask != 0) {
    return {combined.accessMask | descriptor.accessMask, combined.shareMode & descriptor.shareMode};
  }
  return combined;
}

}  // namespace lyr
