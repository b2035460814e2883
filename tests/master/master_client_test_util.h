// A MasterClient with a session at a TestCluster, for tests: the configuration of
// master_test_client.h, short time-outs, and a look at the requests the master received.
// Hand-written status forms of the replies (legacy 13 bytes, versioned 17 bytes, detailed).
// One test thread drives it; the session is closed before the client goes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "master/master_client.h"
#include "tests/cluster/test_cluster.h"
#include "tests/master/master_test_client.h"
#include "tests/protocol/wire_test_util.h"
#include "tests/support/exception_text.h"

namespace lyr::test {

class ClientOf {
 public:
  explicit ClientOf(TestCluster& cluster, const std::function<void(Configuration&)>& adjust = {})
      : cluster_(cluster) {
    configureFor(cluster, [&](Configuration& config) {
      config.requestTimeout = std::chrono::seconds(2);
      if (adjust) adjust(config);
    });
    client_ = std::make_unique<MasterClient>([] {}, MasterTestClient::shortTiming());
  }
  ~ClientOf() {
    if (started_) client_->closeSession();
  }
  void start() {
    client_->initializeSession();
    started_ = true;
  }
  MasterClient& operator*() { return *client_; }
  MasterClient* operator->() { return client_.get(); }

  // Requests of `type` the master received since the client started.
  std::vector<LoggedPacket> requests(uint32_t type) const {
    std::vector<LoggedPacket> found;
    for (LoggedPacket& p : cluster_.packets().all()) {
      if (p.type == type) found.push_back(std::move(p));
    }
    return found;
  }
  std::optional<LoggedPacket> lastRequest(uint32_t type) const {
    auto found = requests(type);
    if (found.empty()) return std::nullopt;
    return found.back();
  }

 private:
  TestCluster& cluster_;
  std::unique_ptr<MasterClient> client_;
  bool started_ = false;
};

inline std::vector<uint8_t> u32Bytes(uint32_t value) {
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// {type, length 5, message id 0, status}.
inline std::vector<uint8_t> legacyStatus(uint32_t type, uint8_t status) {
  return concat({u32Bytes(type), hexBytes("00 00 00 05 | 00 00 00 00"), {status}});
}

// {type, length 9, version, message id 0, status}.
inline std::vector<uint8_t> versionedStatus(uint32_t type, uint8_t status, uint32_t version = 0) {
  return concat({u32Bytes(type),
                 hexBytes("00 00 00 09"),
                 u32Bytes(version),
                 hexBytes("00 00 00 00"),
                 {status}});
}

// {type, length, version 0, message id 0, status, message, details}; texts with their length
// (terminator included) and terminator.
inline std::vector<uint8_t> detailedStatus(uint32_t type, uint8_t status,
                                           const std::string& message, const std::string& details) {
  auto text = [](const std::string& s) {
    std::vector<uint8_t> bytes = u32Bytes(static_cast<uint32_t>(s.size() + 1));
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0);
    return bytes;
  };
  std::vector<uint8_t> payload =
      concat({hexBytes("00 00 00 00 | 00 00 00 00"), {status}, text(message), text(details)});
  return concat({u32Bytes(type), u32Bytes(static_cast<uint32_t>(payload.size())), payload});
}

}  // namespace lyr::test
