// Truncation and locks through a real mount of the test cluster.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/mount_harness.h"

namespace lyr::test {
namespace {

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

TEST_F(MountLocksTest, WholeFileLocksConflictBetweenDescriptors) {
  const std::string file = path("/locked");
  const int first = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
  const int second = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_EQ(::flock(first, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  EXPECT_EQ(::flock(second, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ASSERT_EQ(::flock(first, LOCK_UN), 0);
  EXPECT_EQ(::flock(second, LOCK_SH | LOCK_NB), 0) << std::strerror(errno);
  ::close(first);
  ::close(second);
}

TEST_F(MountLocksTest, RangeLocksConflictBetweenProcesses) {
  const std::string file = path("/ranges");
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 100;
  lock.l_len = 0;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0) << std::strerror(errno);

  // Another process (another lock owner) meets the lock.
  const pid_t child = ::fork();
  if (child == 0) {
    const int other = ::open(file.c_str(), O_RDWR);
    struct flock want {};
    want.l_type = F_WRLCK;
    want.l_whence = SEEK_SET;
    want.l_start = 150;
    want.l_len = 10;
    int code = 0;
    if (::fcntl(other, F_SETLK, &want) != -1 || errno != EACCES) code |= 1;
    if (::fcntl(other, F_GETLK, &want) != 0 || want.l_type != F_WRLCK || want.l_start != 100 ||
        want.l_len != 0) {
      code |= 2;
    }
    want.l_start = 0;
    want.l_len = 100;
    want.l_type = F_WRLCK;
    if (::fcntl(other, F_SETLK, &want) != 0) code |= 4;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no EACCES, 2: F_GETLK, 4: free range refused";
  ::close(fd);
}

}  // namespace
}  // namespace lyr::test
