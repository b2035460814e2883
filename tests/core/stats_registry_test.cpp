/*
 * Checks a registry that maps names to counters and to value functions, reads both through
 * snapshot() and zeroes counters through resetCounters(). The registry tests each build their own
 * StatsRegistry, so their names and values stay apart. The live-object tests go through the
 * process-wide instance(), where objects made by one test are visible to the next. Their exact
 * counts therefore rely on each test destroying what it made, leaving just the static object.
 */
#include "core/stats_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/performance_monitor.h"
#include "core/stats_countable.h"

namespace lyr {
namespace {

TEST(StatsRegistryTest, OneNameGivesOneCounterVisibleToEveryHolder) {
  StatsRegistry registry;
  StatsRegistry::Counter& first = registry.getCounter("BlockReader.blocks.not-fetched");
  StatsRegistry::Counter& second = registry.getCounter("BlockReader.blocks.not-fetched");
  EXPECT_EQ(&first, &second);
  first.fetch_add(3);
  EXPECT_EQ(second.load(), 3u);
  EXPECT_EQ(registry.snapshot().at("BlockReader.blocks.not-fetched"), 3u);
}

// Callers keep the returned reference, so growing the registry must not move existing counters. A
// container that relocated its values would fail either the address check or the value check after
// 5000 insertions.
TEST(StatsRegistryTest, CounterReferencesSurviveManyInsertions) {
  StatsRegistry registry;
  StatsRegistry::Counter& early = registry.getCounter("early");
  early.store(7);
  for (int i = 0; i < 5000; ++i) {
    registry.getCounter("filler." + std::to_string(i));
  }
  EXPECT_EQ(&early, &registry.getCounter("early"));
  EXPECT_EQ(early.load(), 7u);
}

// The spared prefix is "objects." with its dot, compared case-sensitively. "objects." itself
// matches, while "objects", "objectsX" and "Objects.BlockBuffer" do not and go from 5 to 0. The
// empty string is accepted as an ordinary name.
TEST(StatsRegistryTest, ResetSparesOnlyTheLiveObjectPrefix) {
  const struct {
    const char* name;
    bool survives;
  } cases[] = {
      {"objects.BlockBuffer", true},
      {"objects.", true},
      {"objects", false},
      {"Objects.BlockBuffer", false},
      {"objectsX", false},
      {"BlockReader.blocks.not-fetched", false},
      {"histograms.requests.0-99ms", false},
      {"", false},
  };
  StatsRegistry registry;
  for (const auto& c : cases) {
    registry.getCounter(c.name).store(5);
  }
  registry.resetCounters();
  const auto snapshot = registry.snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(snapshot.at(c.name), c.survives ? 5u : 0u);
  }
}

// Names go in as the exact reverse of the expected order, so insertion order cannot pass. In byte
// order capitals precede small letters, which puts "metawatch.create" after "WriteCache".
TEST(StatsRegistryTest, SnapshotIsInByteOrderAndEmptyForAnEmptyRegistry) {
  StatsRegistry registry;
  EXPECT_TRUE(registry.snapshot().empty());
  registry.getCounter("metawatch.create");
  registry.getCounter("WriteCache.flushes-forced-by-read");
  registry.getCounter("MasterProxy.requests");
  registry.getCounter("BlockReader.blocks.not-fetched");
  std::vector<std::string> names;
  for (const auto& [name, value] : registry.snapshot()) {
    names.push_back(name);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"BlockReader.blocks.not-fetched", "MasterProxy.requests",
                                      "WriteCache.flushes-forced-by-read", "metawatch.create"}));
}

TEST(StatsRegistryTest, ValueFunctionHidesACounterUntilUnbound) {
  StatsRegistry registry;
  registry.getCounter("shared").store(1);
  registry.registerValue("shared", [] { return uint64_t{42}; });
  registry.registerValue("computed", [] { return uint64_t{9}; });
  EXPECT_EQ(registry.snapshot().at("shared"), 42u);
  EXPECT_EQ(registry.snapshot().at("computed"), 9u);

  // An empty function removes the binding, and the counter underneath shows its old value 1 again.
  // Unbinding a name that was never bound must not create an entry.
  registry.registerValue("shared", {});
  registry.registerValue("never-bound", {});
  const auto snapshot = registry.snapshot();
  EXPECT_EQ(snapshot.at("shared"), 1u);
  EXPECT_EQ(snapshot.count("never-bound"), 0u);

  // "computed" has no reset function, so a reset leaves its value function in place and it still
  // yields 9.
  registry.resetCounters();
  EXPECT_EQ(registry.snapshot().at("computed"), 9u);
}

// Of the three bound names only "kept.outside" may run its reset: "objects.KeptOutside" is spared
// by its prefix and "no-reset" is bound with an empty reset function, which must not be called.
TEST(StatsRegistryTest, ResetRunsTheResetsOfBoundValuesOutsideTheLiveObjectPrefix) {
  StatsRegistry registry;
  std::vector<std::string> reset;
  for (const char* name : {"kept.outside", "objects.KeptOutside", "no-reset"}) {
    registry.registerValue(
        name, [] { return uint64_t{1}; },
        std::string(name) == "no-reset" ? StatsRegistry::ResetFunction()
                                        : [&reset, name] { reset.push_back(name); });
  }
  registry.resetCounters();
  EXPECT_EQ(reset, std::vector<std::string>{"kept.outside"});

  registry.registerValue("kept.outside", [] { return uint64_t{2}; });  // rebound without a reset
  registry.resetCounters();
  EXPECT_EQ(reset.size(), 1u);
}

TEST(StatsRegistryTest, ThrowingValueFunctionLeavesTheRegistryUsable) {
  StatsRegistry registry;
  registry.registerValue("bad", []() -> uint64_t { throw std::runtime_error("boom"); });
  EXPECT_THROW(registry.snapshot(), std::runtime_error);
  // The registry must still accept changes after the exception passed through snapshot(). With
  // "bad" unbound, "after" is the one entry left.
  registry.registerValue("bad", {});
  registry.getCounter("after");
  EXPECT_EQ(registry.snapshot().size(), 1u);
}

struct Counted : StatsCountable<Counted> {
  static constexpr const char* kTypeName = "StatsRegistryTestCounted";
  int payload = 0;
};

// Constructed during this unit's static initialisation, before any test runs.
const Counted kStaticCounted;

// at() throws std::out_of_range when the name is absent, so a missing registration fails the test
// instead of reading as 0.
uint64_t liveCounted() {
  return StatsRegistry::instance().snapshot().at("objects.StatsRegistryTestCounted");
}

TEST(StatsCountableTest, EveryObjectMadeCountsUntilDestroyed) {
  StatsCountable<Counted>::classCounter();
  const uint64_t before = liveCounted();
  {
    Counted a;
    EXPECT_EQ(liveCounted(), before + 1);
    // Copy and move construction each add one, taking the count from before + 1 to before + 3.
    Counted copy(a);
    Counted moved(std::move(a));
    EXPECT_EQ(liveCounted(), before + 3);  // the moved-from object still counts
    copy = moved;
    moved = std::move(copy);
    EXPECT_EQ(liveCounted(), before + 3);  // assignment changes nothing
  }
  EXPECT_EQ(liveCounted(), before);
}

// The absolute 1 holds only while no other Counted is alive. A second static object would break
// this test and the 2 expected after the reset below.
TEST(StatsCountableTest, StaticObjectsCountFromStaticInitialisation) {
  EXPECT_EQ(liveCounted(), 1u);  // kStaticCounted
}

TEST(StatsCountableTest, LiveObjectCountSurvivesReset) {
  Counted alive;
  StatsRegistry::instance().getCounter("StatsCountableTest.events").store(4);
  StatsRegistry::instance().resetCounters();
  EXPECT_EQ(liveCounted(), 2u);  // alive and kStaticCounted
  EXPECT_EQ(StatsRegistry::instance().snapshot().at("StatsCountableTest.events"), 0u);
}

// The name of a composed type is built around the kTypeName of its inner type.
TEST(TypeNameTest, ComposedShapes) {
  EXPECT_EQ(typeName<Counted>(), "StatsRegistryTestCounted");
  EXPECT_EQ(typeName<std::unique_ptr<Counted>>(), "std::unique_ptr<StatsRegistryTestCounted>");
}

TEST(PerformanceMonitorTest, ReportsAreEmptyText) {
  EXPECT_EQ(PerformanceMonitor::instance().report(), "");
  EXPECT_EQ(PerformanceMonitor::instance().report(), "");
}

}  // namespace
}  // namespace lyr
