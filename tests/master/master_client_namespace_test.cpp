// MasterClient namespace operations against the test cluster's namespace model: what one
// operation changes, the next one sees, and the model's refusals reach the caller as statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "master/master_client.h"
#include "protocol/request_context.h"
#include "tests/master/master_client_test_util.h"

namespace lyr::test {
namespace {

// Runs namespace and extended-attribute calls through a started MasterClient and checks each step
// against the state that earlier calls in the same test left behind. The fixture starts the client
// and sets the request identity before the test body, so a directory made there belongs to uid
// 1000. Inodes returned by one call are the handles for the next. A refusal is thrown as LyrError,
// except from the can... and ...OrRefusal calls, which return the status.
class MasterClientNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_.start();
    RequestContext::set(1000, 100, 1);
  }
  // The identity is set through a static call and is not held by the fixture, so without this
  // reset it would outlast the test.
  void TearDown() override { RequestContext::set(0, 0, 0); }

  // Sorting makes the comparisons independent of the listing order; "." and ".." are kept in the
  // result.
  std::vector<std::string> namesIn(uint32_t directory) {
    std::vector<std::string> names;
    for (const DirectoryEntry& entry : client_->readDir(directory)) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must be declared before client_, which is built from it; destruction runs in reverse, so the
  // client goes first.
  TestCluster cluster_;
  ClientOf client_{cluster_};
};

TEST_F(MasterClientNamespaceTest, NodesCreatedAreFoundListedAndRemoved) {
  MasterClient& c = *client_;
  NodeInfo dir = c.mkdir(1, "d", 0755, 022, true);
  EXPECT_EQ(dir.attributes.type, FileAttributes::kTypeDirectory);
  EXPECT_EQ(dir.attributes.uid, 1000u);
  // The umask clears bits from the requested mode: 0666 without 022 leaves 0644.
  NodeInfo file = c.mknod(dir.inode, "f", 0666, 022, FileAttributes::kTypeFile, 0);
  EXPECT_EQ(file.attributes.mode, 0644);
  EXPECT_EQ(c.lookupPath("/d/f").inode, file.inode);
  EXPECT_EQ(c.lookupRelativePath(dir.inode, "f", kSymlinkModeClient, true).inode, file.inode);

  NodeInfo link = c.symlink(dir.inode, "ln", "f");
  EXPECT_EQ(c.readlink(link.inode), "f");
  EXPECT_EQ(c.link(dir.inode, "hard", file.inode).attributes.nlink, 2u);
  EXPECT_EQ(namesIn(dir.inode), (std::vector<std::string>{".", "..", "f", "hard", "ln"}));

  FileAttributes from;
  FileAttributes to;
  bool valid = false;
  EXPECT_EQ(c.rename(dir.inode, "hard", 1, "moved", from, to, valid).inode, file.inode);
  EXPECT_EQ(c.lookupPath("/moved").inode, file.inode);
  EXPECT_EQ(std::get<LookupResult>(c.lookupPathOrRefusal("/moved")).inode, file.inode);

  EXPECT_EQ(c.setattr(file.inode, 0x02, 0600, 0, 0, 0, 0, SugidClearMode::kDefault).mode, 0600);

  // "f" and "ln" are still inside; "hard" has already moved to the root.
  EXPECT_EQ(c.canRmdir(1, "d"), LyrStatus::kDirectoryNotEmpty);
  FileAttributes parent;
  EXPECT_EQ(thrown<LyrError>([&] { c.rmdir(1, "d", parent, valid); }).status(),
            LyrStatus::kDirectoryNotEmpty);
  // The directory has to be emptied before rmdir can succeed, and "moved" must go too for the root
  // to end up empty.
  for (const char* name : {"f", "ln"}) c.unlink(dir.inode, name, parent, valid);
  c.unlink(1, "moved", parent, valid);
  c.rmdir(1, "d", parent, valid);
  EXPECT_EQ(thrown<LyrError>([&] { c.lookupPath("/d"); }).status(),
            LyrStatus::kNoSuchFileOrDirectory);
  EXPECT_EQ(std::get<LyrStatus>(c.lookupPathOrRefusal("/d")), LyrStatus::kNoSuchFileOrDirectory);
  EXPECT_EQ(namesIn(1), (std::vector<std::string>{".", ".."}));
}

TEST_F(MasterClientNamespaceTest, ModelRefusalsArriveAsStatuses) {
  MasterClient& c = *client_;
  c.mkdir(1, "d", 0755, 022, true);
  EXPECT_EQ(thrown<LyrError>([&] { c.mkdir(1, "d", 0755, 022, true); }).status(),
            LyrStatus::kFileExists);
  EXPECT_EQ(thrown<LyrError>([&] { c.readlink(1); }).status(), LyrStatus::kInvalidArgument);
  EXPECT_EQ(c.canUnlink(1, "missing"), LyrStatus::kNoSuchFileOrDirectory);
}

TEST_F(MasterClientNamespaceTest, ExtendedAttributesRoundTrip) {
  MasterClient& c = *client_;
  NodeInfo file = c.mknod(1, "f", 0644, 0, FileAttributes::kTypeFile, 0);
  EXPECT_EQ(thrown<LyrError>([&] { c.getxattr(file.inode, "user.a"); }).status(),
            LyrStatus::kAttributeNotFound);
  c.setxattr(file.inode, "user.a", "1", SetxattrMode::kCreateOrReplace);
  // The explicit length 3 keeps the 0 byte and the "y", which a plain literal would lose.
  c.setxattr(file.inode, "user.b", std::string("x\0y", 3), SetxattrMode::kCreateOnly);
  EXPECT_EQ(c.getxattr(file.inode, "user.b"), std::string("x\0y", 3));
  auto names = c.listxattr(file.inode);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"user.a", "user.b"}));
  // The length counts a 0 byte after each name: 2 * (6 + 1) = 14.
  EXPECT_EQ(c.listxattrLength(file.inode), 14u);
  c.removexattr(file.inode, "user.a");
  EXPECT_EQ(c.listxattr(file.inode), (std::vector<std::string>{"user.b"}));
}

}  // namespace
}  // namespace lyr::test
