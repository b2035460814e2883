// Two clients of one volume through real mounts: what one client changes, the other sees once
// the master's notice arrives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mount_harness.h"

namespace lyr::test {
namespace {

// Waits up to ten seconds for `condition`.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string readAll(const std::string& path) {
  std::string data;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "open failed: " + std::string(std::strerror(errno));
  char buffer[65536];
  for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) data.append(buffer, count);
  ::close(fd);
  return data;
}

class MountTwoClientsTest : public MountTest {
 protected:
  MountOptions mountOptions() override {
    MountOptions options;
    options.client.arguments = {"--allow-changing-permissions=yes"};
    // The second client watches every change, with the changed path in each notice.
    options.secondClient = ClientOptions{{"--metawatch=yes", "--metawatch-show-path=yes",
                                          "--metawatch-events=create,delete,move,perm,length"}};
    return options;
  }
  std::string second(const std::string& relative) {
    return harness().secondMountpoint() + relative;
  }
};

TEST_F(MountTwoClientsTest, AFileCopiedOverIsSeenWholeOnBothMounts) {
  std::mt19937 random(5);
  std::string data(300 * 1024 + 17, '\0');
  for (char& byte : data) byte = static_cast<char>(random());
  ASSERT_EQ(::close(::open(path("/f").c_str(), O_WRONLY | O_CREAT, 0644)), 0);
  struct stat st;
  ASSERT_TRUE(eventually([&] { return ::stat(second("/f").c_str(), &st) == 0; }));
  EXPECT_EQ(st.st_size, 0);  // the second client has now looked at the file

  // As cp writes over an existing file: truncated at open, written in pieces, not synced.
  const int fd = ::open(path("/f").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  for (size_t done = 0; done < data.size();) {
    const ssize_t written = ::write(fd, data.data() + done, std::min<size_t>(65536, data.size() - done));
    ASSERT_GT(written, 0) << std::strerror(errno);
    done += written;
  }
  ASSERT_EQ(::close(fd), 0);

  ASSERT_EQ(::stat(path("/f").c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), data.size()) << "stale on the writing mount";
  EXPECT_TRUE(eventually([&] {
    return ::stat(second("/f").c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == data.size();
  })) << "the second mount still shows " << st.st_size << " bytes";
  EXPECT_TRUE(readAll(second("/f")) == data) << "the second mount reads other bytes";
}

TEST_F(MountTwoClientsTest, APermissionChangeIsSeenAfterItsNotice) {
  const std::string first = path("/shared");
  ASSERT_EQ(::mkdir(first.c_str(), 0755), 0);
  struct stat st;
  struct stat seen;
  ASSERT_EQ(::stat(first.c_str(), &seen), 0);
  ASSERT_TRUE(eventually([&] { return ::stat(second("/shared").c_str(), &st) == 0; }));
  EXPECT_EQ(st.st_mode, seen.st_mode);  // now in the second client's cache
  ASSERT_EQ(::chmod(first.c_str(), 0700), 0);
  EXPECT_TRUE(eventually([&] {
    return ::stat(second("/shared").c_str(), &st) == 0 && (st.st_mode & 07777) == 0700;
  })) << std::oct << st.st_mode;
}

// The first client last saw the name absent; the second has since made it a symbolic link. An
// open with O_CREAT (without O_EXCL) follows the link as on a local file system: it opens the
// target, or creates it when it does not exist.
TEST_F(MountTwoClientsTest, ACreatingOpenFollowsALinkMadeByTheOtherClient) {
  struct Case {
    const char* link;
    const char* target;
    bool targetExists;
  };
  const Case cases[] = {{"/to-file", "file", true}, {"/dangling", "created", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string target = "/" + std::string(c.target);
    struct stat st;
    ASSERT_EQ(::stat(path(c.link).c_str(), &st), -1);  // absent, and cached so by this client
    ASSERT_EQ(errno, ENOENT);
    if (c.targetExists) {
      const int fd = ::open(second(target).c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ASSERT_EQ(::write(fd, "target", 6), 6);
      // A close leaves the writeback to the background; the bytes must be on the servers
      // before the first client looks.
      ASSERT_EQ(::fsync(fd), 0);
      ASSERT_EQ(::close(fd), 0);
    }
    ASSERT_EQ(::symlink(c.target, second(c.link).c_str()), 0) << std::strerror(errno);

    const int fd = ::open(path(c.link).c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_size, c.targetExists ? 6 : 0);
    ASSERT_EQ(::pwrite(fd, "T", 1, 0), 1);
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(readAll(path(target)), c.targetExists ? "Target" : "T") << "not the link's target";
    ASSERT_EQ(::lstat(path(c.link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
  }
}

// Sharing restrictions: the first client opens names ending in .doc exclusively; the master
// refuses the second client until it tells the first to drop the restriction.
class MountSharingTest : public MountTest {
 protected:
  MountOptions mountOptions() override {
    MountOptions options;
    options.cluster.admin = true;
    options.client.arguments = {"--autolock-suffixes=.doc", "--closed-files-interval=200ms"};
    // The second client claims the access it opens for, so that restrictions bind it.
    options.secondClient = ClientOptions{{"--obey-windows-sharing=yes"}};
    return options;
  }
};

// The session number the first client registered with, from its log.
uint32_t firstSession(const std::string& log) {
  const std::string marker = "registered new session (#";
  const size_t at = log.find(marker);
  return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(log.substr(at + marker.size())));
}

TEST_F(MountSharingTest, ADroppedRestrictionLetsTheOtherClientIn) {
  ASSERT_EQ(::close(::open(path("/r.doc").c_str(), O_WRONLY | O_CREAT, 0644)), 0);
  const int holder = ::open(path("/r.doc").c_str(), O_RDONLY);
  ASSERT_GE(holder, 0) << std::strerror(errno);
  const std::string other = harness().secondMountpoint() + "/r.doc";
  EXPECT_EQ(::open(other.c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);

  struct stat st;
  ASSERT_EQ(::fstat(holder, &st), 0);
  const uint32_t session = firstSession(harness().clientLog(0));
  ASSERT_NE(session, 0u);
  ASSERT_EQ(harness().admin("sharing-errors " + std::to_string(session) + " " +
                            std::to_string(st.st_ino) + ":63"),
            "ok");
  int fd = -1;
  EXPECT_TRUE(eventually([&] { return (fd = ::open(other.c_str(), O_RDONLY)) >= 0; }))
      << std::strerror(errno);
  if (fd >= 0) ::close(fd);
  EXPECT_NE(harness().clientLog(0).find("Sharing restrictions for file /r.doc were forcibly dropped"),
            std::string::npos);
  ::close(holder);
}

}  // namespace
}  // namespace lyr::test
