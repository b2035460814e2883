// scripts/run as a user starts it, on the programs of this build tree (LYR_BUILD_DIR: nothing is
// built): a local volume of a given capacity that df reports, that refuses a write past it with
// ENOSPC at once, and that goes away, mount and cluster, when the script is sent SIGTERM; and
// Ctrl-C in its terminal, which reaches the script's whole process group, lets the client
// unmount against a cluster that still serves and stops the cluster afterwards.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/mount_harness.h"
#include "tests/support/temp_dir.h"

namespace lyr::test {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The build tree holding lyr-testcluster (<tree>/tests/cluster/lyr-testcluster).
std::string buildTree() {
  return std::filesystem::path(LYR_TESTCLUSTER_BIN).parent_path().parent_path().parent_path();
}

// Writes `bytes` of one value with `write` (a short count is followed by a write of the rest,
// which reports the failure that cut it); the errno of the first failure, 0 when none.
int writeBytes(int fd, uint64_t bytes) {
  std::vector<char> buffer(kMiB, 'x');
  for (uint64_t done = 0; done < bytes;) {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(buffer.size(), bytes - done));
    const ssize_t written = ::write(fd, buffer.data(), size);
    if (written < 0) return errno;
    done += static_cast<uint64_t>(written);
  }
  return 0;
}

TEST(RunScriptTest, LocalVolumeShowsItsCapacityRefusesWritesPastItAndStopsOnSigterm) {
  TempDir folder("lyr-run-test");
  const std::string mountpoint = folder / "mnt";
  const std::string output = folder / "run.out";
  ASSERT_EQ(::mkdir(mountpoint.c_str(), 0755), 0);
  ChildProcess run({"/usr/bin/env", "LYR_BUILD_DIR=" + buildTree(),
                    std::string(LYR_SOURCE_DIR) + "/scripts/run", "--capacity", "64MiB",
                    mountpoint},
                   output, output);
  // Whatever happens below, nothing stays mounted and the script's process group ends.
  struct Cleanup {
    ChildProcess& run;
    const std::string& mountpoint;
    ~Cleanup() {
      if (run.running()) run.stop(SIGKILL, std::chrono::seconds(5));
      if (isMountpoint(mountpoint)) ::umount2(mountpoint.c_str(), MNT_DETACH);
    }
  } cleanup{run, mountpoint};

  ASSERT_TRUE(eventually([&] { return isMountpoint(mountpoint) || !run.running(); },
                         std::chrono::seconds(60)))
      << readFile(output);
  ASSERT_TRUE(isMountpoint(mountpoint)) << readFile(output);
  std::string started = readFile(output);
  EXPECT_NE(started.find("run: using the programs already built in"), std::string::npos) << started;
  EXPECT_NE(started.find("capacity 64.0 MiB"), std::string::npos) << started;
  EXPECT_EQ(started.find("WARNING"), std::string::npos) << started;
  std::smatch found;
  ASSERT_TRUE(std::regex_search(started, found, std::regex("started it \\(pid ([0-9]+)\\)")))
      << started;
  const pid_t clusterPid = static_cast<pid_t>(std::stol(found[1].str()));

  struct statvfs volume {};
  ASSERT_EQ(::statvfs(mountpoint.c_str(), &volume), 0);
  EXPECT_EQ(uint64_t{volume.f_blocks} * volume.f_frsize, 64 * kMiB);
  EXPECT_EQ(uint64_t{volume.f_bavail} * volume.f_frsize, 64 * kMiB);

  // The capacity fills up: one chunk of 64 MiB, written and synced.
  const std::string file = mountpoint + "/big";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(writeBytes(fd, 64 * kMiB), 0);
  ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
  // One more mebibyte needs a new chunk, which no longer fits: refused at once, not retried.
  const auto past = std::chrono::steady_clock::now();
  int error = writeBytes(fd, kMiB);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  const auto failedAfter = std::chrono::steady_clock::now() - past;
  EXPECT_EQ(error, ENOSPC) << std::strerror(error);
  EXPECT_LT(failedAfter, std::chrono::seconds(5));
  ::close(fd);

  // SIGTERM to the script alone: it passes the signal on, the client unmounts, the cluster stops.
  ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
  std::optional<int> status = run.wait(std::chrono::seconds(5));
  ASSERT_TRUE(status) << "scripts/run still runs 5 s after SIGTERM\n" << readFile(output);
  EXPECT_FALSE(isMountpoint(mountpoint));
  EXPECT_NE(::kill(clusterPid, 0), 0) << "the cluster (pid " << clusterPid << ") still runs";
  std::string ended = readFile(output);
  EXPECT_NE(ended.find("stopped the local test cluster"), std::string::npos) << ended;
}

TEST(RunScriptTest, CtrlCUnmountsWhileTheClusterStillServesThenStopsIt) {
  TempDir folder("lyr-run-test");
  const std::string mountpoint = folder / "mnt";
  const std::string output = folder / "run.out";
  ASSERT_EQ(::mkdir(mountpoint.c_str(), 0755), 0);
  ChildProcess run({"/usr/bin/env", "LYR_BUILD_DIR=" + buildTree(),
                    std::string(LYR_SOURCE_DIR) + "/scripts/run", "--capacity", "64MiB",
                    mountpoint},
                   output, output);
  struct Cleanup {
    ChildProcess& run;
    const std::string& mountpoint;
    pid_t clusterPid = 0;
    ~Cleanup() {
      if (run.running()) run.stop(SIGKILL, std::chrono::seconds(5));
      if (isMountpoint(mountpoint)) ::umount2(mountpoint.c_str(), MNT_DETACH);
      if (clusterPid > 0) ::kill(clusterPid, SIGKILL);  // in a session of its own
    }
  } cleanup{run, mountpoint};
  ASSERT_TRUE(eventually([&] { return isMountpoint(mountpoint) || !run.running(); },
                         std::chrono::seconds(60)))
      << readFile(output);
  ASSERT_TRUE(isMountpoint(mountpoint)) << readFile(output);
  std::smatch found;
  const std::string started = readFile(output);
  ASSERT_TRUE(std::regex_search(started, found, std::regex("started it \\(pid ([0-9]+)\\)")))
      << started;
  cleanup.clusterPid = static_cast<pid_t>(std::stol(found[1].str()));
  const std::string file = mountpoint + "/f";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(writeBytes(fd, kMiB), 0);
  ASSERT_EQ(::close(fd), 0);

  // What the terminal does on Ctrl-C: SIGINT to every process of the foreground group.
  ASSERT_EQ(::kill(-run.pid(), SIGINT), 0);
  std::optional<int> status = run.wait(std::chrono::seconds(10));
  ASSERT_TRUE(status) << "scripts/run still runs 10 s after Ctrl-C\n" << readFile(output);
  EXPECT_FALSE(isMountpoint(mountpoint));
  EXPECT_TRUE(eventually([&] { return ::kill(cleanup.clusterPid, 0) != 0; },
                         std::chrono::seconds(5)))
      << "the cluster (pid " << cleanup.clusterPid << ") still runs";
  const std::string ended = readFile(output);
  EXPECT_NE(ended.find("Metadata session closed gracefully"), std::string::npos) << ended;
  EXPECT_EQ(ended.find("WARNING"), std::string::npos) << ended;
  EXPECT_NE(ended.find("stopped the local test cluster"), std::string::npos) << ended;
}

}  // namespace
}  // namespace lyr::test
