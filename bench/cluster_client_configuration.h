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

namespace lyr::bench {

// Installs the configuration; `adjust`, when given, changes it first.
inline void installClientConfiguration(const test::TestCluster& cluster,
                                       const std::function<void(Configuration&)>& adjust = {}) {
  auto config = std::make_unique<Configuration>();
  config->host = NetworkAddress(cluster.advertiser().ip, 0).toString();
  config->port = cluster.advertiser().port;
  config->user = "lyr";
  config->mountpoint = "/mnt/lyr";
  config->subfolder = "/";
  config->localHostname = "bench";
  config->masterConnectTimeout = std::chrono::seconds(5);
  config->requestTimeout = std::chrono::seconds(10);
  if (adjust) adjust(*config);
  gConfiguration = std::move(config);
}

}  // namespace lyr::bench
