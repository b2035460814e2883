// What stat and listxattr show right after a change, through a mount with the options POSIX
// programs run on (the kernel keeps a file's attributes for a second; the client for longer):
// data written through a shared mapping moves the modification and change times, a change of
// an extended attribute moves the change time, an access ACL sets the mode's permission bits,
// and the ACLs a node has are listed among its attribute names. Times are whole seconds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mount_harness.h"

namespace lyr::test {
namespace {

class MountAttributesTest : public MountTest {
 protected:
  MountOptions mountOptions() override { return posixMountOptions(true); }

  // A file of 4 KiB of `fill`, written and closed.
  std::string makeFile(const std::string& name, char fill = 'a') {
    const std::string file = path("/" + name);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    const std::string data(4096, fill);
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(::close(fd), 0);
    return file;
  }
};

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

// Returns once the clock has left the second `seen` (so that a change made now gets a later
// time than one made in that second): at most a second.
time_t waitForSecondAfter(time_t seen) {
  time_t now = std::time(nullptr);
  while (now <= seen) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = std::time(nullptr);
  }
  return now;
}

// The file's times are looked at (and so cached) before the change.
time_t lookThenWaitForANewSecond(const std::string& file) {
  const struct stat before = statOf(file);
  return waitForSecondAfter(std::max(before.st_mtime, before.st_ctime));
}

void expectTimesFrom(const struct stat& st, time_t changed, bool modified, const char* when) {
  SCOPED_TRACE(when);
  EXPECT_GE(st.st_ctime, changed);
  if (modified) {
    EXPECT_GE(st.st_mtime, changed);
  }
}

// As make sees a file that a program wrote through a mapping: after msync (the file still
// mapped and open), after munmap, and after the program ended without msync.
TEST_F(MountAttributesTest, WritesThroughASharedMappingMoveTheModificationAndChangeTimes) {
  for (const bool msyncFirst : {true, false}) {
    SCOPED_TRACE(msyncFirst ? "msync" : "no msync");
    const std::string file = makeFile(msyncFirst ? "synced" : "unsynced");
    const time_t changed = lookThenWaitForANewSecond(file);
    const int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    void* mapping = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(mapping, MAP_FAILED) << std::strerror(errno);
    std::memset(mapping, 'b', 4096);
    if (msyncFirst) {
      ASSERT_EQ(::msync(mapping, 4096, MS_SYNC), 0) << std::strerror(errno);
      expectTimesFrom(statOf(file), changed, true, "after msync");
    }
    ASSERT_EQ(::munmap(mapping, 4096), 0);
    if (msyncFirst) expectTimesFrom(statOf(file), changed, true, "after munmap");
    ASSERT_EQ(::close(fd), 0);
    const struct stat after = statOf(file);
    expectTimesFrom(after, changed, true, "after close");
    EXPECT_EQ(after.st_size, 4096);
  }
}

TEST_F(MountAttributesTest, ExtendedAttributeChangesMoveTheChangeTime) {
  const std::string file = makeFile("file");
  struct Case {
    const char* name;
    std::function<int()> change;
  };
  const Case cases[] = {
      {"set", [&] { return ::setxattr(file.c_str(), "user.a", "1", 1, 0); }},
      {"replace", [&] { return ::setxattr(file.c_str(), "user.a", "22", 2, XATTR_REPLACE); }},
      {"remove", [&] { return ::removexattr(file.c_str(), "user.a"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const time_t changed = lookThenWaitForANewSecond(file);
    ASSERT_EQ(c.change(), 0) << std::strerror(errno);
    expectTimesFrom(statOf(file), changed, false, "after the change");
  }
}

// The mode as ls -l and stat -c %a read it: statx asking for the mode alone, which the kernel
// answers from what it keeps of the file while that is fresh.
mode_t modeAsLsReadsIt(const std::string& path) {
  struct statx st {};
  EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), 0, STATX_MODE, &st), 0) << std::strerror(errno);
  return st.stx_mode & 07777;
}

// setfacl writes the whole access ACL as system.posix_acl_access; the mode's owner, group class
// and other bits follow its owner, mask (or owning group, without a mask) and other entries.
TEST_F(MountAttributesTest, AnAccessAclSetsTheModesPermissionBits) {
  struct Case {
    const char* entries;
    mode_t mode;
  };
  const Case cases[] = {
      {"u::rwx,g::rwx,o::rwx", 0777},
      {"u::r,g::-,o::-", 0400},
      {"u::rw,g::r,o::x,u:1234:rw,m::rwx", 0671},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    const std::string file = makeFile("file" + std::to_string(index++));
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(modeAsLsReadsIt(file), 0600u);  // the kernel keeps the mode from here on
    ASSERT_EQ(std::system(("setfacl -m " + std::string(c.entries) + " " + file).c_str()), 0);
    EXPECT_EQ(modeAsLsReadsIt(file), c.mode) << std::oct << modeAsLsReadsIt(file);
    EXPECT_EQ(statOf(file).st_mode & 07777, c.mode);
  }
}

// The names of a node's extended attributes, or the errno of listxattr with a buffer of `size`
// bytes.
std::vector<std::string> attributeNames(const std::string& path, size_t size, int& error) {
  std::vector<char> buffer(size);
  const ssize_t length = ::listxattr(path.c_str(), buffer.data(), buffer.size());
  error = length < 0 ? errno : 0;
  std::vector<std::string> names;
  for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(names.back().size()) + 1) {
    names.emplace_back(buffer.data() + at);
  }
  return names;
}

TEST_F(MountAttributesTest, TheAclsANodeHasAreListedAmongItsAttributeNames) {
  const std::string file = makeFile("file");
  const std::string dir = path("/dir");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << std::strerror(errno);
  struct Case {
    std::string node;
    const char* setfacl;
    const char* name;
  };
  const Case cases[] = {
      {file, "-m u:1234:r", "system.posix_acl_access"},
      {dir, "-d -m u:1234:rx", "system.posix_acl_default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::setxattr(c.node.c_str(), "user.kept", "1", 1, 0), 0) << std::strerror(errno);
    ASSERT_EQ(std::system(("setfacl " + std::string(c.setfacl) + " " + c.node).c_str()), 0);
    const ssize_t size = ::listxattr(c.node.c_str(), nullptr, 0);
    ASSERT_GT(size, 0) << std::strerror(errno);
    int error = 0;
    EXPECT_EQ(attributeNames(c.node, size, error), (std::vector<std::string>{"user.kept", c.name}));
    EXPECT_EQ(error, 0);
    attributeNames(c.node, size - 1, error);
    EXPECT_EQ(error, ERANGE);
    // Removed, the ACL leaves the list.
    ASSERT_EQ(::removexattr(c.node.c_str(), c.name), 0) << std::strerror(errno);
    EXPECT_EQ(attributeNames(c.node, 4096, error), std::vector<std::string>{"user.kept"});
  }
}

}  // namespace
}  // namespace lyr::test
