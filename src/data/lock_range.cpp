/*
 * Turns a start and length into a half-open range and rejects empty ones.
 */
#include "data/lock_range.h"

#include "core/exception.h"
#include "data/range_lock_list.h"

namespace lyr {

uint64_t lockRangeEnd(uint64_t start, uint64_t length) {
  // Subtracting avoids the wrap of start + length: 9 bytes below the maximum, a length of 20 is
  // clamped.
  if (length == 0 || length > kLockToEndOfFile - start) {
    return kLockToEndOfFile;
  }
  return start + length;
}

void checkLockRange(uint64_t start, uint64_t end) {
  if (start >= end) {
    throw LyrError(LyrStatus::kInvalidArgument);
  }
}

}  // namespace lyr
