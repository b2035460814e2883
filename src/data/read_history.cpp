/*
 * Keeps the sizes of the latest gap-free reads and derives from them how far ahead to read.
 */
#include "data/read_history.h"

#include <algorithm>

namespace lyr {

void ReadHistory::record(uint64_t offset, uint64_t size) {
  ++readCount;
  if (offset == nextOffset) {
    if (sizes.size() >= kCapacity) {
      sizes.erase(sizes.begin());
    }
    sizes.push_back(size);
  } else {
    sizes.assign(1, size);
  }
  nextOffset = offset + size;
}

uint64_t ReadHistory::readAheadHint(uint64_t throughput, uint64_t doublingThroughput) const {
  if (sizes.size() < 2) {
    return 0;
  }
  uint64_t largest = *std::max_element(sizes.begin(), sizes.end());
  // Full-run sizes 4, 8 and 6 at a fast rate give 16; at exactly the threshold, 8.
  if (sizes.size() == kCapacity && throughput > doublingThroughput) {
    largest *= 2;
  }
  return largest;
}

}  // namespace lyr
