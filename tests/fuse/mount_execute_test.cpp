// Running programs kept on the mount, as another user: execute permission is what running takes,
// so a program its user may execute but not read runs, as on a local file system, and one the
// user may not execute does not. Both where the kernel checks the mode bits and where the
// master does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/mount_harness.h"
#include "tests/support/stranger.h"

namespace lyr::test {
namespace {

class MountExecuteTest : public MountTest, public ::testing::WithParamInterface<bool> {
 protected:
  MountOptions mountOptions() override { return posixMountOptions(GetParam()); }
  void SetUp() override {
    MountTest::SetUp();
    // The mount point lies in the harness's private folder: let the stranger reach it.
    ASSERT_EQ(::chmod(harness().folder().c_str(), 0711), 0);
  }
};

// A copy of a program that exits with 0, on the mount.
void copyProgram(const std::string& to) {
  std::ifstream in("/bin/true", std::ios::binary);
  const std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(program.empty());
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, program.data(), program.size()), static_cast<ssize_t>(program.size()));
  ASSERT_EQ(::close(fd), 0);
}

TEST_P(MountExecuteTest, ExecutePermissionAloneRunsAProgram) {
  struct Case {
    const char* name;
    mode_t mode;
    bool strangerOwns;
    int errorOfTheRun;  // 0: the program ran and ended with 0
  };
  const Case cases[] = {
      {"others may only execute", 0111, false, 0},
      {"the owner may only execute", 0100, true, 0},
      {"others may read but only the owner execute", 0744, false, EACCES},
      {"nobody may execute", 0644, true, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = path("/" + std::string(c.name));
    copyProgram(program);
    if (c.strangerOwns) {
      ASSERT_EQ(::chown(program.c_str(), kStrangerUid, kStrangerGid), 0) << std::strerror(errno);
    }
    ASSERT_EQ(::chmod(program.c_str(), c.mode), 0) << std::strerror(errno);
    EXPECT_EQ(asStranger([&] {
                char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
                char* const envp[] = {nullptr};
                ::execve(program.c_str(), argv, envp);
                return errno;
              }),
              c.errorOfTheRun);
    // Reading stays refused where only execution is allowed.
    if (c.errorOfTheRun == 0) {
      EXPECT_EQ(asStranger([&] {
                  const int fd = ::open(program.c_str(), O_RDONLY);
                  if (fd < 0) return errno;
                  ::close(fd);
                  return 0;
                }),
                EACCES);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Checks, MountExecuteTest, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "KernelChecks" : "MasterChecks";
                         });

}  // namespace
}  // namespace lyr::test
