// What the data-service benchmarks share: the settings of a run, read from the command line
// (`--brief` measures each figure once for 200 ms, a full run keeps the best of 3 rounds of 2 s)
// with the process log on standard error from WARNING up, and the local test cluster with one
// chunk server and a DataService (POSIX lock semantics) on its master's session.
#pragma once

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "core/level_aware_logger.h"
#include "core/log_level.h"
#include "core/logger_provider.h"
#include "data/data_service.h"
#include "data/replay_log.h"
#include "tests/write/write_test_cluster.h"

namespace lyr::bench {

struct RunSettings {
  bool brief = false;
  std::chrono::milliseconds duration{2000};  // one measurement of one figure
  int rounds = 3;
};

// The settings of this run; also sets the process log.
inline RunSettings startRun(int argc, char** argv) {
  RunSettings settings;
  if (argc > 1 && std::string(argv[1]) == "--brief") {
    settings = {true, std::chrono::milliseconds(200), 1};
  }
  LoggerProvider::setLogger(std::make_unique<LevelAwareLogger>(std::cerr, kLogWarning, 0));
  return settings;
}

// The cluster and the service, in the order they are made. `makeSeams`, when given, makes the
// service's seams; it is handed the cluster's master.
class DataServiceCluster {
 public:
  using MakeSeams = std::function<DataServiceSeams(MasterClient&)>;

  explicit DataServiceCluster(const MakeSeams& makeSeams = {})
      : cluster_(oneChunkServer()),
        service_(cluster_.master(), replayLog_, LockSemantics::kPosix,
                 makeSeams ? makeSeams(cluster_.master()) : DataServiceSeams()) {}

  test::WriteTestCluster& cluster() { return cluster_; }
  MasterClient& master() { return cluster_.master(); }
  DataService& service() { return service_; }

 private:
  static test::WriteTestCluster::Options oneChunkServer() {
    test::WriteTestCluster::Options options;
    options.chunkServers = 1;
    return options;
  }

  test::WriteTestCluster cluster_;
  ReplayLog replayLog_;
  DataService service_;
};

}  // namespace lyr::bench
