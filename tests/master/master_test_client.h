// A MasterConnection wired to a TestCluster for tests: the configuration the connection reads
// (short time-outs, the cluster's advertiser), a counting unmount callback, and polling waits
// for conditions that the client's threads bring about. One test thread drives it; the
// connection is closed (closeSession) before it is destroyed.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "config/configuration.h"
#include "master/master_connection.h"
#include "tests/cluster/test_cluster.h"
#include "tests/support/apr_init.h"
#include "tests/support/captured_log.h"
#include "tests/support/eventually.h"

namespace lyr::test {

// Installs a configuration for a client of `cluster`; `adjust` changes it before it is used.
inline void configureFor(const TestCluster& cluster,
                         const std::function<void(Configuration&)>& adjust = {}) {
  ensureAprInitialized();
  auto config = std::make_unique<Configuration>();
  config->host = NetworkAddress(cluster.advertiser().ip, 0).toString();
  config->port = cluster.advertiser().port;
  config->user = "lyr";
  config->password = "secret";
  config->mountpoint = "/mnt/lyr";
  config->subfolder = "/";
  config->localHostname = "client-host";
  config->masterConnectTimeout = std::chrono::seconds(2);
  config->requestTimeout = std::chrono::seconds(3);
  if (adjust) {
    adjust(*config);
  }
  gConfiguration = std::move(config);
}

class MasterTestClient {
 public:
  explicit MasterTestClient(MasterConnectionTiming timing = shortTiming())
      : connection_(std::make_unique<MasterConnection>([this] { ++unmounts_; }, timing)) {}
  ~MasterTestClient() { close(); }

  static MasterConnectionTiming shortTiming() {
    MasterConnectionTiming timing;
    timing.noDataLimitUs = 2'000'000;
    timing.keepAlivePeriodUs = 200'000;
    timing.keepRetryingAuthPauseUs = 300'000;
    return timing;
  }

  MasterConnection& operator*() { return *connection_; }
  MasterConnection* operator->() { return connection_.get(); }
  int unmounts() const { return unmounts_.load(); }

  void close() {
    if (connection_ && !closed_) {
      closed_ = true;
      connection_->closeSession();
    }
  }

 private:
  std::atomic<int> unmounts_{0};
  bool closed_ = false;
  std::unique_ptr<MasterConnection> connection_;
};

}  // namespace lyr::test
