/*
 * Collects amounts into slots that move forward with time and turns them into a rate. add shifts
 * the slots by whole widths, and rate divides their sum by the time between the first and last
 * samples. rate takes no time point, so once samples stop only expire brings it down to 0.
 */
#include "core/throughput_meter.h"

#include "core/logging.h"

namespace lyr {

ThroughputMeter::ThroughputMeter(uint64_t windowNs, int64_t minSpanNs)
    : slotWidth_(static_cast<int64_t>(windowNs / kSlots)), minSpan_(minSpanNs) {
  LYR_ASSERT(slotWidth_ > 0);
  LYR_ASSERT(minSpan_ > 0);
}

void ThroughputMeter::add(int64_t timeNs, uint64_t amount) {
  if (timeNs < currentSlotStart_) {
    return;
  }
  const int64_t shift = (timeNs - currentSlotStart_) / slotWidth_;
  if (shift == 0) {
    slots_[kSlots - 1].amount += amount;
    slots_[kSlots - 1].lastTime = timeNs;
  } else if (shift < kSlots) {
    for (int i = 0; i < kSlots; ++i) {
      // Each source lies ahead of its target, so copying in place loses nothing.
      slots_[i] = i + shift < kSlots ? slots_[i + shift] : Slot{};
    }
    slots_[kSlots - 1] = Slot{amount, timeNs, timeNs};
    currentSlotStart_ += shift * slotWidth_;
  } else {
    slots_.fill(Slot{});
    slots_[kSlots - 1] = Slot{amount, timeNs, timeNs};
    currentSlotStart_ = timeNs;  // a new grid starts at this sample
  }
  lastAmount_ = amount;
}

void ThroughputMeter::expire(int64_t timeNs) {
  if (timeNs < currentSlotStart_) {
    return;
  }
  if ((timeNs - currentSlotStart_) / slotWidth_ >= kSlots) {
    slots_.fill(Slot{});
  }
}

uint64_t ThroughputMeter::rate() const {
  uint64_t total = 0;
  int64_t first = 0;
  int64_t last = 0;
  bool seen = false;
  for (const Slot& slot : slots_) {
    if (slot.amount == 0) {
      continue;
    }
    if (!seen) {
      first = slot.firstTime;
      seen = true;
    }
    total += slot.amount;
    last = slot.lastTime;
  }
  if (total == 0) {
    return 0;
  }
  const int64_t span = last - first;
  // Samples of 100 at 0, 1 and 2 s span two intervals, so the last 100 is excluded: 200 over 2 s
  // gives 100 per second.
  if (span >= minSpan_) {
    return static_cast<uint64_t>(static_cast<double>(total - lastAmount_) *
                                 (1e9 / static_cast<double>(span)));
  }
  // The newest amount is excluded in proportion to the span, so both branches agree at minSpan_; a
  // lone sample has span 0 and counts in full.
  const auto part = static_cast<uint64_t>(
      static_cast<double>(lastAmount_) * (static_cast<double>(span) / static_cast<double>(minSpan_)));
  return static_cast<uint64_t>(static_cast<double>(total - part) *
                               (1e9 / static_cast<double>(minSpan_)));
}

}  // namespace lyr
