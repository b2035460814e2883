/*
 * Checks how durations in microseconds end up in named bucket counters. A LatencyHistogram picks a
 * unit from its bucket width, converts durations to it and hands them to a Histogram, which
 * registers one counter per bucket in a StatsRegistry under the prefix, a dot and the bucket
 * label. Most tests use a local registry and read results back through its snapshot. The last one
 * exercises the process-wide set, whose options count only until it is first used.
 */
#include "core/histogram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/exception.h"
#include "core/latency_histogram.h"

namespace lyr {
namespace {

// Relies on count() including the open-ended last bucket, so the result can be compared with a
// complete label list.
std::vector<std::string> labels(const Histogram& histogram) {
  std::vector<std::string> result;
  for (uint64_t i = 0; i < histogram.count(); ++i) {
    result.push_back(histogram.bucketLabel(i));
  }
  return result;
}

// Widths that are whole milliseconds, and widths from 10,000 us up, are shown in milliseconds; the
// others stay in microseconds. So 1,500 keeps "us", while 10,500 becomes 10,500 / 1,000 = 10 ms
// with the remainder cut off. A width of 1 gives single-value labels such as "0us" instead of a
// range, and a lone bucket is just "0+ms".
TEST(LatencyHistogramTest, UnitAndLabelsFollowTheBucketWidth) {
  const struct {
    int64_t widthUs;
    uint64_t count;
    std::string unit;
    uint64_t width;
    std::vector<std::string> labels;
  } cases[] = {
      {100'000,
       10,
       "ms",
       100,
       {"0-99ms", "100-199ms", "200-299ms", "300-399ms", "400-499ms", "500-599ms", "600-699ms",
        "700-799ms", "800-899ms", "900+ms"}},
      {1, 3, "us", 1, {"0us", "1us", "2+us"}},
      {1'000, 3, "ms", 1, {"0ms", "1ms", "2+ms"}},
      {250, 4, "us", 250, {"0-249us", "250-499us", "500-749us", "750+us"}},
      {1'500, 2, "us", 1'500, {"0-1499us", "1500+us"}},
      {9'999, 2, "us", 9'999, {"0-9998us", "9999+us"}},
      {10'000, 2, "ms", 10, {"0-9ms", "10+ms"}},
      {2'000, 2, "ms", 2, {"0-1ms", "2+ms"}},
      {10'500, 2, "ms", 10, {"0-9ms", "10+ms"}},
      {100'000, 1, "ms", 100, {"0+ms"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.widthUs);
    StatsRegistry registry;
    LatencyHistogram latency("histograms.requests", c.widthUs, c.count, registry);
    EXPECT_EQ(latency.histogram().unit(), c.unit);
    EXPECT_EQ(latency.histogram().width(), c.width);
    EXPECT_EQ(labels(latency.histogram()), c.labels);
    for (const std::string& label : c.labels) {
      EXPECT_EQ(registry.snapshot().count("histograms.requests." + label), 1u) << label;
    }
    // The counters exist as soon as the histogram is built, before anything is recorded, and
    // nothing besides the buckets is registered.
    EXPECT_EQ(registry.snapshot().size(), c.count);
  }
}

// 250,000 us is 250 ms, and 250 / 100 selects bucket 2. 5,000,000 us would give index 50, which is
// capped at the last bucket, 9. The values around 100,000 and 900,000 show that a lower bound
// belongs to its own bucket.
TEST(LatencyHistogramTest, RecordsTheWorkedExampleDurations) {
  const struct {
    int64_t durationUs;
    const char* bucket;
  } cases[] = {
      {250'000, "histograms.requests.200-299ms"}, {5'000'000, "histograms.requests.900+ms"},
      {999, "histograms.requests.0-99ms"},        {99'999, "histograms.requests.0-99ms"},
      {100'000, "histograms.requests.100-199ms"}, {899'999, "histograms.requests.800-899ms"},
      {900'000, "histograms.requests.900+ms"},    {INT64_MAX, "histograms.requests.900+ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.durationUs);
    StatsRegistry registry;
    LatencyHistogram latency("histograms.requests", 100'000, 10, registry);
    latency.record(c.durationUs);
    for (const auto& [name, value] : registry.snapshot()) {
      EXPECT_EQ(value, name == c.bucket ? 1u : 0u) << name;
    }
  }
}

TEST(LatencyHistogramTest, MillisecondHistogramsTruncateDurations) {
  StatsRegistry registry;
  LatencyHistogram latency("h", 1'000, 3, registry);
  EXPECT_EQ(latency.toUnit(1'999), 1);
  latency.record(1'999);
  latency.record(999);
  EXPECT_EQ(registry.snapshot().at("h.1ms"), 1u);
  EXPECT_EQ(registry.snapshot().at("h.0ms"), 1u);
}

TEST(HistogramTest, BucketEdges) {
  StatsRegistry registry;
  Histogram histogram(registry, "edges", 100, 5, "us");
  const struct {
    uint64_t value;
    uint64_t index;
  } cases[] = {{0, 0}, {99, 0}, {100, 1}, {399, 3}, {400, 4}, {UINT64_MAX, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The index is value / 100 capped at 4: 399 gives 3, 400 gives 4, and so does the largest
    // 64-bit value.
    EXPECT_EQ(histogram.bucketIndex(c.value), c.index);
  }
  const auto buckets = histogram.buckets();
  ASSERT_EQ(buckets.size(), 5u);
  EXPECT_EQ(buckets[1].lower, 100u);
  EXPECT_EQ(buckets[1].upper, 199);
  EXPECT_EQ(buckets[4].lower, 400u);
  // Upper bounds are inclusive, and -1 marks the bucket that has none.
  EXPECT_EQ(buckets[4].upper, -1);
  EXPECT_EQ(buckets[4].label, "400+us");
  EXPECT_EQ(&buckets[4].counter, &registry.getCounter("edges.400+us"));
}

TEST(HistogramTest, SameNameSharesCountersAndResetClearsThem) {
  StatsRegistry registry;
  LatencyHistogram first("histograms.pread", 100'000, 10, registry);
  LatencyHistogram second("histograms.pread", 100'000, 10, registry);
  first.record(150'000);
  second.record(150'000);
  EXPECT_EQ(registry.snapshot().at("histograms.pread.100-199ms"), 2u);
  registry.resetCounters();
  EXPECT_EQ(registry.snapshot().at("histograms.pread.100-199ms"), 0u);
  // Recording must still work after a reset, so the reset may only zero the counters; replacing
  // them would leave existing histograms counting into the wrong objects.
  first.record(150'000);
  EXPECT_EQ(registry.snapshot().at("histograms.pread.100-199ms"), 1u);
}

TEST(HistogramTest, RefusesZeroWidthOrCount) {
  StatsRegistry registry;
  const struct {
    int64_t widthUs;
    uint64_t count;
  } cases[] = {{0, 10}, {-1, 10}, {100'000, 0}, {1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.widthUs) + " x " + std::to_string(c.count));
    try {
      LatencyHistogram latency("refused", c.widthUs, c.count, registry);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.status(), LyrStatus::kIoError);
      EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
    }
    // The process-wide options apply the same limits, so a bad pair is refused here and not only
    // when the set is built.
    EXPECT_THROW(setLatencyHistogramOptions(c.widthUs, c.count), Exception);
  }
  EXPECT_THROW(Histogram(registry, "raw", 0, 1, "us"), Exception);
  EXPECT_THROW(Histogram(registry, "raw", 1, 0, "us"), Exception);
}

// The first call of latencyHistograms() builds the set, so this test depends on nothing else in
// the process having called it earlier. With width 250 and four buckets, 300 us falls into 300 /
// 250 = bucket 1, "250-499us", and the last bucket starts at 3 x 250 = 750.
TEST(LatencyHistogramsTest, ProcessWideSetUsesTheOptionsGivenBeforeFirstUse) {
  setLatencyHistogramOptions(250, 4);
  LatencyHistograms& set = latencyHistograms();
  EXPECT_EQ(&set, &latencyHistograms());
  set.connect.record(300);
  setLatencyHistogramOptions(1'000, 2);  // too late for the built set
  EXPECT_EQ(set.requests.histogram().unit(), "us");
  const auto snapshot = StatsRegistry::instance().snapshot();
  EXPECT_EQ(snapshot.at("histograms.connect.250-499us"), 1u);
  for (const char* name : {"histograms.requests.750+us", "histograms.pread.0-249us",
                           "histograms.read-stripe.500-749us"}) {
    EXPECT_EQ(snapshot.count(name), 1u) << name;
  }
}

}  // namespace
}  // namespace lyr
