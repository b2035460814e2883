#include "core/throughput_meter.h"

#include <gtest/gtest.h>

namespace lyr {
namespace {

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kBase = 1000 * kSecond;  // a steady clock far above the window
constexpr int64_t kSlotWidth = 375000000;
constexpr uint64_t kMiB = 1048576;

// The file readers' settings: a 1.5 s window and a 0.5 s minimum span.
ThroughputMeter readerMeter() { return ThroughputMeter(1500000000, 500000000); }

TEST(ThroughputMeterTest, WorkedExample) {
  auto meter = readerMeter();
  meter.add(kBase, kMiB);
  meter.add(kBase + 200000000, kMiB);
  meter.add(kBase + 600000000, kMiB);
  // (3 MiB - the newest MiB) over 0.6 s.
  EXPECT_EQ(meter.rate(), 3495253u);
}

TEST(ThroughputMeterTest, NewMeterAndSingleSample) {
  auto meter = readerMeter();
  EXPECT_EQ(meter.rate(), 0u);
  meter.add(kBase, 1000);
  EXPECT_EQ(meter.rate(), 2000u);  // spread over the 0.5 s minimum span
  meter.add(kBase + kSlotWidth - 1, 1000);  // same slot of the new grid
  // span just under 0.375 s: part = 1000 * 0.749999998 = 749, (2000 - 749) * 2
  EXPECT_EQ(meter.rate(), 2502u);
}

TEST(ThroughputMeterTest, SampleBeforeCurrentSlotIsIgnoredEntirely) {
  auto meter = readerMeter();
  meter.add(kBase, kMiB);
  meter.add(kBase + 200000000, kMiB);
  meter.add(kBase + 600000000, kMiB);  // the newest slot now starts at kBase + 0.375 s
  meter.add(kBase + 300000000, 100 * kMiB);
  EXPECT_EQ(meter.rate(), 3495253u);  // neither the total nor the newest amount changed
}

TEST(ThroughputMeterTest, RatesOverTwoSamples) {
  struct Case {
    int64_t gap;
    uint64_t expected;
  };
  const Case cases[] = {
      {500000000, 2000},   // exactly the minimum span: both formulas give first * 1e9 / span
      {1000000000, 1000},  // the newest sample does not count
      {1499999999, 666},   // just under the window
      {250000000, 3000},   // below the minimum span: part = 1000 * 0.5, (2000 - 500) * 2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap);
    auto meter = readerMeter();
    meter.add(kBase, 1000);
    meter.add(kBase + c.gap, 1000);
    EXPECT_EQ(meter.rate(), c.expected);
  }
}

TEST(ThroughputMeterTest, SlotsMoveOnePlacePerSlotWidth) {
  auto meter = readerMeter();
  const uint64_t amounts[] = {1000000, 2000, 3000, 4000, 5000};
  for (int i = 0; i < 5; ++i) {
    meter.add(kBase + i * kSlotWidth, amounts[i]);
  }
  // After four moves the first sample has left; 2000 + 3000 + 4000 over 3 slot widths.
  EXPECT_EQ(meter.rate(), 8000u);
}

TEST(ThroughputMeterTest, LongGapRestartsOrExpires) {
  auto meter = readerMeter();
  meter.add(kBase, 1000);
  meter.add(kBase + 100, 1000);

  meter.expire(kBase + 4 * kSlotWidth - 1);  // not yet four slot widths
  EXPECT_EQ(meter.rate(), 4000u);  // 2000 over the minimum span (part of 1000 rounds to 0)
  meter.expire(kBase + 4 * kSlotWidth);
  EXPECT_EQ(meter.rate(), 0u);
  meter.add(kBase + 4 * kSlotWidth + 7, 500);
  EXPECT_EQ(meter.rate(), 1000u);  // a fresh grid with the one new sample

  auto other = readerMeter();
  other.add(kBase, 1000000);
  other.add(kBase + 10 * kSecond, 500);  // add alone restarts the grid as well
  EXPECT_EQ(other.rate(), 1000u);
}

}  // namespace
}  // namespace lyr
