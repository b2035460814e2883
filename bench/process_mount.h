// A file system that a child process of the benchmark serves on a mount point of its own, for
// the baselines that benchmarks set beside lyr-client (a no-op file system, a memory file
// system). The constructor waits up to 30 s for the mount; the destructor unmounts it and ends
// the process (SIGTERM after 10 s), also when the benchmark fails. One thread uses an object.
#pragma once

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/mount_harness.h"

namespace lyr::bench {

class ProcessMount {
 public:
  // Runs `arguments` (output to `log`) and waits until `mountpoint` is mounted.
  ProcessMount(std::vector<std::string> arguments, const std::string& mountpoint,
               const std::string& log)
      : mountpoint_(mountpoint) {
    process_ = std::make_unique<test::ChildProcess>(std::move(arguments), log, log);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    struct stat st;
    while (!test::isMountpoint(mountpoint) || ::stat(mountpoint.c_str(), &st) != 0) {
      if (!process_->running() || std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("no mount on " + mountpoint + "; see " + log);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ProcessMount() {
    ::umount2(mountpoint_.c_str(), 0);
    if (!process_->wait(std::chrono::seconds(10))) process_->stop(SIGTERM, std::chrono::seconds(5));
    if (test::isMountpoint(mountpoint_)) ::umount2(mountpoint_.c_str(), MNT_DETACH);
  }
  ProcessMount(const ProcessMount&) = delete;
  ProcessMount& operator=(const ProcessMount&) = delete;

 private:
  std::string mountpoint_;
  std::unique_ptr<test::ChildProcess> process_;
};

}  // namespace lyr::bench
