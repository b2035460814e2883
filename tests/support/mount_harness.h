// Mount harness: runs the local test cluster and one or two lyr-client processes mounted on
// private temporary mount points, for tests that go through a real mount.
//
// Contract, for every test folder that uses it:
// - Each process is started in its own process group and is told to end (SIGTERM) when the test
//   process dies, so nothing outlives a test killed by a time-out. Every wait is bounded.
// - stop() (also run by the destructor, and by MountTest::TearDown) unmounts every mount point,
//   ends the client processes and the cluster by pid (SIGTERM, then SIGKILL of the group),
//   detaches a mount left behind by a killed client, and removes the temporary folder.
// - Output of the processes goes to files in the temporary folder; on failure the fixture prints
//   their tails and a one-line command that repeats the set-up by hand, and keeps the folder.
// Not thread-safe: one test thread uses a harness. Start-up failures throw std::runtime_error.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lyr::test {

struct ClusterOptions {
  int chunkservers = 3;
  std::string layout = "copies:1";  // copies:<n> or ec:<k>+<m>
  int shadows = 0;
  bool s3 = false;  // the S3 endpoint (printed as "s3"); the clients are pointed at it
  bool admin = false;                       // the admin interface (printed as "admin")
  std::string memoryLimit;                  // lyr-testcluster --memory-limit, empty: its default
  std::vector<std::string> extraArguments;  // more lyr-testcluster arguments
  // The CPUs the cluster may run on, empty: any. Benchmarks keep the servers off the client's
  // CPUs, as servers on other machines would be.
  std::vector<int> cpus;
};

struct ClientOptions {
  // lyr-client options (after the host, the port and the log target the harness gives; the
  // harness adds the mount point and "-- -f", which keeps the client in the foreground).
  std::vector<std::string> arguments;
};

struct MountOptions {
  ClusterOptions cluster;
  ClientOptions client;
  std::optional<ClientOptions> secondClient;  // a second mount of the same volume
  std::chrono::milliseconds startTimeout{30'000};
  std::chrono::milliseconds stopTimeout{10'000};
};

// The CPU set holding `cpus`.
cpu_set_t cpuSetOf(const std::vector<int>& cpus);

// A child process in its own process group with its output in a file.
class ChildProcess {
 public:
  // Starts `arguments` (program first) with standard output to `outPath` and standard error to
  // `errPath` (the same path: one file), on the CPUs `cpus` (empty: those of this process).
  // Throws when fork fails.
  ChildProcess(std::vector<std::string> arguments, const std::string& outPath,
               const std::string& errPath, const std::vector<int>& cpus = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // stop(SIGKILL) when still running

  pid_t pid() const { return pid_; }
  bool running();
  // Waits at most `timeout` for the exit; its wait status, none when still running.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Sends `signal` to the process group, waits up to `timeout`, then kills the group; the wait
  // status.
  int stop(int signal, std::chrono::milliseconds timeout);
  const std::vector<std::string>& arguments() const { return arguments_; }

 private:
  std::vector<std::string> arguments_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The cluster and the mounts of one test.
class MountHarness {
 public:
  explicit MountHarness(MountOptions options = {});
  MountHarness(const MountHarness&) = delete;
  MountHarness& operator=(const MountHarness&) = delete;
  ~MountHarness();

  // Mount points of the first and the second client.
  const std::string& mountpoint() const { return mounts_.at(0).mountpoint; }
  const std::string& secondMountpoint() const { return mounts_.at(1).mountpoint; }
  // mountpoint() + path ("/a/b").
  std::string path(const std::string& relative) const { return mountpoint() + relative; }
  // The cluster's servers by role: "advertiser", "master", "chunkserver0", "s3", "admin", ...
  const std::map<std::string, std::string>& servers() const { return servers_; }
  std::string advertiserHost() const;
  std::string advertiserPort() const;
  pid_t clientPid(size_t index = 0) const { return mounts_.at(index).process->pid(); }
  // The cluster process (every server of it runs there).
  pid_t clusterPid() const { return cluster_->pid(); }
  // The folder holding the logs (and the mount points).
  const std::string& folder() const { return folder_; }

  // Arguments of lyr-client that reach this cluster: -H, -P and the log target.
  std::vector<std::string> clientArguments() const;
  // One command to the cluster's admin interface (ClusterOptions::admin); its one-line answer,
  // or a text beginning with "error" when it could not be asked.
  std::string admin(const std::string& line) const;
  // The client's log so far.
  std::string clientLog(size_t index = 0) const;

  // Unmounts the client (umount, as fusermount -u does) and waits for it to end; its wait
  // status.
  int unmount(size_t index = 0);
  // Sends `signal` to the client and waits for it to end and its mount to go; its wait status.
  int signalClient(int signal, size_t index = 0);

  // Ends everything; idempotent.
  void stop();
  // The tails of the logs and the command that repeats the set-up, for a failed test.
  std::string failureReport() const;
  // Keeps the folder after stop() (the fixture does so when the test failed).
  void keepFolder() { keepFolder_ = true; }
  // Lines of the client logs at ERROR or CRITICAL.
  std::vector<std::string> clientErrorLines() const;

 private:
  struct Mount {
    std::string mountpoint;
    std::string logPath;
    std::unique_ptr<ChildProcess> process;
    bool mounted = false;
  };

  void startCluster();
  void startClient(const ClientOptions& options);
  std::string reproCommand() const;

  MountOptions options_;
  std::string folder_;
  std::string clusterOutPath_;
  std::string clusterErrPath_;
  std::unique_ptr<ChildProcess> cluster_;
  std::map<std::string, std::string> servers_;
  std::vector<Mount> mounts_;
  bool keepFolder_ = false;
  bool stopped_ = false;
};

// Whether `path` is a mount point in this process's mount table.
bool isMountpoint(const std::string& path);
// The mount table line (/proc/self/mounts) of `path`; empty when it is not mounted.
std::string mountTableLine(const std::string& path);

// GoogleTest fixture: a harness per test, built from mountOptions(); on failure prints the
// harness's report. Unexpected ERROR or CRITICAL lines of the clients fail the test unless
// allowErrorLines() is called.
class MountTest : public ::testing::Test {
 protected:
  virtual MountOptions mountOptions() { return {}; }
  void SetUp() override;
  void TearDown() override;
  MountHarness& harness() { return *harness_; }
  const std::string& mountpoint() const { return harness_->mountpoint(); }
  std::string path(const std::string& relative) const { return harness_->path(relative); }
  void allowErrorLines() { allowErrorLines_ = true; }

 private:
  std::unique_ptr<MountHarness> harness_;
  bool allowErrorLines_ = false;
};

// A mount other local users may enter (allow_other) while the master checks every caller's
// rights (no default_permissions), as a shared client's is.
class SharedMountTest : public MountTest {
 protected:
  MountOptions mountOptions() override {
    MountOptions options;
    options.client.arguments = {"-o", "allow_other"};
    return options;
  }
};

// The options of a mount shared by several users that POSIX programs run on: real owners, mode
// and ACL changes reach the master, new modes follow the umask alone, other users admitted; the
// kernel checks the mode bits itself when `kernelChecksPermissions`, else the master does.
MountOptions posixMountOptions(bool kernelChecksPermissions);

// lyr-client run to completion (at most `timeout`, then killed): its exit status and output.
struct ClientRun {
  int status = -1;  // exit status; -1 when killed
  std::string output;
};
ClientRun runClient(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout);

}  // namespace lyr::test
