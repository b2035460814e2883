// scripts/run as a user starts it, on the programs of this build tree (LYR_BUILD_DIR: nothing is
// built): a local volume of a given capacity that df reports, that refuses a write past it with
// ENOSPC at once, and that goes away, mount and cluster, when the script is sent SIGTERM; and
// Ctrl-C in its terminal, which reaches the script's whole process group, lets the client
// unmount against a cluster that still serves and stops the cluster afterwards. The script says
// when the volume is mounted and when it is gone, answers --help and --version without a
// cluster, and refuses a command line that cannot work before it starts one.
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

// scripts/run with the programs of this build tree, then `arguments`.
std::vector<std::string> runScript(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{"/usr/bin/env", "LYR_BUILD_DIR=" + buildTree(),
                                   std::string(LYR_SOURCE_DIR) + "/scripts/run"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

// scripts/run on a 64 MiB local volume in a folder of its own, mounted; the destructor kills
// what is left (script, mount and cluster, which runs in a session of its own).
class RunningScript {
 public:
  RunningScript()
      : folder_("lyr-run-test"),
        mountpoint_(folder_ / "mnt"),
        output_(folder_ / "run.out"),
        run_(start(mountpoint_), output_, output_) {}
  ~RunningScript() {
    if (run_.running()) run_.stop(SIGKILL, std::chrono::seconds(5));
    if (isMountpoint(mountpoint_)) ::umount2(mountpoint_.c_str(), MNT_DETACH);
    if (clusterPid_ > 0) ::kill(clusterPid_, SIGKILL);
  }

  // Waits until the script says the volume is mounted; false (with the reason in the output)
  // when the script ends first.
  bool mounted() {
    const std::regex said("run: mounted 127\\.0\\.0\\.1:[0-9]+ on " + mountpoint_ +
                          "; stop with Ctrl-C here or fusermount -u " + mountpoint_ + "\n");
    eventually([&] { return std::regex_search(output(), said) || !run_.running(); },
               std::chrono::seconds(60));
    std::smatch found;
    const std::string text = output();
    if (std::regex_search(text, found, std::regex("started it \\(pid ([0-9]+)\\)"))) {
      clusterPid_ = static_cast<pid_t>(std::stol(found[1].str()));
    }
    return std::regex_search(text, said) && isMountpoint(mountpoint_) && clusterPid_ > 0;
  }
  bool clusterRuns() const { return ::kill(clusterPid_, 0) == 0; }
  pid_t clusterPid() const { return clusterPid_; }
  ChildProcess& process() { return run_; }
  const std::string& mountpoint() const { return mountpoint_; }
  std::string output() const { return readFile(output_); }

 private:
  static std::vector<std::string> start(const std::string& mountpoint) {
    ::mkdir(mountpoint.c_str(), 0755);
    return runScript({"--capacity", "64MiB", mountpoint});
  }

  TempDir folder_;
  const std::string mountpoint_, output_;
  ChildProcess run_;
  pid_t clusterPid_ = 0;
};

TEST(RunScriptTest, LocalVolumeShowsItsCapacityRefusesWritesPastItAndStopsOnSigterm) {
  RunningScript run;
  ASSERT_TRUE(run.mounted()) << run.output();
  const std::string started = run.output();
  EXPECT_NE(started.find("run: using the programs already built in"), std::string::npos) << started;
  EXPECT_NE(started.find("capacity 64.0 MiB"), std::string::npos) << started;
  EXPECT_EQ(started.find("WARNING"), std::string::npos) << started;

  struct statvfs volume {};
  ASSERT_EQ(::statvfs(run.mountpoint().c_str(), &volume), 0);
  EXPECT_EQ(uint64_t{volume.f_blocks} * volume.f_frsize, 64 * kMiB);
  EXPECT_EQ(uint64_t{volume.f_bavail} * volume.f_frsize, 64 * kMiB);

  // The capacity fills up: one chunk of 64 MiB, written and synced.
  const std::string file = run.mountpoint() + "/big";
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
  ASSERT_EQ(::kill(run.process().pid(), SIGTERM), 0);
  std::optional<int> status = run.process().wait(std::chrono::seconds(5));
  ASSERT_TRUE(status) << "scripts/run still runs 5 s after SIGTERM\n" << run.output();
  EXPECT_FALSE(isMountpoint(run.mountpoint()));
  EXPECT_FALSE(run.clusterRuns()) << "the cluster (pid " << run.clusterPid() << ") still runs";
  const std::string ended = run.output();
  EXPECT_NE(ended.find("run: unmounted " + run.mountpoint() + "\n"), std::string::npos) << ended;
  EXPECT_NE(ended.find("stopped the local test cluster"), std::string::npos) << ended;
}

TEST(RunScriptTest, CtrlCUnmountsWhileTheClusterStillServesThenStopsIt) {
  RunningScript run;
  ASSERT_TRUE(run.mounted()) << run.output();
  const std::string file = run.mountpoint() + "/f";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(writeBytes(fd, kMiB), 0);
  ASSERT_EQ(::close(fd), 0);

  // What the terminal does on Ctrl-C: SIGINT to every process of the foreground group.
  ASSERT_EQ(::kill(-run.process().pid(), SIGINT), 0);
  std::optional<int> status = run.process().wait(std::chrono::seconds(10));
  ASSERT_TRUE(status) << "scripts/run still runs 10 s after Ctrl-C\n" << run.output();
  EXPECT_FALSE(isMountpoint(run.mountpoint()));
  EXPECT_TRUE(eventually([&] { return !run.clusterRuns(); }, std::chrono::seconds(5)))
      << "the cluster (pid " << run.clusterPid() << ") still runs";
  const std::string ended = run.output();
  EXPECT_NE(ended.find("Metadata session closed gracefully"), std::string::npos) << ended;
  EXPECT_EQ(ended.find("WARNING"), std::string::npos) << ended;
  EXPECT_NE(ended.find("run: unmounted " + run.mountpoint() + "\n"), std::string::npos) << ended;
  EXPECT_NE(ended.find("stopped the local test cluster"), std::string::npos) << ended;
}

// What the script says before it starts the local cluster.
constexpr char kStartsACluster[] = "run: starting a local test cluster";

// The script run to its end with `arguments`: its exit status and everything it printed.
struct Finished {
  int status = -1;
  std::string output;
};
Finished finish(const std::vector<std::string>& arguments) {
  TempDir folder("lyr-run-test");
  const std::string output = folder / "run.out";
  ChildProcess run(runScript(arguments), output, output);
  const std::optional<int> status = run.wait(std::chrono::seconds(60));
  Finished finished;
  finished.output = readFile(output);
  if (!status) {
    run.stop(SIGKILL, std::chrono::seconds(5));
    ADD_FAILURE() << "scripts/run still runs after 60 s\n" << finished.output;
  } else if (WIFEXITED(*status)) {
    finished.status = WEXITSTATUS(*status);
  }
  return finished;
}

TEST(RunScriptTest, AnswersHelpAndVersionWithoutACluster) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {{"--help"}, {"usage: scripts/run [--capacity SIZE]", "where options are:"}},
      {{}, {"usage: scripts/run [--capacity SIZE]", "where options are:"}},
      {{"--version"}, {"LYR_CLIENT_PROTOCOL = ", "LYR_CLIENT_DATE = "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "no arguments" : c.arguments[0]);
    const Finished run = finish(c.arguments);
    EXPECT_EQ(run.status, 0) << run.output;
    for (const std::string& text : c.shown) {
      EXPECT_NE(run.output.find(text), std::string::npos) << text << "\n" << run.output;
    }
    EXPECT_EQ(run.output.find(kStartsACluster), std::string::npos) << run.output;
  }
}

TEST(RunScriptTest, RefusesACommandLineThatCannotWorkBeforeStartingACluster) {
  TempDir folder("lyr-run-test");
  const std::string mountpoint = folder / "mnt";
  ASSERT_EQ(::mkdir(mountpoint.c_str(), 0755), 0);
  const std::string file = folder.file("file", "");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus-option", mountpoint},
       "run: lyr-client: --bogus-option is not a recognized option"},
      {{"--write-window=many", mountpoint},
       "run: lyr-client: 'many' is not a correct value for the --write-window option"},
      {{"--capacity", "0", mountpoint}, "run: bad size '0' for --capacity"},
      {{"--capacity=12XB", mountpoint}, "run: bad size '12XB' for --capacity"},
      {{"--capacity"}, "run: --capacity needs a size"},
      {{"--capacity=1GiB", "-H", "master.example", mountpoint},
       "run: --capacity sizes the local test cluster"},
      {{file}, "run: lyr-client: mount point '" + file + "' is not a directory"},
      {{folder / "missing"}, "run: the mount point " + folder / "missing" + " is not a folder"},
  };
  for (const auto& [arguments, said] : cases) {
    std::string trace;
    for (const std::string& argument : arguments) trace += "[" + argument + "]";
    SCOPED_TRACE(trace);
    const Finished run = finish(arguments);
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find(said), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("run: see scripts/run --help\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(kStartsACluster), std::string::npos) << run.output;
  }
  EXPECT_FALSE(isMountpoint(mountpoint));
}

}  // namespace
}  // namespace lyr::test
