// Creating a name that another client made after this one had looked it up (and cached its
// absence): without O_EXCL the open goes to the existing file, as an open without O_CREAT would,
// and is refused as that open would be when the caller may not write the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/mount_harness.h"
#include "tests/support/stranger.h"

namespace lyr::test {
namespace {

std::string readAll(const std::string& path) {
  std::string data;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "open failed: " + std::string(std::strerror(errno));
  char buffer[4096];
  for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) data.append(buffer, count);
  ::close(fd);
  return data;
}

bool writeFile(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  const bool synced = ::fsync(fd) == 0;  // the master knows the length before the other looks
  return ::close(fd) == 0 && written && synced;
}

class MountCreateTest : public MountTest {
 protected:
  MountOptions mountOptions() override {
    MountOptions options;
    options.secondClient = ClientOptions{};
    return options;
  }
  std::string second(const std::string& relative) {
    return harness().secondMountpoint() + relative;
  }
};

TEST_F(MountCreateTest, CreateMeetsWhatAnotherClientJustMade) {
  ASSERT_EQ(::mkdir(second("/pub").c_str(), 0755), 0) << std::strerror(errno);
  const struct {
    const char* name;
    int flags;
    bool directory;  // the other client makes a folder under the name
    int error;       // 0: opened
    const char* content;  // after "x" was written through the new descriptor
  } cases[] = {
      {"append", O_WRONLY | O_CREAT | O_APPEND, false, 0, "abcx"},
      {"truncate", O_WRONLY | O_CREAT | O_TRUNC, false, 0, "x"},
      {"plain", O_RDWR | O_CREAT, false, 0, "xbc"},
      {"exclusive", O_WRONLY | O_CREAT | O_EXCL, false, EEXIST, "abc"},
      {"folder", O_WRONLY | O_CREAT, true, EISDIR, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("/pub/") + c.name;
    struct stat st;
    // This client looks first and learns that the name is free.
    ASSERT_EQ(::stat(path(name).c_str(), &st), -1);
    ASSERT_EQ(errno, ENOENT);
    if (c.directory) {
      ASSERT_EQ(::mkdir(second(name).c_str(), 0755), 0) << std::strerror(errno);
    } else {
      ASSERT_TRUE(writeFile(second(name), "abc")) << std::strerror(errno);
    }

    int error = 0;
    const int fd = ::open(path(name).c_str(), c.flags, 0644);
    if (fd < 0) {
      error = errno;
    } else {
      EXPECT_EQ(::write(fd, "x", 1), 1) << std::strerror(errno);
      EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
    }
    EXPECT_EQ(error, c.error) << std::strerror(error);
    if (c.content != nullptr) {
      EXPECT_EQ(readAll(path(name)), c.content);
      EXPECT_EQ(readAll(second(name)), c.content);
    }
  }
}

// Both mounts open to other local users, whose rights the master checks.
class MountCreateSharedTest : public MountCreateTest {
 protected:
  MountOptions mountOptions() override {
    MountOptions options;
    options.client.arguments = {"-o", "allow_other"};
    options.secondClient = ClientOptions{{"-o", "allow_other"}};
    return options;
  }
};

TEST_F(MountCreateSharedTest, AnotherUsersCreateMeetsAFileItMayNotWrite) {
  // The mount points lie in the harness's private folder: let others reach them.
  ASSERT_EQ(::chmod(harness().folder().c_str(), 0711), 0);
  ASSERT_EQ(::mkdir(second("/pub").c_str(), 0777), 0) << std::strerror(errno);
  const std::string name = "/pub/roots";
  // The stranger looks first through this mount and learns that the name is free.
  EXPECT_EQ(asStranger([&] {
              struct stat seen;
              return ::stat(path(name).c_str(), &seen) == 0 ? 0 : errno;
            }),
            ENOENT);
  ASSERT_TRUE(writeFile(second(name), "abc")) << std::strerror(errno);  // root's, 0644

  EXPECT_EQ(asStranger([&] {
              const int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT, 0666);
              if (fd < 0) return errno;
              ::close(fd);
              return 0;
            }),
            EACCES);
  EXPECT_EQ(readAll(path(name)), "abc");
  struct stat st;
  ASSERT_EQ(::stat(second(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace lyr::test
