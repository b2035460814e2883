#include "config/configuration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/unix_configuration_provider.h"
#include "core/latency_histogram.h"

namespace lyr {
namespace {

// The process-wide histograms are laid out at their first use, so this test must be the first
// user in its process (ctest runs every test case in a process of its own).
TEST(PublishConfigurationTest, HistogramOptionsLayOutTheProcessWideHistograms) {
  UnixConfigurationProvider provider;
  const std::vector<const char*> argv{"lyr-client", "-H", "master", "-p", "pw", "--local-hostname=client",
                                      "--histogram-bucket-size=250us",
                                      "--histogram-bucket-count=4", "/mnt/v"};
  publishConfiguration(provider.parse(static_cast<int>(argv.size()), argv.data()));
  ASSERT_NE(gConfiguration, nullptr);

  for (const LatencyHistogram* latency :
       {&latencyHistograms().requests, &latencyHistograms().pread,
        &latencyHistograms().readStripe, &latencyHistograms().connect}) {
    const Histogram& histogram = latency->histogram();
    EXPECT_EQ(histogram.width(), 250u);
    EXPECT_EQ(histogram.count(), 4u);
    EXPECT_EQ(histogram.bucketLabel(3), "750+us");
  }
  gConfiguration.reset();
}

}  // namespace
}  // namespace lyr
