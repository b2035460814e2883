// Checks of the byte ranges that reach the data service's lock operations. The kernel and the
// front end filter what processes ask for, but a range must never be empty or inverted when
// it becomes a lock record. Pure functions; any thread.
#pragma once

#include <cstdint>

namespace lyr {

// The end of a lock of `length` bytes from `start`: up to the end of the file (all ones) for
// length 0, clamped to the largest offset when start + length does not fit.
uint64_t lockRangeEnd(uint64_t start, uint64_t length);

// Throws LyrError 6 ("Invalid argument") when [start, end) is empty or inverted.
void checkLockRange(uint64_t start, uint64_t end);

}  // namespace lyr
