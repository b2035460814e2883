// Many processes at once in one directory of a real mount, each with files of its own, as a
// file-system suite's lock tests run side by side: create, open in several processes, lock and
// probe, close and open again by name, remove a name still open, make it again, and rename a
// new file over one still open. Every open of a name that exists, by the workload's own
// account, must succeed, whatever the neighbours do meanwhile.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/cloned_child.h"
#include "tests/support/mount_harness.h"

namespace lyr::test {
namespace {

constexpr int kWorkers = 6;
constexpr int kRounds = 2;
constexpr std::chrono::seconds kDeadline{120};

// What a worker found wrong: the step and the errno, one line each, written to `fd`.
class Failures {
 public:
  explicit Failures(int fd) : fd_(fd) {}
  bool check(bool ok, const std::string& step) {
    if (ok) return true;
    const std::string line = step + ": " + std::strerror(errno) + "\n";
    (void)!::write(fd_, line.data(), line.size());
    failed_ = true;
    return false;
  }
  bool failed() const { return failed_; }

 private:
  int fd_;
  bool failed_ = false;
};

struct flock range(short type, off_t start) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = 10;
  return lock;
}

// Runs `body` in a child made by clone(2) with `flags`; true when it exited with 0.
bool inClone(int flags, const std::function<int()>& body) { return runInClone(flags, body) == 0; }

// One round of lock traffic on `file`, open through `fd`: record and open-file locks set and
// probed by the holder, by a child sharing its descriptor table and by another process that
// opens the file by name.
void lockRound(Failures& failures, const std::string& file, int fd, const std::string& step) {
  struct flock lock = range(F_WRLCK, 0);
  failures.check(::fcntl(fd, F_SETLK, &lock) == 0, step + " F_SETLK");
  lock = range(F_WRLCK, 100);
  failures.check(::fcntl(fd, F_OFD_SETLK, &lock) == 0, step + " F_OFD_SETLK");
  lock = range(F_WRLCK, 0);
  failures.check(::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type == F_UNLCK,
                 step + " F_GETLK of the own lock");
  failures.check(inClone(CLONE_FILES,
                         [&] {
                           struct flock probe = range(F_WRLCK, 0);
                           return ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_UNLCK
                                      ? 0
                                      : 1;
                         }),
                 step + " F_GETLK from a child sharing the descriptors");
  failures.check(inClone(0,
                         [&] {
                           const int other = ::open(file.c_str(), O_RDWR);
                           if (other < 0) return 2;
                           struct flock probe = range(F_WRLCK, 0);
                           int result = ::fcntl(other, F_GETLK, &probe) == 0 &&
                                                probe.l_type == F_WRLCK
                                            ? 0
                                            : 1;
                           probe = range(F_WRLCK, 100);
                           if (::fcntl(other, F_OFD_GETLK, &probe) != 0 ||
                               probe.l_type != F_WRLCK) {
                             result = 1;
                           }
                           ::close(other);
                           return result;
                         }),
                 step + " open and probe by another process");
  lock = range(F_UNLCK, 0);
  failures.check(::fcntl(fd, F_SETLK, &lock) == 0, step + " F_SETLK unlock");
  lock = range(F_UNLCK, 100);
  failures.check(::fcntl(fd, F_OFD_SETLK, &lock) == 0, step + " F_OFD_SETLK unlock");
}

// One worker's rounds on its own names `file` and `file`.new.
void work(Failures& failures, const std::string& file) {
  const std::string other = file + ".new";
  for (int round = 0; round < kRounds && !failures.failed(); ++round) {
    const std::string at = "round " + std::to_string(round) + ": ";
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (!failures.check(fd >= 0, at + "create")) return;
    lockRound(failures, file, fd, at + "created");
    failures.check(::close(fd) == 0, at + "close");

    fd = ::open(file.c_str(), O_RDWR);
    if (!failures.check(fd >= 0, at + "open again by name")) return;
    lockRound(failures, file, fd, at + "opened again");

    // The name goes while `fd` holds the file open; a new file takes the name.
    failures.check(::unlink(file.c_str()) == 0, at + "unlink while open");
    const int created = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    failures.check(created >= 0, at + "create the removed name again");
    const int reopened = ::open(file.c_str(), O_RDWR);
    failures.check(reopened >= 0, at + "open the new file by name");
    failures.check(::close(fd) == 0, at + "close the removed file");
    fd = ::open(file.c_str(), O_RDWR);
    failures.check(fd >= 0, at + "open by name after the removed file's close");
    if (reopened >= 0) ::close(reopened);
    if (created >= 0) ::close(created);

    // A new file is renamed over the name while `fd` holds the file under it open.
    const int replacement = ::open(other.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    failures.check(replacement >= 0, at + "create the replacement");
    if (replacement >= 0) ::close(replacement);
    failures.check(::rename(other.c_str(), file.c_str()) == 0, at + "rename over the open file");
    const int renamed = ::open(file.c_str(), O_RDWR);
    failures.check(renamed >= 0, at + "open the renamed file by name");
    if (renamed >= 0) {
      lockRound(failures, file, renamed, at + "renamed");
      ::close(renamed);
    }
    if (fd >= 0) ::close(fd);
    fd = ::open(file.c_str(), O_RDWR);
    failures.check(fd >= 0, at + "open by name after the replaced file's close");
    if (fd >= 0) ::close(fd);
    failures.check(::unlink(file.c_str()) == 0, at + "unlink");
  }
}

// Until `stop` is set: lists `folder` and looks up every name listed, as a directory walk of a
// neighbour does (the listing fills the client's caches with what it saw).
void walk(const std::string& folder, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) continue;
    while (const dirent* entry = ::readdir(directory)) {
      struct stat st;
      ::lstat((folder + "/" + entry->d_name).c_str(), &st);
    }
    ::closedir(directory);
  }
}

// Until `stop` is set: makes two scratch files and renames them over each other.
void shuffle(const std::string& prefix, const std::atomic<bool>& stop) {
  const std::string a = prefix + "a";
  const std::string b = prefix + "b";
  while (!stop.load()) {
    const int fd = ::open(a.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd >= 0) ::close(fd);
    ::rename(a.c_str(), b.c_str());
    const int held = ::open(b.c_str(), O_RDWR);
    const int other = ::open(a.c_str(), O_RDWR | O_CREAT, 0644);
    if (other >= 0) ::close(other);
    ::rename(a.c_str(), b.c_str());
    if (held >= 0) ::close(held);
    ::unlink(b.c_str());
  }
}

// Runs the workers at once on files "<prefix>0", "<prefix>1", ..., with a neighbour walking the
// folder and one shuffling its own scratch files meanwhile; returns what the workers found.
std::string runWorkers(const std::string& folder, const std::string& prefix) {
  auto* stop = static_cast<std::atomic<bool>*>(::mmap(nullptr, sizeof(std::atomic<bool>),
                                                      PROT_READ | PROT_WRITE,
                                                      MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (stop == MAP_FAILED) return "mmap failed";
  new (stop) std::atomic<bool>(false);
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "pipe failed";
  std::vector<pid_t> neighbours;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipeFds[0]);
      ::close(pipeFds[1]);
      if (i == 0) {
        walk(folder, *stop);
      } else {
        shuffle(prefix + "scratch.", *stop);
      }
      ::_exit(0);
    }
    if (pid > 0) neighbours.push_back(pid);
  }
  std::vector<pid_t> workers;
  for (int i = 0; i < kWorkers; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipeFds[0]);
      Failures failures(pipeFds[1]);
      work(failures, prefix + std::to_string(i));
      ::_exit(failures.failed() ? 1 : 0);
    }
    if (pid > 0) workers.push_back(pid);
  }
  ::close(pipeFds[1]);
  // The pipe ends once every worker has exited; a worker still busy at the deadline hangs.
  std::string report;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{pipeFds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) == 0) {
      report += "the workers did not finish in time\n";
      for (pid_t pid : workers) ::kill(pid, SIGKILL);
      break;
    }
    char buffer[4096];
    const ssize_t count = ::read(pipeFds[0], buffer, sizeof buffer);
    if (count <= 0) break;
    report.append(buffer, count);
  }
  ::close(pipeFds[0]);
  stop->store(true);
  for (pid_t pid : workers) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) report += "worker " + std::to_string(pid) + " did not exit\n";
  }
  for (pid_t pid : neighbours) ::waitpid(pid, nullptr, 0);
  ::munmap(stop, sizeof(std::atomic<bool>));
  if (static_cast<int>(workers.size()) != kWorkers) report += "fork failed\n";
  return report;
}

class MountConcurrentNamesTest : public MountTest {
 protected:
  MountOptions mountOptions() override { return posixMountOptions(true); }
};

TEST_F(MountConcurrentNamesTest, EveryNameThatExistsOpens) {
  // In the root and in a directory below it: the client's caches treat the root's children
  // apart, as the root's own entry does not guard their answers.
  ASSERT_EQ(::mkdir(path("/d").c_str(), 0755), 0) << std::strerror(errno);
  for (const char* folder : {"/", "/d/"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(runWorkers(path(folder), path(folder) + "file"), "");
  }
}

}  // namespace
}  // namespace lyr::test
