// What programs rely on of a POSIX file system, through real mounts of the test cluster, as root
// and as an unprivileged user, with the options a POSIX user picks: another name of a changed
// file shows the change; a writer who is not the owner clears the set-id bits; paths deeper
// than PATH_MAX from the root work; times the protocol cannot carry are refused; search
// permission taken from a directory holds below it; setfacl and getfacl work and ACLs grant
// access. Each user's part runs in a forked child that reports its failures as text.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mount_harness.h"

namespace lyr::test {
namespace {

constexpr uid_t kUser = 65534;
constexpr gid_t kUserGroup = 65534;

// Longer than the kernel keeps the attributes of one name (1 s).
void waitOutKernelAttributes() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

// The failures a child found, one line each.
class Failures {
 public:
  void expect(bool condition, const std::string& what) {
    if (!condition) text_ << what << "\n";
  }
  // A system call's result: 0 or more is success.
  void call(long result, const std::string& what) {
    if (result < 0) text_ << what << ": " << std::strerror(errno) << "\n";
  }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
};

// `body` run in a forked child as `uid` (root keeps its rights; others get their own group and
// no supplementary groups). finish() returns what the child reported.
class AsUser {
 public:
  AsUser(uid_t uid, const std::function<void(Failures&)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    child_ = ::fork();
    if (child_ == 0) {
      ::close(fds[0]);
      Failures failures;
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                       ::setresuid(uid, uid, uid) != 0)) {
        failures.expect(false, "could not become the user");
      } else {
        body(failures);
      }
      const std::string text = failures.text();
      const ssize_t written = ::write(fds[1], text.data(), text.size());
      ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;
  ~AsUser() { finish(); }

  std::string finish() {
    if (fd_ < 0) return result_;
    char buffer[4096];
    for (ssize_t count; (count = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      result_.append(buffer, count);
    }
    ::close(fd_);
    fd_ = -1;
    int status = 0;
    ::waitpid(child_, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result_ += "the child failed\n";
    return result_;
  }

 private:
  pid_t child_ = -1;
  int fd_ = -1;
  std::string result_;
};

std::string readAll(const std::string& path) {
  std::string data;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return std::string("open failed: ") + std::strerror(errno);
  char buffer[4096];
  for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) data.append(buffer, count);
  ::close(fd);
  return data;
}

bool writeAll(const std::string& path, const std::string& data, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | flags, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  return ::close(fd) == 0 && written;
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) st.st_nlink = 0;  // shows as a failed check
  return st;
}

// What a command prints on its standard output.
std::string outputOf(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[4096];
  for (size_t count; (count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, count);
  }
  ::pclose(pipe);
  return output;
}

// A folder of the mount that `uid` owns, made by root.
std::string userFolder(const std::string& mountpoint, const std::string& name, uid_t uid) {
  const std::string folder = mountpoint + "/" + name;
  if (::mkdir(folder.c_str(), 0755) != 0 || ::chown(folder.c_str(), uid, uid) != 0) {
    throw std::runtime_error("cannot make " + folder + ": " + std::strerror(errno));
  }
  return folder;
}

class MountPosixTest : public MountTest {
 protected:
  MountOptions mountOptions() override { return posixMountOptions(true); }
  void SetUp() override {
    MountTest::SetUp();
    // The mount point lies in the harness's private folder: let the other user reach it.
    ASSERT_EQ(::chmod(harness().folder().c_str(), 0711), 0);
  }
};

// Two names of one file; each change made through the first is seen through the second once
// the kernel's attributes of the second have expired, though the client had them cached.
void changesThroughOneNameShowThroughTheOther(const std::string& folder, uid_t uid,
                                              Failures& failures) {
  const std::string first = folder + "/first";
  const std::string second = folder + "/second";
  failures.expect(writeAll(first, "one", O_CREAT | O_EXCL), "create");
  failures.call(::link(first.c_str(), second.c_str()), "link");
  struct Step {
    const char* name;
    bool newSecond;  // the change must fall in a later second than the look before it
    std::function<void()> change;
    std::function<void(const struct stat& before, const struct stat& after)> check;
  };
  const Step steps[] = {
      {"chmod", false, [&] { failures.call(::chmod(first.c_str(), 0640), "chmod"); },
       [&](const struct stat&, const struct stat& after) {
         failures.expect((after.st_mode & 07777) == 0640, "chmod: mode not seen");
       }},
      {"chown", true,
       [&] {
         // An unprivileged owner may only give the file its own group again.
         const uid_t owner = uid == 0 ? 1234 : uid;
         failures.call(::chown(first.c_str(), owner, owner), "chown");
       },
       [&](const struct stat& before, const struct stat& after) {
         failures.expect(after.st_uid == (uid == 0 ? 1234u : uid), "chown: owner not seen");
         failures.expect(after.st_ctime > before.st_ctime, "chown: change time not seen");
       }},
      {"write", false, [&] { failures.expect(writeAll(first, "two", O_APPEND), "write"); },
       [&](const struct stat&, const struct stat& after) {
         failures.expect(after.st_size == 6, "write: size not seen");
         failures.expect(readAll(second) == "onetwo", "write: data not seen");
       }},
      {"link", false, [&] { failures.call(::link(first.c_str(), (folder + "/third").c_str()), "link"); },
       [&](const struct stat&, const struct stat& after) {
         failures.expect(after.st_nlink == 3, "link: link count not seen");
       }},
      {"unlink", false, [&] { failures.call(::unlink((folder + "/third").c_str()), "unlink"); },
       [&](const struct stat&, const struct stat& after) {
         failures.expect(after.st_nlink == 2, "unlink: link count not seen");
       }},
      {"rename over", false,
       [&] {
         failures.expect(writeAll(folder + "/other", "x", O_CREAT), "create other");
         failures.call(::rename((folder + "/other").c_str(), first.c_str()), "rename");
       },
       [&](const struct stat&, const struct stat& after) {
         failures.expect(after.st_nlink == 1, "rename over: link count not seen");
       }},
  };
  for (const Step& step : steps) {
    const struct stat before = statOf(second);  // cached by the kernel and the client
    if (step.newSecond) {
      waitOutKernelAttributes();
      statOf(second);
    }
    step.change();
    waitOutKernelAttributes();
    step.check(before, statOf(second));
  }
}

TEST_F(MountPosixTest, ChangesThroughOneNameShowThroughTheOthers) {
  const std::string rootFolder = userFolder(mountpoint(), "root", 0);
  const std::string userFolderPath = userFolder(mountpoint(), "user", kUser);
  // Both run at once: the waits for the kernel's attributes take most of the time.
  AsUser root(0, [&](Failures& f) { changesThroughOneNameShowThroughTheOther(rootFolder, 0, f); });
  AsUser user(kUser, [&](Failures& f) {
    changesThroughOneNameShowThroughTheOther(userFolderPath, kUser, f);
  });
  EXPECT_EQ(root.finish(), "");
  EXPECT_EQ(user.finish(), "");
}

TEST_F(MountPosixTest, AWriterWhoIsNotTheOwnerClearsTheSetIdBits) {
  const std::string folder = userFolder(mountpoint(), "setid", 0);
  const std::string byUser = folder + "/written-by-user";
  const std::string byRoot = folder + "/written-by-root";
  for (const std::string& file : {byUser, byRoot}) {
    ASSERT_TRUE(writeAll(file, "x", O_CREAT));
    ASSERT_EQ(::chmod(file.c_str(), 06777), 0) << std::strerror(errno);
  }
  EXPECT_EQ(AsUser(kUser, [&](Failures& f) {
              f.expect(writeAll(byUser, "y", O_APPEND), "write refused");
            }).finish(),
            "");
  EXPECT_EQ(AsUser(0, [&](Failures& f) {
              f.expect(writeAll(byRoot, "y", O_APPEND), "write refused");
            }).finish(),
            "");
  waitOutKernelAttributes();
  EXPECT_EQ(statOf(byUser).st_mode & 07777, 0777u);
  EXPECT_EQ(statOf(byRoot).st_mode & 07777, 06777u);  // root keeps them, as on Linux
  EXPECT_EQ(readAll(byUser), "xy");
}

// A relative path of PATH_MAX - 1 bytes from a folder below the mount's root (so the path from
// the root is longer), created and removed; then times the protocol cannot carry are refused.
void longPathsAndTimes(const std::string& folder, Failures& failures) {
  if (::chdir(folder.c_str()) != 0) return failures.call(-1, "chdir");
  const std::string name(250, 'd');
  std::vector<std::string> dirs;
  std::string relative;
  // Folders while a "/" and a name of at least one byte still fit after them.
  while (relative.size() + 1 + name.size() + 2 <= 4095) {
    relative += (relative.empty() ? "" : "/") + name;
    dirs.push_back(relative);
    failures.call(::mkdir(relative.c_str(), 0755), "mkdir " + std::to_string(relative.size()));
  }
  const std::string file = relative + "/" + std::string(4095 - relative.size() - 1, 'f');
  failures.expect(file.size() == 4095, "the path is not PATH_MAX - 1 bytes long");
  failures.expect(writeAll(file, "deep", O_CREAT), "create the deep file");
  failures.expect(readAll(file) == "deep", "read the deep file");

  const std::string timed = "timed";
  failures.expect(writeAll(timed, "", O_CREAT), "create");
  struct Time {
    int64_t seconds;
    int expectedErrno;
  };
  for (const Time& t : {Time{int64_t{1} << 32, EINVAL}, Time{-1, EINVAL},
                        Time{(int64_t{1} << 32) - 1, 0}, Time{0, 0}}) {
    const struct timespec times[2] = {{t.seconds, 0}, {t.seconds, 0}};
    const int result = ::utimensat(AT_FDCWD, timed.c_str(), times, 0);
    const std::string what = "utimensat " + std::to_string(t.seconds);
    failures.expect((result == 0 ? 0 : errno) == t.expectedErrno, what + ": wrong answer");
    if (t.expectedErrno == 0) {
      waitOutKernelAttributes();
      failures.expect(statOf(timed).st_mtime == t.seconds, what + ": time not kept");
    }
  }

  failures.call(::unlink(file.c_str()), "unlink the deep file");
  for (auto dir = dirs.rbegin(); dir != dirs.rend(); ++dir) {
    failures.call(::rmdir(dir->c_str()), "rmdir");
  }
}

TEST_F(MountPosixTest, LongPathsBelowTheRootWorkAndTimesOutOfRangeAreRefused) {
  const std::string rootFolder = userFolder(mountpoint(), "root", 0);
  const std::string userFolderPath = userFolder(mountpoint(), "user", kUser);
  AsUser root(0, [&](Failures& f) { longPathsAndTimes(rootFolder, f); });
  AsUser user(kUser, [&](Failures& f) { longPathsAndTimes(userFolderPath, f); });
  EXPECT_EQ(root.finish(), "");
  EXPECT_EQ(user.finish(), "");
}

// Without default_permissions the client checks search permission itself, through the master.
class MountPosixOwnChecksTest : public MountPosixTest {
 protected:
  MountOptions mountOptions() override { return posixMountOptions(false); }
};

TEST_F(MountPosixOwnChecksTest, SearchPermissionTakenFromADirectoryHoldsBelowIt) {
  const std::string folder = path("/private");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir((folder + "/inner").c_str(), 0755), 0) << std::strerror(errno);
  const std::string file = folder + "/inner/file";
  ASSERT_TRUE(writeAll(file, "secret", O_CREAT));
  waitOutKernelAttributes();  // the user's own look-ups reach the client and are cached there
  const std::string inner = folder + "/inner";
  EXPECT_EQ(AsUser(kUser, [&](Failures& f) {
              f.expect(readAll(file) == "secret", "read before");
              f.expect(statOf(inner).st_nlink != 0, "stat before");
            }).finish(),
            "");
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0) << std::strerror(errno);
  waitOutKernelAttributes();
  EXPECT_EQ(AsUser(kUser, [&](Failures& f) {
              struct stat st;
              f.expect(::stat(inner.c_str(), &st) != 0 && errno == EACCES, "stat allowed");
              f.expect(::stat(file.c_str(), &st) != 0 && errno == EACCES, "stat of a file allowed");
              f.expect(::open(file.c_str(), O_RDONLY) < 0 && errno == EACCES, "open allowed");
            }).finish(),
            "");
  // The owner keeps its way in.
  EXPECT_EQ(readAll(file), "secret");
}

// setfacl and getfacl through the mount, run by the owner of `folder`: a named-user entry on a
// file and a default ACL on a directory come back as set; the file then grants `grantee`
// access through its ACL alone.
void aclRoundTrips(const std::string& folder, uid_t grantee, Failures& failures) {
  const std::string id = std::to_string(grantee);
  const std::string file = folder + "/shared";
  failures.expect(writeAll(file, "data", O_CREAT), "create");
  failures.call(::chmod(file.c_str(), 0600), "chmod");
  failures.expect(std::system(("setfacl -m u:" + id + ":rw " + file).c_str()) == 0, "setfacl");
  const std::string access = outputOf("getfacl -np --omit-header " + file);
  failures.expect(access == "user::rw-\nuser:" + id + ":rw-\ngroup::---\nmask::rw-\nother::---\n\n",
                  "access ACL read back as:\n" + access);

  const std::string dir = folder + "/inheriting";
  failures.call(::mkdir(dir.c_str(), 0755), "mkdir");
  failures.expect(std::system(("setfacl -d -m u:" + id + ":rx,o::- " + dir).c_str()) == 0,
                  "setfacl -d");
  const std::string defaults = outputOf("getfacl -npd --omit-header " + dir);
  failures.expect(defaults == "user::rwx\nuser:" + id + ":r-x\ngroup::r-x\nmask::r-x\nother::---\n\n",
                  "default ACL read back as:\n" + defaults);
  const std::string inherited = dir + "/new";
  failures.expect(writeAll(inherited, "x", O_CREAT), "create in the directory");
  failures.expect(outputOf("getfacl -np --omit-header " + inherited).find("user:" + id + ":r-x") !=
                      std::string::npos,
                  "the new file did not inherit the named entry");
}

// The grantee's view of what aclRoundTrips set up.
void grantedByTheAcl(const std::string& folder, Failures& failures) {
  failures.expect(readAll(folder + "/shared") == "data", "read through the ACL refused");
  failures.expect(writeAll(folder + "/shared", "more", O_APPEND), "write through the ACL refused");
  failures.expect(readAll(folder + "/inheriting/new") == "x", "inherited entry refused");
}

// With default_permissions the kernel of a libfuse 2 mount checks the mode alone (it is never
// told that the file system keeps ACLs), so only the round trips are shown here.
TEST_F(MountPosixTest, AclsRoundTripThroughSetfaclAndGetfacl) {
  const std::string rootFolder = userFolder(mountpoint(), "root", 0);
  const std::string userFolderPath = userFolder(mountpoint(), "user", kUser);
  EXPECT_EQ(AsUser(0, [&](Failures& f) { aclRoundTrips(rootFolder, kUser, f); }).finish(), "");
  EXPECT_EQ(AsUser(kUser, [&](Failures& f) { aclRoundTrips(userFolderPath, 1234, f); }).finish(),
            "");
}

// Without default_permissions the master checks every access, ACLs included.
TEST_F(MountPosixOwnChecksTest, AclsRoundTripThroughSetfaclAndGetfaclAndGrantAccess) {
  const std::string rootFolder = userFolder(mountpoint(), "root", 0);
  const std::string userFolderPath = userFolder(mountpoint(), "user", kUser);
  constexpr uid_t kOther = 1234;
  EXPECT_EQ(AsUser(0, [&](Failures& f) { aclRoundTrips(rootFolder, kUser, f); }).finish(), "");
  EXPECT_EQ(AsUser(kUser, [&](Failures& f) { aclRoundTrips(userFolderPath, kOther, f); }).finish(),
            "");
  EXPECT_EQ(AsUser(kUser, [&](Failures& f) { grantedByTheAcl(rootFolder, f); }).finish(), "");
  EXPECT_EQ(AsUser(kOther, [&](Failures& f) {
              grantedByTheAcl(userFolderPath, f);
              f.expect(readAll(rootFolder + "/shared").starts_with("open failed"),
                       "read without an entry allowed");
            }).finish(),
            "");
}

}  // namespace
}  // namespace lyr::test
