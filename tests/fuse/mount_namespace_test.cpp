// Namespace operations through a real mount of the test cluster.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/support/mount_harness.h"

namespace lyr::test {
namespace {

std::set<std::string> listing(const std::string& path) {
  std::set<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) names.insert(entry->d_name);
  ::closedir(dir);
  return names;
}

class MountNamespaceTest : public MountTest {};

TEST_F(MountNamespaceTest, DirectoriesAppearInListingsAndStat) {
  ASSERT_EQ(::mkdir(path("/projects").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir(path("/projects/new").c_str(), 0750), 0) << std::strerror(errno);

  struct stat st;
  ASSERT_EQ(::stat(path("/projects").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_NE(st.st_ino, 0u);
  EXPECT_EQ(st.st_size, 0);  // no directory size summary by default
  EXPECT_GE(st.st_nlink, 2u);

  EXPECT_EQ(listing(mountpoint()), (std::set<std::string>{".", "..", "projects"}));
  EXPECT_EQ(listing(path("/projects")), (std::set<std::string>{".", "..", "new"}));

  EXPECT_EQ(::mkdir(path("/projects").c_str(), 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(::rmdir(path("/projects").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  ASSERT_EQ(::rmdir(path("/projects/new").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::rmdir(path("/projects").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(::stat(path("/projects").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace lyr::test
