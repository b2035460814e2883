// A MetadataService over a MasterClient with a session at a TestCluster, for tests: the cache
// time-outs of the client's defaults (each test may change them before the service is built),
// a data service over the same session (no chunk servers: nothing is written), a replay log
// recording into a private file, the change log with its tail, and counts of the
// requests the master received. One test thread drives it; everything is stopped and the
// session closed when it goes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "core/stats_registry.h"
#include "data/data_service.h"
#include "data/replay_log.h"
#include "metadata/metadata_service.h"
#include "metadata/oplog.h"
#include "tests/cluster/test_cluster.h"
#include "tests/support/captured_log.h"
#include "tests/master/master_client_test_util.h"
#include "tests/support/temp_dir.h"

namespace lyr::test {

// The client's defaults of every option the metadata service reads.
inline void setMetadataDefaults(Configuration& config) {
  using namespace std::chrono_literals;
  config.fileAttributesCacheTimeout = 30s;
  config.negativeLookupCacheTimeout = 10s;
  config.xattrCacheTimeout = 2s;
  config.statfsCacheTimeout = 2s;
  config.symlinkCacheTimeout = 10min;
  config.metawatchRepeatDelay = 1200ms;
  config.requestTimeout = 2s;
  // What the data service needs of the command line's defaults.
  config.prefetchPatterns = "//";
  config.closedFilesInterval = 10s;
  config.locksHeldInterval = 10s;
}

class MetadataServiceFixture {
 public:
  // `adjust` changes the configuration after the defaults are set.
  explicit MetadataServiceFixture(TestCluster& cluster,
                                  const std::function<void(Configuration&)>& adjust = {},
                                  MetadataService::Options options = {})
      : cluster_(cluster),
        client_(cluster,
                [&](Configuration& config) {
                  setMetadataDefaults(config);
                  if (adjust) adjust(config);
                }),
        changeLog_(16 << 20) {
    client_.start();
    dataService_ = std::make_unique<DataService>(*client_, replayLog_, LockSemantics::kPosix);
    service_ = std::make_unique<MetadataService>(*dataService_, *client_, replayLog_, changeLog_,
                                                 options);
  }
  ~MetadataServiceFixture() {
    service_->shutdown();
    service_.reset();
    dataService_.reset();
  }

  MetadataService& operator*() { return *service_; }
  MetadataService* operator->() { return service_.get(); }
  MasterClient& master() { return *client_; }
  Oplog<char>& changeLog() { return changeLog_; }

  // Requests of `type` the master received so far.
  size_t requests(uint32_t type) const { return client_.requests(type).size(); }

  // Starts the replay log into a private file; replayLines() reads what it holds.
  void startReplayLog() {
    replayFolder_.emplace("metadata-replay");
    replayFile_ = replayFolder_->path() / "replay.log";
    replayLog_.start(replayFile_.string());
  }
  std::vector<std::string> replayLines() const {
    std::vector<std::string> lines;
    std::ifstream in(replayFile_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The part of each replay line after the caller: "getattr(path=/a) -> OK".
  std::vector<std::string> replayRecords() const {
    std::vector<std::string> records;
    for (const std::string& line : replayLines())
      records.push_back(line.substr(line.find(": ") + 2));
    return records;
  }

 private:
  TestCluster& cluster_;
  ClientOf client_;
  ReplayLog replayLog_;
  Oplog<char> changeLog_;
  std::unique_ptr<DataService> dataService_;
  std::unique_ptr<MetadataService> service_;
  std::optional<TempDir> replayFolder_;
  std::filesystem::path replayFile_;
};

// A second session at the same cluster, for changes made by another client. Uses the
// configuration the fixture installed.
class OtherSession {
 public:
  OtherSession() : client_([] {}, MasterTestClient::shortTiming()) { client_.initializeSession(); }
  ~OtherSession() { client_.closeSession(); }
  MasterClient* operator->() { return &client_; }

 private:
  MasterClient client_;
};

// Makes the master unreachable: every request and registration is dropped from now on and the
// client's connections are closed; returns once the client noticed the loss.
inline void cutOffMaster(TestCluster& cluster, const CapturedLog& log) {
  FaultRule drop;
  drop.component = "any";
  drop.kind = FaultKind::kDrop;
  cluster.faults().add(drop);
  cluster.restartMaster(true);
  ASSERT_TRUE(log.waitFor("There are no connections to metadata servers"));
}

// A process-wide counter's value.
inline uint64_t counter(const std::string& name) {
  const auto values = StatsRegistry::instance().snapshot();
  const auto value = values.find(name);
  return value == values.end() ? 0 : value->second;
}

}  // namespace lyr::test
