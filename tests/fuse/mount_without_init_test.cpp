// A FUSE session that ends before the kernel's init request was answered (here: the client was
// told to stop while it was still starting) is a failed start: the client says so and exits 1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/cluster/server_session_messages.h"
#include "tests/cluster/test_cluster.h"
#include "tests/support/eventually.h"
#include "tests/support/mount_harness.h"
#include "tests/support/temp_dir.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(MountWithoutInitTest, ASessionEndedBeforeInitExitsWithStatusOne) {
  TestCluster cluster;
  // The registration is answered late, so the client is still building its services (with
  // SIGTERM held back) when the signal arrives.
  FaultRule slow;
  slow.type = server::kRegisterClient;
  slow.kind = FaultKind::kDelay;
  slow.delay = 3s;
  slow.uses = 1;
  cluster.faults().add(slow);
  auto registrations = [&] {
    size_t count = 0;
    for (const LoggedPacket& packet : cluster.packets().all()) {
      if (packet.type == server::kRegisterClient) ++count;
    }
    return count;
  };

  TempDir dir("lyr-mount-without-init");
  const std::string mountpoint = (dir.path() / "mnt").string();
  ASSERT_EQ(::mkdir(mountpoint.c_str(), 0755), 0);
  const std::string logPath = (dir.path() / "client.log").string();
  struct Detach {  // a mount left behind by a failure goes before the folder
    const std::string& mountpoint;
    ~Detach() {
      if (isMountpoint(mountpoint)) ::umount2(mountpoint.c_str(), MNT_DETACH);
    }
  } detach{mountpoint};
  ChildProcess client({LYR_CLIENT_BIN, "-H", "127.0.0.1", "-P",
                       std::to_string(cluster.advertiser().port), "--log-file=-", mountpoint,
                       "--", "-f"},
                      logPath, logPath);
  ASSERT_TRUE(eventually([&] { return registrations() >= 1; }, 30s)) << fileText(logPath);
  ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);

  const std::optional<int> status = client.wait(30s);
  ASSERT_TRUE(status.has_value()) << fileText(logPath);
  const std::string log = fileText(logPath);
  ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status << "\n" << log;
  EXPECT_EQ(WEXITSTATUS(*status), 1) << log;
  EXPECT_NE(log.find("[CRITICAL] An internal FUSE error has occurred; check that mount point " +
                     mountpoint + " is empty."),
            std::string::npos)
      << log;
  EXPECT_FALSE(isMountpoint(mountpoint));
}

}  // namespace
}  // namespace lyr::test
