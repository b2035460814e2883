// A mount other local users may enter (allow_other) while the master checks every caller's
// rights (no default_permissions): what one user looked up must not let another walk or stat
// past a directory it cannot search, neither from the kernel's caches nor from the client's.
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

TEST_F(SharedMountTest, WhatRootLookedUpInAPrivateDirectoryStaysClosedToOthers) {
  // The mount point lies in the harness's private folder: let others reach it.
  ASSERT_EQ(::chmod(harness().folder().c_str(), 0711), 0);
  const std::string file = path("/private/file");
  const std::string link = path("/private/link");
  const std::string open = path("/open");
  ASSERT_EQ(::mkdir(path("/private").c_str(), 0700), 0) << std::strerror(errno);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);
  ASSERT_EQ(::symlink("file", link.c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0) << std::strerror(errno);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    struct stat st;
    char target[16];
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << std::strerror(errno);
    ASSERT_EQ(::readlink(link.c_str(), target, sizeof target), 4) << std::strerror(errno);
    EXPECT_EQ(asStranger([&] {
                struct stat seen;
                return ::stat(file.c_str(), &seen) == 0 ? 0 : errno;
              }),
              EACCES);
    EXPECT_EQ(asStranger([&] {
                char seen[16];
                return ::readlink(link.c_str(), seen, sizeof seen) >= 0 ? 0 : errno;
              }),
              EACCES);
    // What others may search stays open to them.
    EXPECT_EQ(asStranger([&] {
                struct stat seen;
                return ::stat(open.c_str(), &seen) == 0 ? 0 : errno;
              }),
              0);
  }
}

}  // namespace
}  // namespace lyr::test
