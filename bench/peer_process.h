// A child process of loopback peers: the stand-in for remote servers of the benchmarks' own file
// systems. The child runs on CPUs of its own, serves one connection per peer and dies with the
// process that started it.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

#include "bench/loopback_socket.h"
#include "tests/support/mount_harness.h"

namespace lyr::bench {

struct PeerProcess {
  pid_t pid = -1;               // -1: the child could not be started or did not report
  std::vector<uint16_t> ports;  // of its peers, in order
};

// Starts a child on `cpus` (empty: this process's CPUs) with `count` LoopbackPeers, each running
// `serve` on the one connection it accepts, and returns once the child has told their ports.
// Call while this process has one thread.
inline PeerProcess startPeerProcess(size_t count, const std::function<void(int)>& serve,
                                    const std::vector<int>& cpus) {
  int portPipe[2];
  if (::pipe(portPipe) != 0) return {};
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(portPipe[0]);
    ::close(portPipe[1]);
    return {};
  }
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    if (!cpus.empty()) {
      const cpu_set_t set = test::cpuSetOf(cpus);
      ::sched_setaffinity(0, sizeof set, &set);
    }
    {
      std::vector<std::unique_ptr<LoopbackPeer>> peers;
      std::vector<uint16_t> ports;
      for (size_t i = 0; i < count; ++i) {
        peers.push_back(std::make_unique<LoopbackPeer>(serve));
        ports.push_back(peers.back()->address().port);
      }
      const ssize_t bytes = static_cast<ssize_t>(ports.size() * sizeof(uint16_t));
      if (::write(portPipe[1], ports.data(), static_cast<size_t>(bytes)) != bytes) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(portPipe[1]);
  PeerProcess process{child, std::vector<uint16_t>(count)};
  const ssize_t bytes = static_cast<ssize_t>(count * sizeof(uint16_t));
  const bool told = ::read(portPipe[0], process.ports.data(), static_cast<size_t>(bytes)) == bytes;
  ::close(portPipe[0]);
  if (!told) {
    ::kill(child, SIGKILL);
    return {};
  }
  return process;
}

}  // namespace lyr::bench
