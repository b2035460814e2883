// Lock probes (F_GETLK, F_OFD_GETLK) through a real mount: a probe never names a lock of its own
// owner (for record locks the process, with its threads and the children that share its
// descriptor table; for open-file-description locks the open file, wherever its descriptors
// went), names another owner's lock, and names no lock that its holder's close released.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/cloned_child.h"
#include "tests/support/eventually.h"
#include "tests/support/mount_harness.h"

namespace lyr::test {
namespace {

// What a probe saw, as a small number that survives an exit code.
enum Seen : int {
  kFree = 1,           // F_UNLCK
  kWriteLockOfHolder,  // F_WRLCK over the held range, named as the holder's
  kWrongAnswer,        // a lock, but not the held one
  kProbeFailed,        // the call or the set-up failed
};

std::string describe(int seen) {
  switch (seen) {
    case kFree:
      return "free";
    case kWriteLockOfHolder:
      return "the holder's write lock";
    case kWrongAnswer:
      return "a lock that is not the holder's";
    case kProbeFailed:
      return "the probe failed";
    default:
      return "no answer";
  }
}

constexpr off_t kStart = 100;
constexpr off_t kLength = 50;

struct flock writeLock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kStart;
  lock.l_len = kLength;
  return lock;
}

// Probes the held range for a write lock through `fd`; `holderPid` is the pid a record lock's
// answer must name (an open-file-description lock's names -1).
int probe(int fd, bool ofd, pid_t holderPid) {
  struct flock lock = writeLock();
  if (::fcntl(fd, ofd ? F_OFD_GETLK : F_GETLK, &lock) != 0) return kProbeFailed;
  if (lock.l_type == F_UNLCK) return kFree;
  const bool held = lock.l_type == F_WRLCK && lock.l_start == kStart && lock.l_len == kLength &&
                    lock.l_pid == (ofd ? -1 : holderPid);
  return held ? kWriteLockOfHolder : kWrongAnswer;
}

// Runs `body` in a child made by clone(2) with `flags`; its result, or kProbeFailed.
int inChild(int flags, const std::function<int()>& body) {
  return runInClone(flags, body).value_or(kProbeFailed);
}

// Who probes, relative to the holder, which holds its lock through descriptor `fd`.
struct Prober {
  const char* name;
  int expectedForRecordLock;
  int expectedForOfdLock;
  // Probes file `path` held through `fd`, for a lock of the given kind held by `holder`.
  std::function<int(const std::string& path, int fd, bool ofd, pid_t holder)> run;
};

int probeThroughNewOpen(const std::string& path, bool ofd, pid_t holder) {
  const int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) return kProbeFailed;
  const int seen = probe(fd, ofd, holder);
  ::close(fd);
  return seen;
}

const Prober kProbers[] = {
    {"the holder's descriptor", kFree, kFree,
     [](const std::string&, int fd, bool ofd, pid_t holder) { return probe(fd, ofd, holder); }},
    {"a thread of the holder's process", kFree, kFree,
     [](const std::string&, int fd, bool ofd, pid_t holder) {
       int seen = kProbeFailed;
       std::thread([&] { seen = probe(fd, ofd, holder); }).join();
       return seen;
     }},
    {"a child sharing the descriptor table", kFree, kFree,
     [](const std::string&, int fd, bool ofd, pid_t holder) {
       return inChild(CLONE_FILES, [&] { return probe(fd, ofd, holder); });
     }},
    {"a forked child through the inherited descriptor", kWriteLockOfHolder, kFree,
     [](const std::string&, int fd, bool ofd, pid_t holder) {
       return inChild(0, [&] { return probe(fd, ofd, holder); });
     }},
    {"another process", kWriteLockOfHolder, kWriteLockOfHolder,
     [](const std::string& path, int, bool ofd, pid_t holder) {
       return inChild(0, [&] { return probeThroughNewOpen(path, ofd, holder); });
     }},
    // Last: closing its descriptor ends the process's record locks, as any close in it does.
    {"another open file of the holder's process", kFree, kWriteLockOfHolder,
     [](const std::string& path, int, bool ofd, pid_t holder) {
       return probeThroughNewOpen(path, ofd, holder);
     }},
};

class MountLockProbesTest : public MountTest {};

TEST_F(MountLockProbesTest, OnlyOtherOwnersLocksConflict) {
  for (const bool ofd : {false, true}) {
    const std::string file = path(ofd ? "/ofd" : "/record");
    // Every round has a new holder, as a test suite's cases have: what an earlier holder held
    // must not show in a later round.
    for (int round = 0; round < 2; ++round) {
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      struct flock lock = writeLock();
      ASSERT_EQ(::fcntl(fd, ofd ? F_OFD_SETLK : F_SETLK, &lock), 0) << std::strerror(errno);
      for (const Prober& prober : kProbers) {
        SCOPED_TRACE(std::string(ofd ? "open file description lock" : "record lock") + ", round " +
                     std::to_string(round) + ", probed by " + prober.name);
        const int expected = ofd ? prober.expectedForOfdLock : prober.expectedForRecordLock;
        const int seen = prober.run(file, fd, ofd, ::getpid());
        EXPECT_EQ(seen, expected) << "saw " << describe(seen) << ", expected "
                                  << describe(expected);
      }
      ASSERT_EQ(::close(fd), 0);
    }
  }
}

// An open file description's lock goes with its last descriptor; the file's next users must
// not meet it, neither another open file nor the owner of a new lock on the same range.
TEST_F(MountLockProbesTest, ALockReleasedByItsCloseIsGone) {
  const std::string file = path("/f");
  const int first = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(first, 0) << std::strerror(errno);
  const int second = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(second, 0) << std::strerror(errno);
  struct flock lock = writeLock();
  ASSERT_EQ(::fcntl(first, F_OFD_SETLK, &lock), 0) << std::strerror(errno);
  ASSERT_EQ(probe(second, true, -1), kWriteLockOfHolder);
  ASSERT_EQ(::close(first), 0);

  // The kernel sends the release that ends the lock after close returns, without waiting.
  EXPECT_TRUE(eventually([&] { return probe(second, true, -1) == kFree; }))
      << "after the holder's close: " << describe(probe(second, true, -1));
  lock = writeLock();
  ASSERT_EQ(::fcntl(second, F_OFD_SETLK, &lock), 0) << std::strerror(errno);
  EXPECT_EQ(describe(probe(second, true, -1)), describe(kFree)) << "the new holder's own lock";
  EXPECT_EQ(describe(probeThroughNewOpen(file, true, -1)), describe(kWriteLockOfHolder))
      << "the new holder's lock, probed by another open file";
  ::close(second);
}

}  // namespace
}  // namespace lyr::test
