// The FUSE callbacks called directly, in this process, on a client of the test cluster: the
// trace lines of the operation log, control-file paths, and refusals decided by the adapters.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "fuse/fuse_operations.h"
#include "fuse/lyr_client.h"
#include "protocol/object_storage_messages.h"
#include "tests/cluster/test_cluster.h"
#include "tests/support/client_command_line.h"

namespace lyr {
namespace {

// Gives each test its own cluster and a client in the global gClient, which the callbacks work on.
// cluster_ is a member, so it is destroyed after TearDown() has ended the client.
class FuseOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> arguments = {"--master-connect-timeout=2s"};
    // extraArguments() is called here and not in a constructor, so the override of a derived
    // fixture takes effect and its members are already built.
    for (const std::string& argument : extraArguments()) arguments.push_back(argument);
    test::installClientCommandLine(cluster_.advertiser().port, arguments);
    gClient = std::make_unique<LyrClient>([] {});
    gClient->oplog().createContents();
  }
  virtual std::vector<std::string> extraArguments() { return {}; }
  void TearDown() override {
    gClient.reset();
    gConfiguration.reset();
  }

  // The operation-log lines written since the previous call.
  std::vector<std::string> newTraceLines() {
    // read_ marks how far earlier calls got. The size is taken once, so text appended after this
    // point is left for the next call.
    const uint64_t size = gClient->oplog().contentsSize();
    std::string text(size - read_, '\0');
    gClient->oplog().readContents(read_, text.size(), text.data());
    read_ = size;
    std::vector<std::string> lines;
    // Each round starts just past the previous newline: for two one-letter lines it takes [0,1)
    // and [2,3), then the search from 4 finds nothing.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  test::TestCluster cluster_;
  uint64_t read_ = 0;
};

// "<time stamp> <uid> <gid> <pid> <master requests> <text>  <N us>"
::testing::AssertionResult isTraceLine(const std::string& line, const std::string& requests,
                                       const std::string& text) {
  // The requests argument is a pattern and goes into the expression. The text is compared
  // literally, since its parentheses would be read as groups.
  const std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} 0 0 0 )" + requests + " (.*)  <\\d+ us>");
  std::smatch match;
  if (!std::regex_match(line, match, form) || match[1] != text) {
    return ::testing::AssertionFailure() << "trace line: " << line;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(FuseOperationsTest, TraceLinesNameTheCallItsMasterRequestsAndItsResult) {
  EXPECT_EQ(lyr_fuse::mkdir("/projects", 0755), 0);
  std::vector<std::string> lines = newTraceLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(isTraceLine(lines[0], "[1-9]\\d*", "mkdir(path=/projects, mode=755) -> OK"));

  struct stat st;
  // The first call makes sure the attributes are cached, so the second must show zero requests.
  // How many the first one needed is not checked.
  EXPECT_EQ(lyr_fuse::getattr("/projects", &st), 0);
  EXPECT_EQ(lyr_fuse::getattr("/projects", &st), 0);  // from the cache
  lines = newTraceLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(isTraceLine(lines[1], "0", "getattr(path=/projects) -> dir"));

  EXPECT_EQ(lyr_fuse::rmdir("/missing"), -ENOENT);
  lines = newTraceLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(isTraceLine(lines[0], "\\d+", "rmdir(path=/missing) -> ERROR: No such file or directory"));

  // A missing name, answered by the master and then by the negative entry.
  EXPECT_EQ(lyr_fuse::getattr("/absent", &st), -ENOENT);
  EXPECT_EQ(lyr_fuse::getattr("/absent", &st), -ENOENT);
  lines = newTraceLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(isTraceLine(lines[0], "1", "getattr(path=/absent) -> ERROR: No such file or directory"));
  EXPECT_TRUE(isTraceLine(lines[1], "0", "getattr(path=/absent) -> ERROR: No such file or directory"));
}

TEST_F(FuseOperationsTest, ControlFilePathsAreRefusedOrAnsweredWithoutTheMaster) {
  const char* control = "/.-master-connections";
  EXPECT_EQ(lyr_fuse::mkdir(control, 0755), -EPERM);
  std::vector<std::string> lines = newTraceLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(isTraceLine(lines[0], "0",
                          "mkdir(path=/.-master-connections, mode=755) -> ERROR: Operation not permitted"));

  // Answered here: attributes without an inode, and no trace line.
  struct stat st;
  // A value other than zero, so that the check below proves getattr() overwrote it.
  st.st_ino = 5;
  EXPECT_EQ(lyr_fuse::getattr(control, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_ino, 0u);
  EXPECT_EQ(lyr_fuse::access(control, 7), 0);
  fuse_file_info fi{};
  EXPECT_EQ(lyr_fuse::open(control, &fi), 0);
  // With direct_io the kernel passes reads on without regard to the reported file size, which
  // suits text generated on demand.
  EXPECT_EQ(fi.direct_io, 1u);
  char text[64];
  EXPECT_GT(lyr_fuse::read(control, text, sizeof text, 0, &fi), 0);
  EXPECT_EQ(lyr_fuse::release(control, &fi), 0);
  lines = newTraceLines();
  ASSERT_EQ(lines.size(), 1u);  // access only
  EXPECT_TRUE(isTraceLine(lines[0], "0", "access(path=/.-master-connections, mode=7) -> OK"));

  // A link may point at a control file, but not take the name of one.
  EXPECT_EQ(lyr_fuse::symlink(control, "/pointer"), 0);
  EXPECT_EQ(lyr_fuse::symlink("/elsewhere", control), -EPERM);
  // /pointer now exists as a valid source, so the refusals of link() and rename() are due to the
  // new name.
  EXPECT_EQ(lyr_fuse::link("/pointer", control), -EPERM);
  EXPECT_EQ(lyr_fuse::rename("/pointer", control), -EPERM);
}

TEST_F(FuseOperationsTest, NodesMknodCannotMakeAreInvalidArguments) {
  // Type 0 is refused too, so a caller has to pass S_IFREG for a regular file, as the stub
  // attribute test does.
  for (mode_t type : {mode_t{S_IFDIR}, mode_t{S_IFLNK}, mode_t{0}}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(lyr_fuse::mknod("/node", type | 0644, 0), -EINVAL);
    fuse_file_info fi{};
    EXPECT_EQ(lyr_fuse::create("/node", type | 0644, &fi), -EINVAL);
  }
  struct stat st;
  EXPECT_EQ(lyr_fuse::getattr("/node", &st), -ENOENT);
}

TEST_F(FuseOperationsTest, UnknownHandlesFailWithoutATraceLine) {
  fuse_file_info fi{};
  // No call has handed out this handle. The refusal must come before readdir() touches the null
  // buffer and filler.
  fi.fh = 1'000'000;
  EXPECT_EQ(lyr_fuse::readdir("/", nullptr, nullptr, 0, &fi), -EIO);
  EXPECT_EQ(lyr_fuse::releasedir("/", &fi), -EIO);
  EXPECT_EQ(lyr_fuse::release("/x", &fi), -EIO);
  EXPECT_TRUE(newTraceLines().empty());
}

class OplogFileTest : public FuseOperationsTest {
 protected:
  std::vector<std::string> extraArguments() override { return {"--oplog-file=" + file_}; }
  void TearDown() override {
    // The client is gone before the file is removed, so it no longer writes to it.
    FuseOperationsTest::TearDown();
    std::remove(file_.c_str());
  }
  // Built before SetUp() runs, which passes it to the client through extraArguments(). The process
  // id keeps test programs running side by side apart.
  const std::string file_ = "/tmp/lyr-oplog-" + std::to_string(::getpid());
};

TEST_F(OplogFileTest, TheFileGetsEveryLineWithMicroseconds) {
  EXPECT_EQ(gClient->oplog().status(), "logging to " + file_);
  EXPECT_EQ(lyr_fuse::mkdir("/a", 0700), 0);
  // The client is still running, so a line must reach the file by the time its operation returns,
  // not at shutdown.
  std::ifstream in(file_);
  std::string banner, line;
  ASSERT_TRUE(std::getline(in, banner));
  EXPECT_NE(banner.find("----- NEW SESSION ("), std::string::npos) << banner;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_TRUE(isTraceLine(line, "\\d+", "mkdir(path=/a, mode=700) -> OK"));
}

TEST(OplogFile, AFileThatCannotBeOpenedFailsTheClient) {
  test::TestCluster cluster;
  test::installClientCommandLine(cluster.advertiser().port,
                                 {"--oplog-file=/nonexistent/folder/oplog"});
  EXPECT_THROW(LyrClient([] {}), Exception);
  // There is no fixture here to clear the global configuration.
  gConfiguration.reset();
}

// Setting the stub attribute asks the master to make a stub only for the text the attribute
// reads as when set; any other value is refused here, before any request.
TEST_F(FuseOperationsTest, TheStubAttributeTakesOnlyTrue) {
  const char* const kStub = "system.com.korvalund.objectstoragestub";
  ASSERT_EQ(lyr_fuse::mknod("/file", S_IFREG | 0644, 0), 0);
  // Counts over the whole life of the cluster, so the totals below are cumulative.
  auto stubRequests = [&] {
    size_t count = 0;
    for (const test::LoggedPacket& packet : cluster_.packets().all()) {
      if (packet.type == cltoma::makeObjectStorageStub::kType) ++count;
    }
    return count;
  };
  // The last value is "true" with its terminating NUL, five bytes, which shows that the comparison
  // takes in the full length.
  for (const std::string& value : std::vector<std::string>{"false", "TRUE", "true\n", "1", "",
                                                          std::string("true", 5)}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(lyr_fuse::setxattr("/file", kStub, value.data(), value.size(), 0), -EINVAL);
  }
  EXPECT_EQ(stubRequests(), 0u);
  // The test cluster has no object store for the file: the master itself refuses.
  EXPECT_EQ(lyr_fuse::setxattr("/file", kStub, "true", 4, 0), -EINVAL);
  // The error is the same as for the refused values; the request count is what tells that this one
  // reached the master.
  EXPECT_EQ(stubRequests(), 1u);
}

}  // namespace
}  // namespace lyr
