// How lyr-client starts, serves and ends: foreground and background starts, a master that cannot
// be reached, a subfolder mounted as the root, unmounting and signals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mount_harness.h"

namespace lyr::test {
namespace {

// A port on 127.0.0.1 where nothing listens.
std::string closedPort() {
  // The port in `address` stays zero, so bind lets the kernel pick a free one and getsockname
  // reads back which. The socket never listens and is closed before returning, so a connect to
  // that port is refused unless another process takes it in the meantime.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // In and out: getsockname needs the buffer's size on entry and replaces it with the size of the
  // address.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return std::to_string(ntohs(address.sin_port));
}

class TempFolder {
 public:
  TempFolder() {
    // A writable array, since mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/lyr-lifecycle-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempFolder() {
    // A folder that is still mounted is left alone: remove_all would descend into the mount and
    // delete the files it serves.
    if (!isMountpoint(path_)) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(MountStart, AMasterThatCannotBeReachedFailsInTheForegroundAndInTheBackground) {
  const std::string port = closedPort();
  for (bool background : {false, true}) {
    SCOPED_TRACE(background ? "background" : "foreground");
    TempFolder mountpoint;
    std::vector<std::string> arguments = {"-H", "127.0.0.1", "-P", port, "--log-file=-",
                                          "--master-connect-timeout=1s", mountpoint.path()};
    // Without -f the client goes to the background, so only the foreground run adds it, behind the
    // mount point and a "--".
    if (!background) arguments.insert(arguments.end(), {"--", "-f"});
    const ClientRun run = runClient(arguments, std::chrono::seconds(30));
    EXPECT_EQ(run.status, 1);
    // Searched for, not compared whole, because --log-file=- lets other log lines share the
    // output.
    EXPECT_NE(run.output.find("[CRITICAL] Failed to initialize client: "), std::string::npos)
        << run.output;
    EXPECT_FALSE(isMountpoint(mountpoint.path()));
  }
}

TEST(MountStart, ABackgroundStarterPointsAtTheLogFileWhenTheStartFails) {
  TempFolder folder;
  // Beside the mount point, not in it, where a mount would hide it.
  const std::string log = folder.path() + "/client.log";
  const std::string mountpoint = folder.path() + "/mnt";
  ::mkdir(mountpoint.c_str(), 0755);
  const ClientRun run = runClient({"-H", "127.0.0.1", "-P", closedPort(), "--log-file=" + log,
                                   "--master-connect-timeout=1s", mountpoint},
                                  std::chrono::seconds(30));
  EXPECT_EQ(run.status, 1);
  // With the log in a file, the starter's own sentence is all that may be printed, hence the exact
  // comparison.
  EXPECT_EQ(run.output, "Failed to initialize client; see the log file '" + log + "' for details.\n");
  EXPECT_FALSE(isMountpoint(mountpoint));
}

class MountLifecycleTest : public MountTest {};

TEST_F(MountLifecycleTest, ABackgroundStartReturnsOnceTheMountIsServed) {
  const std::string second = harness().folder() + "/background";
  ASSERT_EQ(::mkdir(second.c_str(), 0755), 0);
  std::vector<std::string> arguments = harness().clientArguments();
  arguments.push_back(second);
  const ClientRun run = runClient(arguments, std::chrono::seconds(30));
  EXPECT_EQ(run.status, 0) << run.output;
  // Looked up once, without waiting: the mount must already be there when the starter returns.
  const std::string line = mountTableLine(second);
  // rfind from position 0 is a prefix test; the mount options after "rw," are left open.
  EXPECT_EQ(line.rfind("LYR " + second + " fuse.lyr rw,", 0), 0u) << line;
  struct stat st;
  EXPECT_EQ(::stat(second.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Unmounting ends the daemon.
  EXPECT_EQ(::umount2(second.c_str(), 0), 0) << std::strerror(errno);
  EXPECT_FALSE(isMountpoint(second));
}

TEST_F(MountLifecycleTest, ASubfolderMountShowsThatFolderAsItsRoot) {
  ASSERT_EQ(::mkdir(path("/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("/sub/inner").c_str(), 0755), 0);
  ASSERT_EQ(::close(::open(path("/sub/hello").c_str(), O_WRONLY | O_CREAT, 0644)), 0);
  ASSERT_EQ(::close(::open(path("/outside").c_str(), O_WRONLY | O_CREAT, 0644)), 0);
  const std::string second = harness().folder() + "/subfolder";
  ASSERT_EQ(::mkdir(second.c_str(), 0755), 0);
  std::vector<std::string> arguments = harness().clientArguments();
  arguments.insert(arguments.end(), {"-S", "/sub", second});
  const ClientRun run = runClient(arguments, std::chrono::seconds(30));
  ASSERT_EQ(run.status, 0) << run.output;
  // A failing ASSERT leaves the test early, and this guard then detaches the mount even if it is
  // busy. After the regular unmount at the end it finds no mount and does nothing. It refers to
  // `second`, which is declared before it and so outlives it.
  struct Unmount {
    const std::string& at;
    ~Unmount() {
      if (isMountpoint(at)) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{second};

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(second)) {
    names.push_back(entry.path().filename());
  }
  // Directory iteration promises no order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"hello", "inner"}));
  struct stat st;
  EXPECT_EQ(::stat((second + "/hello").c_str(), &st), 0);
  EXPECT_NE(::stat((second + "/outside").c_str(), &st), 0);
  // What the subfolder mount creates lands in the subfolder.
  ASSERT_EQ(::close(::open((second + "/inner/new").c_str(), O_WRONLY | O_CREAT, 0644)), 0);
  // Checked through the harness's whole mount: "/inner/new" of the subfolder mount is
  // "/sub/inner/new" here, and no "/inner" may appear at the top.
  EXPECT_EQ(::stat(path("/sub/inner/new").c_str(), &st), 0);
  EXPECT_NE(::stat(path("/inner").c_str(), &st), 0);
  EXPECT_EQ(::umount2(second.c_str(), 0), 0) << std::strerror(errno);
}

TEST_F(MountLifecycleTest, FusermountEndsTheClientWithStatusZero) {
  const std::string command = "fusermount -u " + mountpoint();
  ASSERT_EQ(std::system(command.c_str()), 0);
  // fusermount has already removed the mount; this call is here for the client's wait status.
  const int status = harness().unmount();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(isMountpoint(mountpoint()));
}

TEST_F(MountLifecycleTest, SigtermEndsTheClientWithStatusZeroAndUnmounts) {
  const int status = harness().signalClient(SIGTERM);
  // A client killed by the signal's default action would fail WIFEXITED, so it has to handle
  // SIGTERM and exit by itself.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(isMountpoint(mountpoint()));
}

}  // namespace
}  // namespace lyr::test
