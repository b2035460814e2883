// ReadHistory: the recent reads of one descriptor, from which the data service sizes the
// read-ahead hint it gives the descriptor's reader. A sequential run keeps the sizes of its last
// three reads; a read elsewhere starts a new run. A value; the data service changes it only
// under the inode's key.
#pragma once

#include <cstdint>
#include <vector>

namespace lyr {

struct ReadHistory {
  static constexpr uint64_t kCapacity = 3;

  // Counts the read and adds it to the sequential run it continues (the first read at offset 0
  // continues the empty run), or starts a new run with it.
  void record(uint64_t offset, uint64_t size);

  // How much the reader may fetch beyond the latest read: nothing until the run holds two
  // reads; then the largest size of the run, doubled for a full run read faster than
  // `doublingThroughput` bytes per second.
  uint64_t readAheadHint(uint64_t throughput, uint64_t doublingThroughput) const;

  uint64_t readCount = 0;
  uint64_t nextOffset = 0;      // the offset right after the latest read
  std::vector<uint64_t> sizes;  // of the latest reads of the run, oldest first
};

}  // namespace lyr
