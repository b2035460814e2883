// Hard links through a real mount with the options a POSIX user picks: whoever may write a
// directory links any other user's file into it, as on a local file system. Which files a user
// may link besides its own is the kernel's rule (fs.protected_hardlinks), applied before the
// file system is asked; the stranger passes it here, so that the answers are the file system's.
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

class MountHardLinksTest : public MountTest {
 protected:
  MountOptions mountOptions() override {
    MountOptions options;
    options.client.arguments = {"--allow-changing-permissions=yes",
                                "--show-real-owners=yes",
                                "--minimal-file-permissions=0000",
                                "--minimal-directory-permissions=0000",
                                "-o",
                                "allow_other,default_permissions"};
    return options;
  }
  void SetUp() override {
    MountTest::SetUp();
    // The mount point lies in the harness's private folder: let the stranger reach it.
    ASSERT_EQ(::chmod(harness().folder().c_str(), 0711), 0);
  }

  void makeDirectory(const std::string& name, mode_t mode) {
    ASSERT_EQ(::mkdir(path(name).c_str(), mode), 0) << name << ": " << std::strerror(errno);
    ASSERT_EQ(::chmod(path(name).c_str(), mode), 0) << name << ": " << std::strerror(errno);
  }
  void makeFile(const std::string& name, mode_t mode) {
    const int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
    ASSERT_EQ(::close(fd), 0);
    ASSERT_EQ(::chmod(path(name).c_str(), mode), 0) << name << ": " << std::strerror(errno);
  }
};

TEST_F(MountHardLinksTest, WhoMayWriteTheDirectoryLinksAnotherUsersFile) {
  makeDirectory("/shared", 0777);
  makeDirectory("/closed", 0755);
  // Root's files that the stranger may neither read nor write.
  makeFile("/private", 0600);
  makeFile("/setuid", 04700);
  struct Case {
    const char* source;
    const char* link;
    int error;
  };
  const Case cases[] = {
      {"/private", "/shared/private", 0},
      {"/setuid", "/shared/setuid", 0},
      {"/private", "/closed/private", EACCES},  // the directory is not the stranger's to write
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.link);
    const std::string source = path(c.source);
    const std::string link = path(c.link);
    EXPECT_EQ(asStranger([&] { return ::link(source.c_str(), link.c_str()) == 0 ? 0 : errno; },
                         KernelLinkRule::kPassed),
              c.error);
    struct stat st {};
    if (c.error != 0) {
      EXPECT_NE(::lstat(link.c_str(), &st), 0);
      continue;
    }
    ASSERT_EQ(::lstat(link.c_str(), &st), 0) << std::strerror(errno);
    struct stat original {};
    ASSERT_EQ(::lstat(source.c_str(), &original), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_ino, original.st_ino);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(st.st_uid, 0u) << "the link changed the file's owner";
  }
}

}  // namespace
}  // namespace lyr::test
