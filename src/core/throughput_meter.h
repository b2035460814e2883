// Measures how fast amounts arrive (amount per second) over a sliding window of four slots.
// A plain value: no lock and no clock of its own; the owner passes steady-clock time points in
// nanoseconds and serialises calls. Allocates nothing; every operation takes constant time.
#pragma once

#include <array>
#include <cstdint>

namespace lyr {

class ThroughputMeter {
 public:
  // window: span covered by the four slots; minSpan: shortest span a rate is spread over (> 0).
  ThroughputMeter(uint64_t windowNs, int64_t minSpanNs);

  // Records one sample; a sample older than the newest slot's start is ignored.
  void add(int64_t timeNs, uint64_t amount);
  // Empties the slots when the newest slot is four or more slot widths old.
  void expire(int64_t timeNs);
  // Amount per second, 0 when nothing is recorded. The newest sample's amount is left out
  // when the samples span at least minSpan.
  uint64_t rate() const;

 private:
  struct Slot {
    uint64_t amount = 0;  // 0 marks an empty slot
    int64_t firstTime = 0;
    int64_t lastTime = 0;
  };
  static constexpr int kSlots = 4;

  int64_t slotWidth_;
  int64_t minSpan_;
  int64_t currentSlotStart_ = 0;
  uint64_t lastAmount_ = 0;
  std::array<Slot, kSlots> slots_{};  // oldest first; the newest is the last
};

}  // namespace lyr
