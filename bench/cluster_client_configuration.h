// The process-wide configuration a benchmark's own MasterClient reads to reach the local test
// cluster in its process: the cluster's advertiser, user "lyr" on the root folder, and
// time-outs long enough for a loaded machine. Call it from the benchmark's main thread before
// the client is made.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "config/configuration.h"
#include "tests/cluster/test_cluster.h"
#include "tests/master/master_test_client.h"

namespace lyr::bench {

// Installs the tests' client configuration with the benchmarks' own name, password and waits;
// `adjust`, when given, changes it after that.
inline void installClientConfiguration(const test::TestCluster& cluster,
                                       const std::function<void(Configuration&)>& adjust = {}) {
  test::configureFor(cluster, [&](Configuration& config) {
    config.password.clear();
    config.localHostname = "bench";
    config.masterConnectTimeout = std::chrono::seconds(5);
    config.requestTimeout = std::chrono::seconds(10);
    if (adjust) adjust(config);
  });
}

}  // namespace lyr::bench
