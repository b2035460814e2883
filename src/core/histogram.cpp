/*
 * Maps values to equal-width buckets whose counts live in the stats registry. The constructor
 * looks up every counter once, so counting later needs only an index and a pointer. Index, label
 * and bounds all derive from width_ and count_ and must stay in step.
 */
#include "core/histogram.h"

#include <algorithm>
#include <string>

#include "core/exception.h"

namespace lyr {

Histogram::Histogram(StatsRegistry& registry, const std::string& name, uint64_t width,
                     uint64_t count, std::string unit)
    : width_(width), count_(count), unit_(std::move(unit)) {
  // Both checks come before any use: a zero width would divide by zero in bucketIndex, and a zero
  // count would wrap count_ - 1.
  if (width_ == 0) {
    throw Exception("histogram '" + name + "': bucket width must be at least 1");
  }
  if (count_ == 0) {
    throw Exception("histogram '" + name + "': bucket count must be at least 1");
  }
  counters_.reserve(count_);
  for (uint64_t i = 0; i < count_; ++i) {
    counters_.push_back(&registry.getCounter(name + "." + bucketLabel(i)));
  }
}

uint64_t Histogram::bucketIndex(uint64_t value) const {
  // With width 100 and count 10, 250 goes to bucket 2, while 950 and 99999 both go to bucket 9.
  return std::min(value / width_, count_ - 1);
}

std::string Histogram::bucketLabel(uint64_t index) const {
  const uint64_t lower = index * width_;
  if (index >= count_ - 1) {
    return std::to_string(lower) + "+" + unit_;
  }
  const uint64_t upper = lower + width_ - 1;
  if (lower == upper) {
    return std::to_string(lower) + unit_;
  }
  return std::to_string(lower) + "-" + std::to_string(upper) + unit_;
}

std::vector<Histogram::Bucket> Histogram::buckets() const {
  std::vector<Bucket> result;
  result.reserve(count_);
  for (uint64_t i = 0; i < count_; ++i) {
    const bool last = i == count_ - 1;
    // Upper bounds are inclusive: bucket 1 of width 100 spans 100 to 199.
    result.push_back(Bucket{i * width_,
                            last ? int64_t{-1} : static_cast<int64_t>((i + 1) * width_ - 1), unit_,
                            bucketLabel(i), *counters_[i]});
  }
  return result;
}

}  // namespace lyr
