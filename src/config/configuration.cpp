#include "config/configuration.h"

#include "core/latency_histogram.h"

namespace lyr {

std::unique_ptr<Configuration> gConfiguration;

void publishConfiguration(std::unique_ptr<Configuration> configuration) {
  // The options refuse zero; a record built in code may leave either unset.
  if (configuration->histogramBucketSize.count() > 0 && configuration->histogramBucketCount > 0) {
    setLatencyHistogramOptions(configuration->histogramBucketSize.count(),
                               configuration->histogramBucketCount);
  }
  gConfiguration = std::move(configuration);
}

}  // namespace lyr
