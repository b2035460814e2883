/*
 * Starts a test cluster and one or two clients as child processes and takes them down again in the
 * opposite order. The MountHarness constructor waits for the cluster to print its server
 * addresses, passes them to each client, and waits until the mount answers. ChildProcess owns one
 * process group and keeps the leader's wait status once it has been reaped, so later calls never
 * signal a pid that may have been reused. MountTest wraps a harness around each test and turns
 * error lines in the client logs into failures.
 */
#include "tests/support/mount_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lyr::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPollInterval{10};

// A file that does not exist yet reads as an empty text, which startCluster() relies on while it
// polls for the cluster's output.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

std::string tail(const std::string& path, size_t count) {
  std::vector<std::string> all = lines(readFile(path));
  std::string result;
  // The comparison keeps the unsigned subtraction from wrapping: 100 lines with a count of 40
  // start at index 60, while 10 lines start at 0.
  for (size_t i = all.size() > count ? all.size() - count : 0; i < all.size(); ++i) {
    result += "  " + all[i] + "\n";
  }
  return result;
}

std::string joined(const std::vector<std::string>& words) {
  std::string result;
  for (const std::string& word : words) result += (result.empty() ? "" : " ") + word;
  return result;
}

// Runs `action` in a child process and waits at most `timeout` for it: a call into a mount whose
// server hangs blocks only the child, which is then killed. Whether it exited with status 0.
template <typename Action>
bool succeedsWithin(Action action, milliseconds timeout) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  // _exit() skips the exit handlers and stream buffers that the child has copied from the test
  // process.
  if (pid == 0) ::_exit(action() ? 0 : 1);
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Takes the raw status of waitpid(), not an exit code: 256 gives "exit status 1" and 9 gives the
// name of SIGKILL. The -1 that ChildProcess stores when waiting fails falls through to the last
// line.
std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + ::strsignal(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

}  // namespace

cpu_set_t cpuSetOf(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return set;
}

ChildProcess::ChildProcess(std::vector<std::string> arguments, const std::string& outPath,
                           const std::string& errPath, const std::vector<int>& cpus)
    : arguments_(std::move(arguments)) {
  const cpu_set_t cpuSet = cpuSetOf(cpus);
  // Read before the fork, so that the child can tell whether its parent is still the same process.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  // Parent and child both call setpgid(), so the group exists whichever of them runs first; stop()
  // may signal it as soon as the constructor returns.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl() took effect, the death signal would never arrive, so the
    // child ends itself.
    if (::getppid() != parent) ::_exit(126);
    if (!cpus.empty() && ::sched_setaffinity(0, sizeof cpuSet, &cpuSet) != 0) ::_exit(126);
    // The descriptors opened here close on exec, while the copies that dup2() makes on 0, 1 and 2
    // stay open. Append mode keeps what an earlier process wrote to the same log.
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int err = errPath == outPath ? out
                                 : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || in < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // A signal mask survives exec. Signals blocked in the test's thread would stay blocked in the
    // program, and a SIGTERM from stop() would have no effect.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // As from a terminal, even when the tests themselves were started in the background with
    // these two ignored.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGQUIT, SIG_DFL);
    std::vector<char*> argv;
    // The pointers lead into arguments_, which must not change before the exec. execv() does not
    // search PATH, so the first argument has to be a path.
    for (std::string& argument : arguments_) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
}

ChildProcess::~ChildProcess() {
  if (!status_) stop(SIGKILL, milliseconds(0));
}

// Not a pure query: when the process has ended, this reaps it and stores its status.
bool ChildProcess::running() { return !wait(milliseconds(0)).has_value(); }

// Gives the raw wait status, or none when the time-out passes first. Once stored, the status is
// returned again by every later call without asking the kernel.
std::optional<int> ChildProcess::wait(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!status_) {
    siginfo_t info{};
    // WNOWAIT only looks and leaves the zombie in place, so the group can still be signalled
    // below. With WNOHANG the call also succeeds when nothing has ended; si_pid then stays 0.
    if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      status_ = -1;
      break;
    }
    if (info.si_pid == pid_) {
      // The leader is a zombie, so its group number is not reused yet: helpers it started in
      // its group end with it.
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
      break;
    }
    // Checked after the look at the process, so a time-out of 0 still looks once.
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  return status_;
}

// Signals the whole group and falls back to SIGKILL when the leader outlives the time-out. For a
// process that has already been reaped it sends nothing and returns the stored status.
int ChildProcess::stop(int signal, milliseconds timeout) {
  if (!status_) {
    ::kill(-pid_, signal);
    if (!wait(timeout)) {
      ::kill(-pid_, SIGKILL);
      wait(std::chrono::hours(1));
    }
  }
  return *status_;
}

MountHarness::MountHarness(MountOptions options) : options_(std::move(options)) {
  char pattern[] = "/tmp/lyr-mount-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  folder_ = pattern;
  clusterOutPath_ = folder_ + "/cluster.out";
  clusterErrPath_ = folder_ + "/cluster.log";
  try {
    startCluster();
    startClient(options_.client);
    if (options_.secondClient) startClient(*options_.secondClient);
  } catch (...) {
    // The destructor does not run after a throwing constructor, so the processes and mounts are
    // stopped here, and the folder stays behind with its logs.
    keepFolder_ = true;
    std::cerr << failureReport();
    stop();
    throw;
  }
}

MountHarness::~MountHarness() {
  stop();
  bool mountsGone = true;
  for (const Mount& mount : mounts_) mountsGone = mountsGone && !isMountpoint(mount.mountpoint);
  // Never remove a folder through a mount that is still there.
  if (!keepFolder_ && mountsGone) {
    // With an error code the removal reports failure without throwing, as a destructor needs.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

void MountHarness::startCluster() {
  const ClusterOptions& c = options_.cluster;
  std::vector<std::string> arguments = {LYR_TESTCLUSTER_BIN, "--chunkservers",
                                        std::to_string(c.chunkservers), "--layout", c.layout};
  if (c.shadows > 0) arguments.insert(arguments.end(), {"--shadows", std::to_string(c.shadows)});
  if (c.s3) arguments.push_back("--s3");
  if (c.admin) arguments.insert(arguments.end(), {"--admin-port", "0"});
  if (!c.memoryLimit.empty()) arguments.insert(arguments.end(), {"--memory-limit", c.memoryLimit});
  arguments.insert(arguments.end(), c.extraArguments.begin(), c.extraArguments.end());
  cluster_ = std::make_unique<ChildProcess>(arguments, clusterOutPath_, clusterErrPath_, c.cpus);

  // One "<role> <address>" line per server once all of them accept connections.
  const size_t expected = 2 + c.shadows + c.chunkservers + (c.s3 ? 1 : 0) + (c.admin ? 1 : 0);
  const auto deadline = Clock::now() + options_.startTimeout;
  while (true) {
    // The output is read again from its start on each round, so an entry taken from a half-written
    // line is replaced. Entries are keyed by role, so each server must print a role of its own to
    // be counted: three chunk servers, one shadow and the admin port make 2 + 1 + 3 + 1 = 7.
    servers_.clear();
    for (const std::string& line : lines(readFile(clusterOutPath_))) {
      size_t space = line.find(' ');
      if (space != std::string::npos) servers_[line.substr(0, space)] = line.substr(space + 1);
    }
    if (servers_.size() >= expected && servers_.count("advertiser")) return;
    if (!cluster_->running()) {
      throw std::runtime_error("lyr-testcluster ended before it was ready");
    }
    if (Clock::now() >= deadline) throw std::runtime_error("lyr-testcluster was not ready in time");
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::string MountHarness::advertiserHost() const {
  const std::string& address = servers_.at("advertiser");
  return address.substr(0, address.rfind(':'));
}

std::string MountHarness::advertiserPort() const {
  const std::string& address = servers_.at("advertiser");
  return address.substr(address.rfind(':') + 1);
}

// Needs the advertiser's address, so the cluster must be up. startClient() puts these before the
// test's own arguments.
std::vector<std::string> MountHarness::clientArguments() const {
  return {"-H", advertiserHost(), "-P", advertiserPort(), "--log-file=-"};
}

std::string MountHarness::admin(const std::string& line) const {
  const auto found = servers_.find("admin");
  if (found == servers_.end()) return "error: the cluster runs without its admin interface";
  const std::string& address = found->second;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  if (::inet_pton(AF_INET, address.substr(0, address.rfind(':')).c_str(), &peer.sin_addr) != 1) {
    return "error: bad admin address " + address;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("error: socket: ") + std::strerror(errno);
  std::string reply;
  // Applies to each read, so a silent server ends the loop below after ten seconds; whatever part
  // of the answer had arrived is then returned.
  const timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) {
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
      char c;
      while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
    }
  }
  ::close(fd);
  // A failed connect, a short write and an empty answer all end here with the same text.
  return reply.empty() ? "error: no answer from " + address : reply;
}

std::string MountHarness::clientLog(size_t index) const {
  return readFile(mounts_.at(index).logPath);
}

void MountHarness::startClient(const ClientOptions& options) {
  Mount mount;
  // The first client gets "mnt" and "client.log", the second "mnt2" and "client2.log".
  const size_t index = mounts_.size();
  mount.mountpoint = folder_ + "/mnt" + (index == 0 ? "" : std::to_string(index + 1));
  mount.logPath = folder_ + "/client" + (index == 0 ? "" : std::to_string(index + 1)) + ".log";
  if (::mkdir(mount.mountpoint.c_str(), 0755) != 0) {
    throw std::runtime_error("mkdir " + mount.mountpoint + ": " + std::strerror(errno));
  }
  std::vector<std::string> arguments;
  // ChildProcess has no parameter for environment variables, so env sets them. It then replaces
  // itself with the client, which keeps the pid and the process group.
  if (options_.cluster.s3) {
    // The client reaches the cluster's S3 endpoint by its address, path-style, over HTTP.
    arguments = {"/usr/bin/env", "LYR_AWS_ENDPOINT_ADDRESS_OVERRIDE=" + servers_.at("s3"),
                 "LYR_AWS_ENDPOINT_SCHEME_OVERRIDE=http", "LYR_AWS_USE_PATH_STYLE_S3=true"};
  }
  arguments.push_back(LYR_CLIENT_BIN);
  for (const std::string& argument : clientArguments()) arguments.push_back(argument);
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  // Positional arguments after the mount point go to FUSE: -f keeps the client in the
  // foreground, so its pid is the one started here.
  arguments.insert(arguments.end(), {mount.mountpoint, "--", "-f"});
  mount.process = std::make_unique<ChildProcess>(arguments, mount.logPath, mount.logPath);
  // Stored before the waits below, so that when one of them throws, failureReport() and stop()
  // already know this client. The local variable is empty after the move; use the reference from
  // here on.
  mounts_.push_back(std::move(mount));
  Mount& started = mounts_.back();

  // Live once it is in the mount table and a stat of its root is answered.
  const auto deadline = Clock::now() + options_.startTimeout;
  while (!isMountpoint(started.mountpoint)) {
    if (!started.process->running()) {
      // running() has just returned false, so the status is stored and the optional holds a value.
      throw std::runtime_error("lyr-client ended before it mounted (" +
                               exitText(*started.process->wait(milliseconds(0))) + ")");
    }
    if (Clock::now() >= deadline) throw std::runtime_error("lyr-client did not mount in time");
    std::this_thread::sleep_for(kPollInterval);
  }
  started.mounted = true;
  const std::string root = started.mountpoint;
  // The stat gets what is left of the start time but at least a second: with 200 ms left it still
  // has 1000 ms. It runs in a child because a mount that hangs would block the test itself.
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  if (!succeedsWithin([&] { struct stat s; return ::stat(root.c_str(), &s) == 0; },
                      std::max(left, milliseconds(1000)))) {
    throw std::runtime_error("the mount at " + root + " does not answer");
  }
}

int MountHarness::unmount(size_t index) {
  Mount& mount = mounts_.at(index);
  // A plain unmount fails while files are open. The mount is then detached, which removes it from
  // the tree at once and finishes when the last user lets go.
  if (::umount2(mount.mountpoint.c_str(), 0) != 0 && isMountpoint(mount.mountpoint)) {
    ::umount2(mount.mountpoint.c_str(), MNT_DETACH);
  }
  // The client is expected to end by itself once its mount has gone; SIGTERM follows only when it
  // does not end in time. The result is a raw wait status.
  std::optional<int> status = mount.process->wait(options_.stopTimeout);
  int result = status ? *status : mount.process->stop(SIGTERM, options_.stopTimeout);
  if (isMountpoint(mount.mountpoint)) ::umount2(mount.mountpoint.c_str(), MNT_DETACH);
  mount.mounted = false;
  return result;
}

// Signals the client's pid alone, not its group, and leaves the unmounting to the client. SIGKILL
// follows if it is still running after the stop time-out.
int MountHarness::signalClient(int signal, size_t index) {
  Mount& mount = mounts_.at(index);
  ::kill(mount.process->pid(), signal);
  std::optional<int> status = mount.process->wait(options_.stopTimeout);
  int result = status ? *status : mount.process->stop(SIGKILL, milliseconds(0));
  // A client that was killed leaves its entry in the mount table, where each access fails;
  // detaching clears it.
  if (isMountpoint(mount.mountpoint)) ::umount2(mount.mountpoint.c_str(), MNT_DETACH);
  mount.mounted = false;
  return result;
}

// May run several times, from TearDown(), the constructor's handler and the destructor; only the
// first call acts. Clients go before the cluster, so that they still have servers to talk to while
// they unmount.
void MountHarness::stop() {
  if (stopped_) return;
  stopped_ = true;
  for (size_t i = 0; i < mounts_.size(); ++i) {
    // Skips a client that the test has already ended and unmounted.
    if (mounts_[i].process->running() || isMountpoint(mounts_[i].mountpoint)) unmount(i);
  }
  if (cluster_) cluster_->stop(SIGTERM, options_.stopTimeout);
}

// Uses the fixed port 9421 on both sides, since the harness's own ports end with it. Only the
// first client is repeated, without the admin port or the CPU binding.
std::string MountHarness::reproCommand() const {
  const ClusterOptions& c = options_.cluster;
  std::string command = std::string(LYR_TESTCLUSTER_BIN) + " --chunkservers " +
                        std::to_string(c.chunkservers) + " --layout " + c.layout + " --port 9421";
  if (c.shadows > 0) command += " --shadows " + std::to_string(c.shadows);
  if (c.s3) command += " --s3";
  if (!c.memoryLimit.empty()) command += " --memory-limit " + c.memoryLimit;
  if (!c.extraArguments.empty()) command += " " + joined(c.extraArguments);
  command += " & sleep 1; mkdir -p /tmp/lyr-mnt && " + std::string(LYR_CLIENT_BIN) +
             " -H 127.0.0.1 -P 9421";
  if (!options_.client.arguments.empty()) command += " " + joined(options_.client.arguments);
  return command + " /tmp/lyr-mnt -- -f";
}

std::string MountHarness::failureReport() const {
  std::string report = "---- mount harness: logs kept in " + folder_ + "\n";
  report += "---- lyr-testcluster (" + clusterErrPath_ + "):\n" + tail(clusterErrPath_, 40);
  for (const Mount& mount : mounts_) {
    report += "---- lyr-client on " + mount.mountpoint + " (" + mount.logPath + "):\n" +
              tail(mount.logPath, 80);
  }
  return report + "---- repeat by hand: " + reproCommand() + "\n";
}

std::vector<std::string> MountHarness::clientErrorLines() const {
  std::vector<std::string> result;
  for (const Mount& mount : mounts_) {
    for (const std::string& line : lines(readFile(mount.logPath))) {
      // Looks anywhere in the line, so text in front of the level does not matter.
      if (line.find("[ERROR]") != std::string::npos || line.find("[CRITICAL]") != std::string::npos) {
        result.push_back(line);
      }
    }
  }
  return result;
}

// Reads the kernel's table without touching the mount itself, so it returns even when the file
// system behind the path hangs. The path must match the second field exactly; the table writes a
// space as \040, so a path with spaces is not found.
std::string mountTableLine(const std::string& path) {
  std::ifstream mounts("/proc/self/mounts");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string device, target;
    fields >> device >> target;
    if (target == path) return line;
  }
  return "";
}

bool isMountpoint(const std::string& path) { return !mountTableLine(path).empty(); }

void MountTest::SetUp() {
  try {
    harness_ = std::make_unique<MountHarness>(mountOptions());
  } catch (const std::exception& e) {
    // FAIL() records a fatal failure, so the test body is skipped; harness_ stays null and
    // TearDown() returns at once.
    FAIL() << "mount harness: " << e.what();
  }
}

void MountTest::TearDown() {
  if (!harness_) return;
  // Stopped before the logs are read, so that lines written during shutdown are checked too.
  harness_->stop();
  if (!allowErrorLines_) {
    for (const std::string& line : harness_->clientErrorLines()) {
      ADD_FAILURE() << "unexpected client log line: " << line;
    }
  }
  // Comes after the log check, so an unexpected error line also keeps the folder and prints the
  // report.
  if (HasFailure()) {
    harness_->keepFolder();
    std::cerr << harness_->failureReport();
  }
  harness_.reset();
}

// With default_permissions the kernel checks modes and owners before it passes a request on;
// without it, that check is left to the file system. allow_other admits users other than the one
// who mounted.
MountOptions posixMountOptions(bool kernelChecksPermissions) {
  MountOptions options;
  options.client.arguments = {"--allow-changing-permissions=yes", "--show-real-owners=yes",
                              "--minimal-file-permissions=0000",
                              "--minimal-directory-permissions=0000", "-o",
                              kernelChecksPermissions ? "allow_other,default_permissions"
                                                      : "allow_other"};
  return options;
}

ClientRun runClient(const std::vector<std::string>& arguments, milliseconds timeout) {
  char pattern[] = "/tmp/lyr-client-run-XXXXXX";
  int fd = ::mkstemp(pattern);
  if (fd < 0) throw std::runtime_error(std::string("mkstemp: ") + std::strerror(errno));
  ::close(fd);
  // Only the given arguments follow the program name; no cluster address is added.
  std::vector<std::string> argv = {LYR_CLIENT_BIN};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ClientRun run;
  {
    // Standard output and standard error share the file, so the output keeps them in the order
    // written. The inner block ends the process object before the file is read and removed.
    ChildProcess process(argv, pattern, pattern);
    std::optional<int> status = process.wait(timeout);
    if (!status) process.stop(SIGKILL, milliseconds(0));
    // Set only for a normal exit in time; after a signal or a time-out, run.status keeps its
    // initial value.
    if (status && WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
  }
  run.output = readFile(pattern);
  ::unlink(pattern);
  return run;
}

}  // namespace lyr::test
