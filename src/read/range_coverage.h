// RangeCoverage: which bytes of a fixed-size range (a 64 KiB block) have been covered, as a list
// of disjoint [begin, end) pieces; touching or overlapping pieces merge. A plain value; one
// thread at a time. A piece past the range is a fatal assertion.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/logging.h"

namespace lyr {

class RangeCoverage {
 public:
  explicit RangeCoverage(uint64_t rangeSize) : rangeSize_(rangeSize) {}

  void add(uint64_t offset, uint64_t size) {
    LYR_ASSERT(offset + size <= rangeSize_);
    uint64_t begin = offset;
    uint64_t end = offset + size;
    std::vector<std::pair<uint64_t, uint64_t>> kept;
    for (const auto& [b, e] : pieces_) {
      if (b <= end && e >= begin) {
        begin = std::min(begin, b);
        end = std::max(end, e);
      } else {
        kept.emplace_back(b, e);
      }
    }
    kept.emplace_back(begin, end);
    pieces_ = std::move(kept);
  }

  bool empty() const { return pieces_.empty(); }
  bool full() const {
    return pieces_.size() == 1 && pieces_[0].first == 0 && pieces_[0].second == rangeSize_;
  }
  // The pieces, in no particular order.
  const std::vector<std::pair<uint64_t, uint64_t>>& pieces() const { return pieces_; }

 private:
  uint64_t rangeSize_;
  std::vector<std::pair<uint64_t, uint64_t>> pieces_;
};

}  // namespace lyr
