// Namespace requests per second that the test cluster's master answers over one connection
// (path look-ups and attribute reads by inode, one request in flight), against a bare loopback
// echo of the same request packets on a blocking socket pair, in one run. The goal: over
// 50,000 requests per second and at least half of the echo's rate, so that client measurements
// measure the client. `--brief` runs once quickly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_socket.h"
#include "protocol/namespace_messages.h"
#include "tests/cluster/namespace_model.h"
#include "tests/cluster/test_cluster.h"

namespace {

using Clock = std::chrono::steady_clock;
using lyr::bench::connectTo;
using lyr::bench::receiveAll;
using lyr::bench::sendAll;

// Reads one whole packet into `buffer`; returns its size.
size_t readPacket(int fd, std::vector<uint8_t>& buffer) {
  buffer.resize(8);
  receiveAll(fd, buffer.data(), 8);
  uint32_t length;
  std::memcpy(&length, buffer.data() + 4, 4);
  length = ntohl(length);
  buffer.resize(8 + length);
  receiveAll(fd, buffer.data() + 8, length);
  return buffer.size();
}

// Sends every packet it reads straight back: whatever has arrived, so that the echo costs one
// receive and one send per request.
void echoPackets(int fd) {
  std::vector<uint8_t> buffer(1 << 16);
  size_t filled = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data() + filled, buffer.size() - filled, 0);
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
    size_t whole = 0;
    while (filled - whole >= 8) {
      uint32_t length;
      std::memcpy(&length, buffer.data() + whole + 4, 4);
      size_t size = 8 + ntohl(length);
      if (size > buffer.size()) throw std::runtime_error("packet too large");
      if (filled - whole < size) break;
      whole += size;
    }
    sendAll(fd, buffer.data(), whole);
    std::memmove(buffer.data(), buffer.data() + whole, filled - whole);
    filled -= whole;
  }
}

// The requests of one run: a path look-up and an attribute read by inode, alternately.
std::vector<lyr::NetworkPacket> requests(const std::vector<uint32_t>& inodes) {
  std::vector<lyr::NetworkPacket> packets;
  for (size_t i = 0; i < inodes.size(); ++i) {
    std::string path = "bench/f" + std::to_string(i);
    packets.push_back(lyr::cltoma::lookupPath::build(static_cast<uint32_t>(2 * i + 1), 1, path, 0,
                                                     1000, 1000));
    packets.push_back(lyr::cltoma::lookupPath::build(static_cast<uint32_t>(2 * i + 2), inodes[i],
                                                     "", 0, 1000, 1000));
  }
  return packets;
}

// Requests per second over one connection, one request in flight; every reply is checked to
// be the answer of a successful look-up when `checkReplies` is set.
double measure(const lyr::NetworkAddress& address, const std::vector<lyr::NetworkPacket>& packets,
               size_t count, bool checkReplies) {
  int fd = connectTo(address);
  std::vector<uint8_t> buffer;
  auto start = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    const lyr::NetworkPacket& request = packets[i % packets.size()];
    sendAll(fd, request.bytes().data(), request.size());
    readPacket(fd, buffer);
    if (checkReplies) {
      auto reply = lyr::matocl::lookupPath::deserialize(lyr::NetworkPacket(buffer));
      if (!std::holds_alternative<lyr::matocl::lookupPath::Reply>(reply)) {
        throw std::runtime_error("a look-up failed");
      }
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return static_cast<double>(count) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  bool brief = argc > 1 && std::string(argv[1]) == "--brief";
  size_t count = brief ? 2000 : 100000;
  int rounds = brief ? 1 : 5;
  constexpr size_t kFiles = 1000;
  try {
    lyr::test::TestCluster cluster;
    auto& model = cluster.core().namespaceModel;
    lyr::test::Identity owner{1000, 1000, {}};
    auto dir = model.mkdir(lyr::test::Identity{}, 1, "bench", 0777, 0);
    std::vector<uint32_t> inodes;
    for (size_t i = 0; i < kFiles; ++i) {
      inodes.push_back(
          model.mknod(owner, dir.value.inode, "f" + std::to_string(i), 'f', 0644, 0, 0)
              .value.inode);
    }
    std::vector<lyr::NetworkPacket> packets = requests(inodes);

    measure(cluster.serverAddress(0), packets, 1000, true);  // warm-up, checks the replies
    // Rounds alternate between the two so that a burst of load elsewhere on the machine hits
    // both alike; the best round of each counts.
    double echo = 0;
    double master = 0;
    for (int round = 0; round < rounds; ++round) {
      {
        lyr::bench::LoopbackPeer server(echoPackets);
        echo = std::max(echo, measure(server.address(), packets, count, false));
      }
      master = std::max(master, measure(cluster.serverAddress(0), packets, count, false));
    }
    std::printf("cluster_namespace: best of %d rounds of %zu look-ups and attribute reads over "
                "one connection\n", rounds, count);
    std::printf("  bare loopback echo: %10.0f requests/s\n", echo);
    std::printf("  test cluster master: %9.0f requests/s (%.2f of the echo)\n", master,
                master / echo);
    std::printf("  goal: over 50000 requests/s and at least 0.50 of the echo: %s\n",
                master > 50000 && master >= 0.5 * echo ? "met" : "NOT met");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cluster_namespace_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
