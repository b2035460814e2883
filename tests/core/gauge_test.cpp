/*
 * Pins down how a gauge turns timed level changes into a reading of the last closed period. Most
 * tests build their own registry, take a gauge from it by name, feed it updates through the calls
 * that accept a time in microseconds, and compare the reading. Explicit times make the integral
 * exact. The registry supplies the period and the enable switch, which decides whether a
 * ScopedGaugeIncrement counts. The last test uses the process-wide registry and the gauge's own
 * clock.
 */
#include "core/gauge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/exception.h"
#include "core/gauge_registry.h"
#include "core/scoped_gauge_increment.h"

namespace lyr {
namespace {

// Braced expectations follow the order min, max, value, integral, length. The checks are
// non-fatal, so one run shows all fields that differ.
void expectReading(const Gauge::Reading& reading, const Gauge::Reading& expected) {
  EXPECT_EQ(reading.min, expected.min);
  EXPECT_EQ(reading.max, expected.max);
  EXPECT_EQ(reading.value, expected.value);
  EXPECT_EQ(reading.integral, expected.integral);
  EXPECT_EQ(reading.length, expected.length);
}

TEST(GaugeTest, FirstPeriodReadsTheInitialRecordWhateverThePeriod) {
  GaugeRegistry registry;
  registry.setPeriod(250'000);
  Gauge& gauge = registry.gauge("WriteCache.occupied-cache-MiB");
  gauge.setAt(10, 7);
  const Gauge::Reading reading = gauge.readAt(200'000);
  // No period has closed yet, so the reading is the initial record: zeros with a length of
  // 1,000,000 rather than the 250,000 set above.
  expectReading(reading, {0, 0, 0, 0, 1'000'000});
  EXPECT_EQ(reading.average(), 0.0);
  EXPECT_EQ(gauge.value(), 7u);
}

TEST(GaugeTest, WorkedExample) {
  GaugeRegistry registry;
  Gauge& gauge = registry.gauge("g");
  gauge.setAt(250'000, 5);

  const Gauge::Reading first = gauge.readAt(1'500'000);
  // Level 0 for 250,000 us, then 5 for the remaining 750,000 us, gives 3,750,000. The minimum is 0
  // because the period began at that level.
  expectReading(first, {0, 5, 5, 3'750'000, 1'000'000});
  EXPECT_DOUBLE_EQ(first.average(), 3.75);

  // The running period started at 1,000,000 with 5: its integral at 2,000,000 is 5 x 1,000,000.
  const Gauge::Reading second = gauge.readAt(2'000'000);
  expectReading(second, {5, 5, 5, 5'000'000, 1'000'000});

  // Two boundaries passed without an update: the last closed period held 5 throughout.
  const Gauge::Reading third = gauge.readAt(3'200'000);
  expectReading(third, {5, 5, 5, 5'000'000, 1'000'000});
  EXPECT_DOUBLE_EQ(third.average(), 5.0);
}

TEST(GaugeTest, WorkedExampleSkippingTheMiddleRead) {
  GaugeRegistry registry;
  Gauge& gauge = registry.gauge("g");
  gauge.setAt(250'000, 5);
  expectReading(gauge.readAt(1'500'000), {0, 5, 5, 3'750'000, 1'000'000});
  // Must equal the third reading of the test above, so leaving out a read does not change the
  // accounting.
  expectReading(gauge.readAt(3'200'000), {5, 5, 5, 5'000'000, 1'000'000});
}

TEST(GaugeTest, UpdateOnABoundaryClosesThePeriodAndStartsAnEmptyIntegral) {
  GaugeRegistry registry;
  Gauge& gauge = registry.gauge("g");
  gauge.setAt(0, 4);
  gauge.setAt(1'000'000, 8);  // closes period 0 with 4 throughout
  gauge.setAt(1'500'000, 2);  // running period: 8 for 500,000 us
  expectReading(gauge.readAt(2'000'000), {2, 8, 2, 8 * 500'000 + 2 * 500'000, 1'000'000});
  expectReading(gauge.readAt(2'999'999), {2, 8, 2, 5'000'000, 1'000'000});
}

TEST(GaugeTest, MinAndMaxFollowTheLevelWithinAPeriod) {
  GaugeRegistry registry;
  Gauge& gauge = registry.gauge("g");
  gauge.setAt(1'000'000, 10);  // period 1 starts at 0 (the value before)
  gauge.subtractAt(1'200'000, 7);
  gauge.addAt(1'400'000, 1);
  const Gauge::Reading reading = gauge.readAt(2'100'000);
  // The 0 counts as the minimum although it held for no time, since a period starts with the level
  // carried over from before.
  EXPECT_EQ(reading.min, 0u);
  EXPECT_EQ(reading.max, 10u);
  EXPECT_EQ(reading.value, 4u);
  EXPECT_EQ(reading.integral, 10u * 200'000 + 3u * 200'000 + 4u * 600'000);
}

// Levels are unsigned: 1 - 2 becomes UINT64_MAX, and adding 2 brings it back to 1. The level
// recovers, but the maximum of that period keeps the wrapped value.
TEST(GaugeTest, SubtractingMoreThanTheValueWrapsAndBecomesTheMaximum) {
  GaugeRegistry registry;
  Gauge& gauge = registry.gauge("g");
  gauge.setAt(1'000'000, 1);
  gauge.subtractAt(1'000'001, 2);
  EXPECT_EQ(gauge.value(), UINT64_MAX);
  gauge.addAt(1'000'002, 2);
  const Gauge::Reading reading = gauge.readAt(2'000'000);
  EXPECT_EQ(reading.max, UINT64_MAX);
  EXPECT_EQ(reading.value, 1u);
}

TEST(GaugeTest, SetPeriodReachesOldAndNewGaugesWithoutClosingAPeriod) {
  GaugeRegistry registry;
  Gauge& old = registry.gauge("old");
  old.setAt(0, 3);
  expectReading(old.readAt(1'000'000), {0, 3, 3, 3'000'000, 1'000'000});

  registry.setPeriod(100'000);
  EXPECT_EQ(registry.period(), 100'000u);
  // Still in the same 100 ms period as the last accounting: the old length shows.
  expectReading(old.readAt(1'050'000), {0, 3, 3, 3'000'000, 1'000'000});
  // The first boundary of the new length closes 1,000,000 to 1,100,000, with 3 held for 100,000
  // us.
  expectReading(old.readAt(1'100'000), {3, 3, 3, 300'000, 100'000});

  Gauge& fresh = registry.gauge("fresh");
  fresh.setAt(0, 1);
  expectReading(fresh.readAt(100'000), {0, 1, 1, 100'000, 100'000});
}

TEST(GaugeTest, ZeroPeriodIsRefused) {
  GaugeRegistry registry;
  Gauge& gauge = registry.gauge("g");
  EXPECT_THROW(registry.setPeriod(0), Exception);
  EXPECT_THROW(gauge.setPeriod(0), Exception);
  EXPECT_EQ(registry.period(), GaugeRegistry::kDefaultPeriodUs);
  gauge.setAt(1'500'000, 1);  // still accounts with the old period
  // The level 1 held from 1,500,000 to the boundary at 2,000,000, hence 500,000 over the unchanged
  // length.
  expectReading(gauge.readAt(2'000'000), {0, 1, 1, 500'000, 1'000'000});
}

TEST(GaugeTest, SnapshotIsInNameOrderAndIgnoresTheSwitch) {
  GaugeRegistry registry;
  for (const char* name : {"requests.pending.read", "WriteCache.active-wb-threads",
                           "MasterConn.requests.pending", "requests.pending"}) {
    registry.gauge(name);
  }
  EXPECT_EQ(&registry.gauge("requests.pending"), &registry.gauge("requests.pending"));
  std::vector<std::string> names;
  for (const auto& [name, reading] : registry.snapshot()) {
    names.push_back(name);
  }
  // Capitals sort before lower-case letters, and a name sorts before longer names that begin with
  // it. The registry was not enabled, yet the gauges are listed.
  EXPECT_EQ(names,
            (std::vector<std::string>{"MasterConn.requests.pending", "WriteCache.active-wb-threads",
                                      "requests.pending", "requests.pending.read"}));
}

// Whether a holder counts is settled when it is constructed. Were the switch consulted again on
// destruction, the first block would subtract from 0 and wrap, and the second would leave the
// gauge at 1.
TEST(ScopedGaugeIncrementTest, CountsOnlyWhatBeganWhileEnabled) {
  GaugeRegistry registry;
  Gauge& gauge = registry.gauge("requests.pending");
  {
    ScopedGaugeIncrement disabled(gauge);
    EXPECT_FALSE(disabled.active());
    EXPECT_EQ(gauge.value(), 0u);
    registry.setEnabled(true);
  }
  EXPECT_EQ(gauge.value(), 0u);  // inactive holders do not subtract, even once enabled
  {
    ScopedGaugeIncrement enabled(gauge);
    EXPECT_EQ(gauge.value(), 1u);
    registry.setEnabled(false);
  }
  EXPECT_EQ(gauge.value(), 0u);  // an active holder comes back down after a disable
}

TEST(ScopedGaugeIncrementTest, MovedHoldersSubtractExactlyOnce) {
  GaugeRegistry registry;
  registry.setEnabled(true);
  Gauge& first = registry.gauge("a");
  Gauge& second = registry.gauge("b");
  {
    ScopedGaugeIncrement source(first);
    ScopedGaugeIncrement target(std::move(source));
    EXPECT_FALSE(source.active());
    EXPECT_EQ(first.value(), 1u);

    ScopedGaugeIncrement other(second);
    other = std::move(target);  // releases its own hold on b first
    EXPECT_EQ(second.value(), 0u);
    EXPECT_EQ(first.value(), 1u);
  }
  // One subtraction for the whole chain of moves; a second one from a moved-from holder would wrap
  // the gauge to UINT64_MAX.
  EXPECT_EQ(first.value(), 0u);
  EXPECT_EQ(second.value(), 0u);
}

TEST(GaugeTest, ClockDrivenOperationsUseTheGaugesOwnTime) {
  GaugeRegistry& registry = GaugeRegistry::instance();
  EXPECT_EQ(&registry, &GaugeRegistry::instance());
  Gauge& gauge = registry.gauge("GaugeTest.clock");
  gauge.set(3);
  gauge.add(2);
  EXPECT_EQ(gauge.value(), 5u);
  // Holds whether or not a period has closed by now, because the initial record carries the same
  // default length.
  EXPECT_EQ(gauge.read().length, 1'000'000);
}

}  // namespace
}  // namespace lyr
