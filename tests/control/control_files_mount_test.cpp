// Control files at the root of a real mount of the test cluster.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/mount_harness.h"

namespace lyr::test {
namespace {

class ControlFilesMountTest : public MountTest {};

// A buffer aligned for O_DIRECT, freed on scope exit.
struct AlignedBuffer {
  explicit AlignedBuffer(size_t size) : size(size) {
    data = static_cast<char*>(std::aligned_alloc(4096, size));
  }
  ~AlignedBuffer() { std::free(data); }
  char* data;
  size_t size;
};

TEST_F(ControlFilesMountTest, ZeroDeviceReadsZerosAndTakesWritesUpToItsFarEnd) {
  const std::string devzero = path("/.-devzero");
  struct stat st;
  ASSERT_EQ(::stat(devzero.c_str(), &st), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_size, int64_t{1} << 47);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mtime, 0);

  const int fd = ::open(devzero.c_str(), O_RDWR | O_DIRECT);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  AlignedBuffer buffer(1 << 20);
  for (off_t offset : {off_t{0}, off_t{1} << 30, (off_t{1} << 47) - (1 << 20)}) {
    SCOPED_TRACE(offset);
    std::memset(buffer.data, 'x', buffer.size);
    EXPECT_EQ(::pread(fd, buffer.data, buffer.size, offset), static_cast<ssize_t>(buffer.size))
        << std::strerror(errno);
    EXPECT_EQ(std::string(buffer.data, buffer.size), std::string(buffer.size, '\0'));
    EXPECT_EQ(::pwrite(fd, buffer.data, buffer.size, offset), static_cast<ssize_t>(buffer.size))
        << std::strerror(errno);
  }
  ::close(fd);
}

}  // namespace
}  // namespace lyr::test
