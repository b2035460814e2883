// Locks and truncation through real mounts of the test cluster: between processes on one mount
// and between two clients of one volume.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/mount_harness.h"

namespace lyr::test {
namespace {

using std::chrono::milliseconds;

// A function run in a forked process that tells the test how far it got by writing one letter
// per step to a pipe; its exit code is the function's result. Killed and reaped (at most 5 s)
// when the test is done with it.
class Forked {
 public:
  explicit Forked(std::function<int(Forked&)> body) {
    if (::pipe(pipe_) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(pipe_[0]);
      ::_exit(body(*this));
    }
    ::close(pipe_[1]);
  }
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;
  ~Forked() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      exitStatus(milliseconds(5000));
    }
    ::close(pipe_[0]);
  }

  // In the child: reports a step.
  void tell(char letter) { (void)!::write(pipe_[1], &letter, 1); }
  // In the test: the next letter the child wrote within `timeout`; none when it wrote nothing.
  std::optional<char> heard(milliseconds timeout) {
    pollfd readable{pipe_[0], POLLIN, 0};
    char letter = 0;
    if (::poll(&readable, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    if (::read(pipe_[0], &letter, 1) != 1) return std::nullopt;
    return letter;
  }
  void kill() { ::kill(pid_, SIGKILL); }
  void signal(int number) { ::kill(pid_, number); }
  // The wait status once the child ended within `timeout`.
  std::optional<int> exitStatus(milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
      } else if (std::chrono::steady_clock::now() >= deadline) {
        break;
      } else {
        std::this_thread::sleep_for(milliseconds(10));
      }
    }
    return status_;
  }
  // Exit code 0 within 10 s.
  bool succeeded() {
    const std::optional<int> status = exitStatus(milliseconds(10'000));
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }

 private:
  int pipe_[2] = {-1, -1};
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Waits up to ten seconds for `condition`.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// How long a request that must wait is watched before the test decides that it waits.
constexpr milliseconds kStillWaiting{300};
constexpr milliseconds kWakeUp{10'000};
// A waiter that is interrupted or killed is answered within 1 s (a lock wait looks for the
// interrupt every 100 ms); the bound leaves as much again for a loaded machine.
constexpr milliseconds kInterruptAnswer{2'000};

struct flock rangeLock(short type, off_t start, off_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return lock;
}

int setRangeLock(int fd, int cmd, short type, off_t start, off_t length) {
  struct flock lock = rangeLock(type, start, length);
  return ::fcntl(fd, cmd, &lock);
}

// The body of a child that opens `file`, says 'w', waits for `lock` and says 'g' once it holds
// it; its exit code is 0 then.
int waitForLock(Forked& self, const std::string& file, const std::function<int(int)>& lock) {
  const int fd = ::open(file.c_str(), O_RDWR);
  if (fd < 0) return 10;
  self.tell('w');
  if (lock(fd) != 0) return 11;
  self.tell('g');
  return 0;
}

// Whether a waiter was let through once the holder let go (and not before).
void expectWaitsThenGranted(Forked& waiter, const std::function<void()> letGo) {
  ASSERT_EQ(waiter.heard(kWakeUp), 'w');
  EXPECT_EQ(waiter.heard(kStillWaiting), std::nullopt) << "granted while the lock was held";
  letGo();
  EXPECT_EQ(waiter.heard(kWakeUp), 'g') << "not granted after the holder let go";
  EXPECT_TRUE(waiter.succeeded());
}

class MountLocksTest : public MountTest {};

TEST_F(MountLocksTest, TruncateByPathAndByDescriptor) {
  const std::string file = path("/t");
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "abcdefgh", 8), 8);
  ASSERT_EQ(::fsync(fd), 0);
  ASSERT_EQ(::ftruncate(fd, 3), 0) << std::strerror(errno);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 3);
  ::close(fd);
  ASSERT_EQ(::truncate(file.c_str(), 5), 0) << std::strerror(errno);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  char back[8] = {};
  const int reader = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(::read(reader, back, sizeof back), 5);
  EXPECT_EQ(std::memcmp(back, "abc\0\0", 5), 0);
  ::close(reader);
  // A control file is left alone.
  EXPECT_EQ(::truncate(path("/.-master-connections").c_str(), 0), 0);
}

// One kind of lock as a process takes it: whole-file (flock) or a byte range (fcntl).
struct LockKind {
  const char* name;
  int busyErrno;  // what a non-blocking request meeting another holder fails with
  std::function<int(int fd, bool wait)> lock;
  std::function<int(int fd)> unlock;
};

const LockKind kLockKinds[] = {
    {"flock", EWOULDBLOCK,
     [](int fd, bool wait) { return ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)); },
     [](int fd) { return ::flock(fd, LOCK_UN); }},
    {"range", EACCES,
     [](int fd, bool wait) { return setRangeLock(fd, wait ? F_SETLKW : F_SETLK, F_WRLCK, 10, 90); },
     [](int fd) { return setRangeLock(fd, F_SETLK, F_UNLCK, 0, 0); }},
};

// Two lock holders: processes on one mount, or on the mounts of two clients.
struct LockCase {
  const LockKind* kind;
  bool twoClients;
};

void PrintTo(const LockCase& c, std::ostream* out) {
  *out << c.kind->name << (c.twoClients ? " between two clients" : " on one mount");
}

class MountLockWaitTest : public MountTest, public ::testing::WithParamInterface<LockCase> {
 protected:
  MountOptions mountOptions() override {
    MountOptions options;
    options.secondClient = ClientOptions{};
    return options;
  }
  const LockKind& kind() const { return *GetParam().kind; }
  // The file as the waiting process sees it.
  std::string waiterPath(const std::string& relative) {
    return (GetParam().twoClients ? harness().secondMountpoint() : mountpoint()) + relative;
  }
};

TEST_P(MountLockWaitTest, AnotherHolderIsRefusedOrWaitedFor) {
  const int holder = ::open(path("/f").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(holder, 0) << std::strerror(errno);
  ASSERT_EQ(kind().lock(holder, false), 0) << std::strerror(errno);

  // Another process with its own open file: record locks belong to processes, and this process
  // would give its own locks up by closing any descriptor of the file.
  Forked trier([&](Forked&) {
    const int fd = ::open(waiterPath("/f").c_str(), O_RDWR);
    if (fd < 0) return 1;
    return kind().lock(fd, false) == -1 ? errno : 0;
  });
  const std::optional<int> status = trier.exitStatus(kWakeUp);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), kind().busyErrno);

  Forked waiter([&](Forked& self) {
    return waitForLock(self, waiterPath("/f"), [&](int fd) { return kind().lock(fd, true); });
  });
  expectWaitsThenGranted(waiter, [&] { ASSERT_EQ(kind().unlock(holder), 0); });
  // The waiter ended, so what it held is free again once its files are released (the kernel
  // releases them after the process is gone).
  EXPECT_TRUE(eventually([&] { return kind().lock(holder, false) == 0; })) << std::strerror(errno);
  ::close(holder);
}

TEST_P(MountLockWaitTest, AWaiterKilledWhileBlockedHoldsNothingAfterwards) {
  const int holder = ::open(path("/f").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(holder, 0) << std::strerror(errno);
  ASSERT_EQ(kind().lock(holder, false), 0) << std::strerror(errno);
  Forked waiter([&](Forked& self) {
    return waitForLock(self, waiterPath("/f"), [&](int fd) {
      const int result = kind().lock(fd, true);
      ::pause();  // holds what it got until it is killed
      return result;
    });
  });
  ASSERT_EQ(waiter.heard(kWakeUp), 'w');
  EXPECT_EQ(waiter.heard(kStillWaiting), std::nullopt);
  waiter.kill();
  // The kernel lets the killed process go once its lock request is answered; whatever it was
  // given then goes with its files.
  ASSERT_EQ(kind().unlock(holder), 0);
  ASSERT_TRUE(waiter.exitStatus(kWakeUp)) << "the killed waiter did not end";
  EXPECT_TRUE(eventually([&] { return kind().lock(holder, false) == 0; }))
      << "the killed waiter's lock stayed: " << std::strerror(errno);
  ::close(holder);
}

void wakeOnly(int) {}

// Whether the client of `mount` lists no lock request still waiting.
bool noWaitingRequest(const std::string& mount) {
  const int fd = ::open((mount + "/.-locks").c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::string text;
  char buffer[4096];
  for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, count);
  ::close(fd);
  return text.find("pending") == std::string::npos;
}

TEST_P(MountLockWaitTest, AKilledWaiterLeavesWhileTheLockIsStillHeld) {
  const int holder = ::open(path("/f").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(holder, 0) << std::strerror(errno);
  ASSERT_EQ(kind().lock(holder, false), 0) << std::strerror(errno);
  Forked waiter([&](Forked& self) {
    return waitForLock(self, waiterPath("/f"), [&](int fd) { return kind().lock(fd, true); });
  });
  ASSERT_EQ(waiter.heard(kWakeUp), 'w');
  EXPECT_EQ(waiter.heard(kStillWaiting), std::nullopt);
  waiter.kill();
  // The client ends the killed process's wait at once: its FUSE thread and its lock request do
  // not stay until the lock comes free or the lock wait times out.
  EXPECT_TRUE(waiter.exitStatus(kInterruptAnswer))
      << "the killed waiter stayed while the lock was held";
  EXPECT_TRUE(eventually([&] { return noWaitingRequest(waiterPath("")); }))
      << "the killed waiter's request still waits in the client";
  ASSERT_EQ(kind().unlock(holder), 0);
  Forked next([&](Forked&) {
    const int fd = ::open(waiterPath("/f").c_str(), O_RDWR);
    return fd >= 0 && kind().lock(fd, false) == 0 ? 0 : 1;
  });
  EXPECT_TRUE(next.succeeded()) << "the killed waiter's request kept the lock from another";
  ::close(holder);
}

TEST_P(MountLockWaitTest, AnInterruptedWaiterGetsEintrWhileTheLockIsStillHeld) {
  const int holder = ::open(path("/f").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(holder, 0) << std::strerror(errno);
  ASSERT_EQ(kind().lock(holder, false), 0) << std::strerror(errno);
  Forked waiter([&](Forked& self) {
    struct sigaction action {};
    action.sa_handler = wakeOnly;  // no SA_RESTART: the signal ends the wait
    if (::sigaction(SIGUSR2, &action, nullptr) != 0) return 20;
    const int fd = ::open(waiterPath("/f").c_str(), O_RDWR);
    if (fd < 0) return 10;
    self.tell('w');
    const int result = kind().lock(fd, true);
    self.tell(result == -1 && errno == EINTR ? 'i' : 'g');
    return 0;
  });
  ASSERT_EQ(waiter.heard(kWakeUp), 'w');
  EXPECT_EQ(waiter.heard(kStillWaiting), std::nullopt);
  waiter.signal(SIGUSR2);
  EXPECT_EQ(waiter.heard(kInterruptAnswer), 'i') << "the interrupted wait went on";
  // The client's side of the wait ends too: its request is withdrawn while the lock is held.
  EXPECT_TRUE(eventually([&] { return noWaitingRequest(waiterPath("")); }))
      << "the interrupted request still waits in the client";
  ASSERT_EQ(kind().unlock(holder), 0);
  EXPECT_TRUE(waiter.succeeded());
  ::close(holder);
}

std::string lockCaseName(const ::testing::TestParamInfo<LockCase>& info) {
  return std::string(info.param.kind->name) + (info.param.twoClients ? "TwoClients" : "OneMount");
}

INSTANTIATE_TEST_SUITE_P(Kinds, MountLockWaitTest,
                         ::testing::Values(LockCase{&kLockKinds[0], false},
                                           LockCase{&kLockKinds[0], true},
                                           LockCase{&kLockKinds[1], false},
                                           LockCase{&kLockKinds[1], true}),
                         lockCaseName);

// What F_GETLK answers about a range lock held elsewhere: by another process on this mount or
// by another client.
class MountLockTestTest : public MountTest {
 protected:
  MountOptions mountOptions() override {
    MountOptions options;
    options.secondClient = ClientOptions{};
    return options;
  }
};

TEST_F(MountLockTestTest, TheAnswerNamesTheConflictingLock) {
  const int holder = ::open(path("/f").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(holder, 0) << std::strerror(errno);
  ASSERT_EQ(setRangeLock(holder, F_SETLK, F_WRLCK, 100, 0), 0) << std::strerror(errno);
  ASSERT_EQ(setRangeLock(holder, F_SETLK, F_RDLCK, 10, 20), 0) << std::strerror(errno);
  const struct {
    const char* what;
    short type;
    off_t start, length;
    short answerType;  // F_UNLCK: free
    off_t answerStart, answerLength;
  } cases[] = {
      {"write over the exclusive tail", F_WRLCK, 150, 10, F_WRLCK, 100, 0},
      {"read over the exclusive tail", F_RDLCK, 99, 2, F_WRLCK, 100, 0},
      {"write over the shared range", F_WRLCK, 0, 15, F_RDLCK, 10, 20},
      {"read over the shared range", F_RDLCK, 0, 15, F_UNLCK, 0, 15},
      {"touching but not overlapping", F_WRLCK, 30, 70, F_UNLCK, 30, 70},
  };
  for (const std::string& mount : {mountpoint(), harness().secondMountpoint()}) {
    // The holder's own mount knows its process; another client sees only that a client holds
    // the lock.
    const pid_t holderPid = mount == mountpoint() ? ::getpid() : 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(mount + ": " + c.what);
      // Another process: the test process owns the held locks on the first mount.
      Forked asker([&](Forked&) {
        const int fd = ::open((mount + "/f").c_str(), O_RDWR);
        struct flock lock = rangeLock(c.type, c.start, c.length);
        if (fd < 0 || ::fcntl(fd, F_GETLK, &lock) != 0) return 1;
        if (lock.l_type != c.answerType) return 2;
        if (lock.l_start != c.answerStart || lock.l_len != c.answerLength) return 3;
        if (c.answerType != F_UNLCK && lock.l_pid != holderPid) return 4;
        return 0;
      });
      const std::optional<int> status = asker.exitStatus(kWakeUp);
      ASSERT_TRUE(status && WIFEXITED(*status));
      EXPECT_EQ(WEXITSTATUS(*status), 0) << "1: F_GETLK failed, 2: type, 3: range, 4: pid";
    }
  }
  ::close(holder);
}


// A descriptor that holds a whole-file lock and a byte range (an open-file-description lock,
// which outlives the close's unlock of the process's ranges) is released while the master
// refuses the whole-file unlock: the ranges go all the same and the client lives on.
class MountLockReleaseTest : public MountTest {
 protected:
  MountOptions mountOptions() override {
    MountOptions options;
    options.cluster.admin = true;
    return options;
  }
};

TEST_F(MountLockReleaseTest, RefusedWholeFileUnlockLeavesNoRangeBehind) {
  const int fd = ::open(path("/both").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0) << std::strerror(errno);
  ASSERT_EQ(setRangeLock(fd, F_OFD_SETLK, F_WRLCK, 0, 100), 0) << std::strerror(errno);
  const std::string unlockFile = "4572";
  ASSERT_EQ(harness().admin("fault master " + unlockFile + " status 22 uses 1").substr(0, 2), "ok");
  ASSERT_EQ(::close(fd), 0) << std::strerror(errno);

  Forked other([&](Forked&) {
    const int again = ::open(path("/both").c_str(), O_RDWR);
    if (again < 0) return 1;
    return setRangeLock(again, F_SETLK, F_WRLCK, 0, 100) == 0 ? 0 : 2;
  });
  EXPECT_TRUE(other.succeeded()) << "the released descriptor's range stayed locked";
  struct stat st;
  EXPECT_EQ(::stat(path("/both").c_str(), &st), 0) << std::strerror(errno);
}

// Mandatory range locks: the first client places every range lock as mandatory; the second,
// which has the file open, has its reads and writes in a locked range refused, in each mode in
// which the master asks clients to confirm a change.
class MountMandatoryLocksTest : public MountTest, public ::testing::WithParamInterface<int> {
 protected:
  MountOptions mountOptions() override {
    MountOptions options;
    options.cluster.admin = true;
    options.client.arguments = {"--place-mandatory-range-locks=yes"};
    options.secondClient = ClientOptions{};
    return options;
  }
};

TEST_P(MountMandatoryLocksTest, AnotherClientMeetsTheLockedRange) {
  ASSERT_EQ(harness().admin("lock-confirmation " + std::to_string(GetParam())), "ok");
  const std::string data(8192, 'd');
  {
    const int fd = ::open(path("/m").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
  const int holder = ::open(path("/m").c_str(), O_RDWR);
  ASSERT_GE(holder, 0) << std::strerror(errno);
  ASSERT_EQ(setRangeLock(holder, F_SETLK, F_WRLCK, 0, 4096), 0) << std::strerror(errno);

  const int other = ::open((harness().secondMountpoint() + "/m").c_str(), O_RDWR);
  ASSERT_GE(other, 0) << std::strerror(errno);
  char buffer[100];
  auto readsAt = [&](off_t offset) { return ::pread(other, buffer, sizeof buffer, offset); };
  auto writesAt = [&](off_t offset) { return ::pwrite(other, "w", 1, offset); };
  // The announcement reaches the second client on its own time, after its open. Until then a
  // write may go through; a read would also leave the page in the kernel's cache, which answers
  // later reads without asking the client.
  EXPECT_TRUE(eventually([&] { return writesAt(10) == -1 && errno == EACCES; }))
      << "a write in the exclusively locked range was not refused";
  EXPECT_EQ(readsAt(0), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(readsAt(6000), static_cast<ssize_t>(sizeof buffer)) << std::strerror(errno);

  // Shared: reads go through, writes are still refused.
  ASSERT_EQ(setRangeLock(holder, F_SETLK, F_RDLCK, 0, 4096), 0) << std::strerror(errno);
  EXPECT_TRUE(eventually([&] { return readsAt(0) == static_cast<ssize_t>(sizeof buffer); }))
      << std::strerror(errno);
  EXPECT_EQ(writesAt(10), -1);
  EXPECT_EQ(errno, EACCES);

  ASSERT_EQ(setRangeLock(holder, F_SETLK, F_UNLCK, 0, 0), 0);
  EXPECT_TRUE(eventually([&] { return writesAt(10) == 1; })) << std::strerror(errno);
  ::close(other);
  ::close(holder);
}

INSTANTIATE_TEST_SUITE_P(ConfirmationModes, MountMandatoryLocksTest, ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace lyr::test
