// Simple master requests per second (file-system statistics, one request and one reply)
// through MasterClient with 1 and 16 caller threads, against the same request sent by a bare
// blocking socket loop per thread to the same test-cluster master, in one run. Goals: one
// MasterClient caller reaches at least half of one bare loop; 16 callers sharing the client's
// single connection reach at least 0.3 of 16 bare loops, each on its own connection.
// `--brief` runs once quickly.
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/cluster_client_configuration.h"
#include "bench/loopback_socket.h"
#include "bench/threaded_rate.h"
#include "core/level_aware_logger.h"
#include "core/log_level.h"
#include "core/logger_provider.h"
#include "master/master_client.h"
#include "protocol/namespace_messages.h"
#include "tests/cluster/test_cluster.h"
#include "tests/protocol/golden_replies.h"
#include "tests/support/apr_init.h"

namespace {

// The same statistics request on its own blocking connection, one in flight.
uint64_t bareLoop(const lyr::NetworkAddress& master, const std::atomic<bool>& stop) {
  int fd = lyr::bench::connectTo(master);
  const uint8_t request[] = {0, 0, 1, 0x92, 0, 0, 0, 4, 0, 0, 0, 1};
  uint8_t header[8];
  std::vector<uint8_t> payload;
  uint64_t done = 0;
  while (!stop) {
    lyr::bench::sendAll(fd, request, sizeof request);
    lyr::bench::receiveAll(fd, header, sizeof header);
    uint32_t length;
    std::memcpy(&length, header + 4, 4);
    payload.resize(ntohl(length));
    lyr::bench::receiveAll(fd, payload.data(), payload.size());
    ++done;
  }
  ::close(fd);
  return done;
}

uint64_t clientLoop(lyr::MasterClient& client, const std::atomic<bool>& stop) {
  uint64_t done = 0;
  while (!stop) {
    client.getStatistics();
    ++done;
  }
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  const bool brief = argc > 1 && std::string(argv[1]) == "--brief";
  const std::chrono::milliseconds duration(brief ? 200 : 2000);
  lyr::LoggerProvider::setLogger(
      std::make_unique<lyr::LevelAwareLogger>(std::cerr, lyr::kLogWarning, 0));
  lyr::test::ensureAprInitialized();

  lyr::test::TestCluster cluster;
  // Every statistics request, from the client or a bare loop, gets the same reply.
  cluster.script(lyr::cltoma::fsStats::kType, lyr::test::golden::kFsStats);

  lyr::bench::installClientConfiguration(cluster);

  lyr::MasterClient client([] {});
  client.initializeSession();
  const lyr::NetworkAddress master = cluster.serverAddress(0);

  struct Row {
    int threads;
    double bare;
    double ours;
  };
  std::vector<Row> rows;
  for (int threads : {1, 16}) {
    const double bare = lyr::bench::threadedRate(
        threads, duration,
        [&](int, const std::atomic<bool>& stop) { return bareLoop(master, stop); });
    const double ours = lyr::bench::threadedRate(
        threads, duration,
        [&](int, const std::atomic<bool>& stop) { return clientLoop(client, stop); });
    rows.push_back({threads, bare, ours});
  }
  client.closeSession();

  std::printf("master_client: statistics requests per second, %lld ms per figure\n",
              static_cast<long long>(duration.count()));
  for (const Row& row : rows) {
    std::printf("  %2d thread(s)  bare socket loop %10.0f   MasterClient %10.0f  (%.2f of bare)\n",
                row.threads, row.bare, row.ours, row.ours / row.bare);
  }
  const bool singleGoal = rows[0].ours >= 0.5 * rows[0].bare;
  const bool sharedGoal = rows[1].ours >= 0.3 * rows[1].bare;
  std::printf("  goal: 1 caller >= 0.5 of bare: %s; 16 callers >= 0.3 of bare: %s\n",
              singleGoal ? "met" : "missed", sharedGoal ? "met" : "missed");
  return 0;
}
