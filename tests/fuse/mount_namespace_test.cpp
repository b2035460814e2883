// Namespace, attribute and extended-attribute operations through a real mount of the test
// cluster.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/support/mount_harness.h"

namespace lyr::test {
namespace {

// Exercises a mounted file system through plain system calls and compares the results, attributes
// and errno values they give. The two fixtures differ only in the client arguments they pass to
// MountTest: with the extra permission option chmod and chown change the node, without it they
// succeed and change nothing. Setup steps use ASSERT so that later checks do not run on nodes that
// were never made. listing() keeps "." and ".." and gives an empty set when the directory cannot
// be opened, so comparing it with an exact set also catches that failure. errnoOf() has to wrap
// the call directly, before anything else can overwrite errno.
std::set<std::string> listing(const std::string& path) {
  std::set<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) names.insert(entry->d_name);
  ::closedir(dir);
  return names;
}

// errno of a call returning -1, 0 for success.
int errnoOf(int result) { return result == 0 ? 0 : errno; }

// Runs without the option that allows permission changes, which
// TimesAreSetAndPermissionsStayWithoutTheOption depends on.
class MountNamespaceTest : public MountTest {
 protected:
  MountOptions mountOptions() override {
    MountOptions options;
    options.client.arguments = {"--show-real-owners=yes"};
    return options;
  }
};

TEST_F(MountNamespaceTest, DirectoriesAppearInListingsAndStat) {
  ASSERT_EQ(::mkdir(path("/projects").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir(path("/projects/new").c_str(), 0750), 0) << std::strerror(errno);

  struct stat st;
  ASSERT_EQ(::stat(path("/projects").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_NE(st.st_ino, 0u);
  EXPECT_EQ(st.st_size, 0);  // no directory size summary by default
  EXPECT_GE(st.st_nlink, 2u);
  EXPECT_EQ(st.st_uid, ::getuid());

  // Control files are served but never listed.
  EXPECT_EQ(listing(mountpoint()), (std::set<std::string>{".", "..", "projects"}));
  EXPECT_EQ(listing(path("/projects")), (std::set<std::string>{".", "..", "new"}));

  EXPECT_EQ(errnoOf(::mkdir(path("/projects").c_str(), 0755)), EEXIST);
  // "new" is still inside, so the removal must fail here; the child has to go first before the
  // same rmdir can succeed below.
  EXPECT_EQ(errnoOf(::rmdir(path("/projects").c_str())), ENOTEMPTY);
  ASSERT_EQ(::rmdir(path("/projects/new").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::rmdir(path("/projects").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(errnoOf(::stat(path("/projects").c_str(), &st)), ENOENT);
}

TEST_F(MountNamespaceTest, NodesLinksAndRenames) {
  ASSERT_EQ(::mknod(path("/fifo").c_str(), S_IFIFO | 0640, 0), 0) << std::strerror(errno);
  ASSERT_EQ(::mknod(path("/file").c_str(), S_IFREG | 0600, 0), 0) << std::strerror(errno);
  ASSERT_EQ(::symlink("target/of/link", path("/sym").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::link(path("/file").c_str(), path("/hard").c_str()), 0) << std::strerror(errno);

  struct stat st;
  // lstat looks at the node itself. For /sym this matters: its target does not exist in the mount,
  // so stat would follow the link and fail.
  ASSERT_EQ(::lstat(path("/fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat(path("/sym").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // A symlink's size is the length of its target text: "target/of/link" is 6 + 1 + 2 + 1 + 4 = 14
  // bytes.
  EXPECT_EQ(st.st_size, 14);
  // readlink adds no terminating zero, so the zeroed buffer is what ends the string for the
  // comparison below.
  char target[64] = {};
  EXPECT_EQ(::readlink(path("/sym").c_str(), target, sizeof target), 14);
  EXPECT_STREQ(target, "target/of/link");
  struct stat file, hard;
  ASSERT_EQ(::stat(path("/file").c_str(), &file), 0);
  ASSERT_EQ(::stat(path("/hard").c_str(), &hard), 0);
  EXPECT_TRUE(S_ISREG(file.st_mode));
  // Two hard links are one inode, so the numbers match and the link count read through either name
  // is 2.
  EXPECT_EQ(file.st_ino, hard.st_ino);
  EXPECT_EQ(hard.st_nlink, 2u);

  ASSERT_EQ(::rename(path("/file").c_str(), path("/moved").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(errnoOf(::stat(path("/file").c_str(), &st)), ENOENT);
  ASSERT_EQ(::stat(path("/moved").c_str(), &st), 0);
  // `file` was filled before the rename, so this shows that the node moved and was not copied to a
  // new inode.
  EXPECT_EQ(st.st_ino, file.st_ino);

  // /hard and /moved name the same inode, and each name needs its own unlink before the root is
  // empty again.
  for (const char* name : {"/fifo", "/sym", "/hard", "/moved"}) {
    EXPECT_EQ(::unlink(path(name).c_str()), 0) << name << ": " << std::strerror(errno);
  }
  EXPECT_EQ(listing(mountpoint()), (std::set<std::string>{".", ".."}));
  EXPECT_EQ(errnoOf(::unlink(path("/moved").c_str())), ENOENT);
}

TEST_F(MountNamespaceTest, ControlFilesAreServedLocallyAndCannotBeChanged) {
  const std::string control = path("/.-master-connections");
  struct stat st;
  ASSERT_EQ(::stat(control.c_str(), &st), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_ino, 0u);
  // The access check grants writing and executing even though the operations below expect a
  // refusal, so a granted access says nothing about whether the node can be changed.
  EXPECT_EQ(::access(control.c_str(), W_OK | X_OK), 0);

  struct Refusal {
    const char* what;
    int result;
  };
  const Refusal refusals[] = {
      {"mkdir", ::mkdir(control.c_str(), 0755)},
      {"mknod", ::mknod(control.c_str(), S_IFREG | 0644, 0)},
      {"unlink", ::unlink(control.c_str())},
      {"rmdir", ::rmdir(control.c_str())},
      {"chmod", ::chmod(control.c_str(), 0600)},
      {"rename from", ::rename(control.c_str(), path("/x").c_str())},
      {"symlink named like it", ::symlink("anything", control.c_str())},
      {"link to it", ::link(control.c_str(), path("/x").c_str())},
      {"setxattr", ::setxattr(control.c_str(), "user.a", "b", 1, 0)},
  };
  for (const Refusal& refusal : refusals) {
    // Adds the operation's name to a failure message, since all entries share the same two checks.
    SCOPED_TRACE(refusal.what);
    EXPECT_EQ(refusal.result, -1);
    EXPECT_EQ(errno, EPERM);
  }
  // A link may point at a control file: its target is only text.
  EXPECT_EQ(::symlink("/.-master-connections", path("/pointer").c_str()), 0) << std::strerror(errno);

  const int fd = ::open(control.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  char text[4096];
  const ssize_t count = ::read(fd, text, sizeof text);
  EXPECT_GT(count, 0);
  ::close(fd);

  struct statvfs fs;
  EXPECT_EQ(::statvfs(control.c_str(), &fs), 0);
}

TEST_F(MountNamespaceTest, VolumeStatistics) {
  struct statvfs fs;
  ASSERT_EQ(::statvfs(mountpoint().c_str(), &fs), 0) << std::strerror(errno);
  EXPECT_EQ(fs.f_frsize, 65536u);
  EXPECT_EQ(fs.f_bsize, 65536u);
  EXPECT_GT(fs.f_blocks, 0u);
  // Both counts are in units of f_frsize, so they can be compared directly.
  EXPECT_LE(fs.f_bavail, fs.f_blocks);
  EXPECT_EQ(fs.f_files, 4294967294u);
  EXPECT_EQ(fs.f_namemax, 255u);
}

TEST_F(MountNamespaceTest, TimesAreSetAndPermissionsStayWithoutTheOption) {
  ASSERT_EQ(::mkdir(path("/d").c_str(), 0755), 0);
  // The first entry is the access time and the second the modification time; different values
  // reveal a swap of the two.
  const struct timespec times[2] = {{1000, 0}, {2000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("/d").c_str(), times, 0), 0) << std::strerror(errno);
  struct stat st;
  ASSERT_EQ(::stat(path("/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_atime, 1000);
  EXPECT_EQ(st.st_mtime, 2000);

  // Taken after the times are set and before chmod, so the later comparison covers the whole mode,
  // file type included.
  const mode_t before = st.st_mode;
  EXPECT_EQ(::chmod(path("/d").c_str(), 0700), 0);  // accepted, without effect
  EXPECT_EQ(::chown(path("/d").c_str(), 4321, 4321), 0);
  ASSERT_EQ(::stat(path("/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, before);
  EXPECT_EQ(st.st_uid, ::getuid());
}

TEST_F(MountNamespaceTest, ExtendedAttributes) {
  ASSERT_EQ(::mkdir(path("/d").c_str(), 0755), 0);
  const std::string d = path("/d");
  ASSERT_EQ(::setxattr(d.c_str(), "user.colour", "blue", 4, 0), 0) << std::strerror(errno);
  char value[64] = {};
  // A size of 0 asks only for the length of the value, and nothing is written to the buffer.
  EXPECT_EQ(::getxattr(d.c_str(), "user.colour", nullptr, 0), 4);
  EXPECT_EQ(::getxattr(d.c_str(), "user.colour", value, sizeof value), 4);
  EXPECT_EQ(std::string(value, 4), "blue");
  // getxattr returns a positive length on success, which errnoOf would take for a failure and
  // answer with a stale errno. The conditional maps every success to 0. Here 2 bytes cannot hold
  // the 4 of "blue".
  EXPECT_EQ(errnoOf(::getxattr(d.c_str(), "user.colour", value, 2) < 0 ? -1 : 0), ERANGE);
  // XATTR_CREATE refuses a name that already exists, so the value stays "blue".
  EXPECT_EQ(errnoOf(::setxattr(d.c_str(), "user.colour", "red", 3, XATTR_CREATE)), EEXIST);

  char names[256];
  const ssize_t length = ::listxattr(d.c_str(), names, sizeof names);
  // The list holds each name with its terminating zero: 11 characters plus 1 make 12. The explicit
  // length keeps that zero in the expected string, and a negative result becomes an empty string
  // instead of a huge size.
  EXPECT_EQ(std::string(names, length > 0 ? length : 0), std::string("user.colour\0", 12));

  // The client's own names: answered here, never listed.
  unsigned char version[4];
  ASSERT_EQ(::getxattr(d.c_str(), "system.com.korvalund.clientversion", version, 4), 4);
  EXPECT_EQ(version[0], 0x01);
  EXPECT_EQ(version[1], 0x0D);
  EXPECT_EQ(version[2], 0x05);
  EXPECT_EQ(version[3], 0x00);
  EXPECT_EQ(errnoOf(::setxattr(d.c_str(), "system.com.korvalund.permissions", "x", 1, 0)), EACCES);
  EXPECT_EQ(errnoOf(::getxattr(d.c_str(), "system.com.korvalund.masterproxyport", value, 64) < 0
                        ? -1
                        : 0),
            ENODATA);
  EXPECT_EQ(errnoOf(::getxattr(d.c_str(), "security.capability", value, 64) < 0 ? -1 : 0),
            EOPNOTSUPP);
  // The value is 5 bytes without a terminating zero; the zeroed buffer supplies it for the string
  // comparison.
  char stub[16] = {};
  ASSERT_EQ(::getxattr(d.c_str(), "system.com.korvalund.objectstoragestub", stub, sizeof stub), 5);
  EXPECT_STREQ(stub, "false");

  ASSERT_EQ(::removexattr(d.c_str(), "user.colour"), 0) << std::strerror(errno);
  EXPECT_EQ(errnoOf(::getxattr(d.c_str(), "user.colour", value, 64) < 0 ? -1 : 0), ENODATA);
}

// Same tests' base as above, but with permission changes allowed, so chmod and chown must show in
// stat.
class MountPermissionsTest : public MountTest {
 protected:
  MountOptions mountOptions() override {
    MountOptions options;
    options.client.arguments = {"--allow-changing-permissions=yes", "--show-real-owners=yes"};
    return options;
  }
};

TEST_F(MountPermissionsTest, ChmodAndChownChangeTheNode) {
  ASSERT_EQ(::mkdir(path("/d").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path("/d").c_str(), 0701), 0) << std::strerror(errno);
  // A group of -1 leaves the group as it is, which is why st_gid is still expected to be the
  // caller's own.
  ASSERT_EQ(::chown(path("/d").c_str(), 4321, static_cast<gid_t>(-1)), 0) << std::strerror(errno);
  struct stat st;
  ASSERT_EQ(::stat(path("/d").c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permission and set-id bits: 0701 instead
  // of the 0755 given to mkdir.
  EXPECT_EQ(st.st_mode & 07777, 0701u);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, ::getgid());

  char permissions[256] = {};
  const ssize_t length = ::getxattr(path("/d").c_str(), "system.com.korvalund.permissions",
                                    permissions, sizeof permissions);
  ASSERT_GT(length, 0) << std::strerror(errno);
  // Built with the returned length, so the text must match exactly, including the newline after
  // the last line. The mode appears in octal behind "0o", so 0701 reads as 0o701.
  EXPECT_EQ(std::string(permissions, length),
            "type=d\nposix_mode=0o701\nuid=4321\ngid=" + std::to_string(::getgid()) + "\n");
}

}  // namespace
}  // namespace lyr::test
