// Links of files to objects as the administration tools make them through the master: a link
// made on a file is read back, found under its directory by its metadata, turns the file into a
// stub and, once deleted, leaves an ordinary file; requests the master must refuse are refused
// with the reasons a tool shows.
#include <gtest/gtest.h>

#include "core/file_attributes.h"
#include "protocol/object_storage_messages.h"
#include "tests/cluster/session_test_client.h"
#include "tests/cluster/test_cluster.h"

namespace lyr::test {
namespace {

// An id other than root's: root makes f with mode 0644, so this user may read the file but not
// write it.
constexpr uint32_t kUser = 1000;

// Each test starts with its own cluster. The files are made straight in the namespace model, and
// links are then made and queried through client_, so the handlers are checked against a known
// state: /data/f of 42 bytes and an empty /g.
class ObjectStorageLinksTest : public ::testing::Test {
 protected:
  ObjectStorageLinksTest() {
    NamespaceModel& model = cluster_.core().namespaceModel;
    dir_ = model.mkdir(rootIdentity(), 1, "data", 0755, 0).value.inode;
    file_ = model.mknod(rootIdentity(), dir_, "f", 'f', 0644, 0, 0).value.inode;
    model.truncate(rootIdentity(), file_, 42);
    other_ = model.mknod(rootIdentity(), 1, "g", 'f', 0644, 0, 0).value.inode;
  }
  // The last two strings are distinct markers, so comparing whole structs shows that each of the
  // five strings comes back in its own place.
  static ObjectStorageLink::AmazonS3Metadata metadata(const std::string& key) {
    return {"bucket", key, "eu-west-1", "p4", "p5"};
  }
  // The one id serves as both user and group, and 7 is the argument expected back as value2. The
  // raw packet is returned so that a caller can decode either an answer or a refusal.
  NetworkPacket create(uint32_t inode, const std::string& key, uint32_t uid = 0) {
    return client_.exchange(cltoma::createObjectStorageLink::serialize(
        kMessageIdPlaceholder, inode, uid, uid, 7, metadata(key)));
  }
  // Masks out all but the stub bit, so the result is zero for an ordinary file. It reads the model
  // directly, independent of what the replies claim.
  uint64_t flags(uint32_t inode) {
    return cluster_.core().namespaceModel.getattr(inode).value.flags &
           FileAttributes::kFlagObjectStorageStub;
  }
  LyrStatus stub(uint32_t inode) {
    return matocl::makeObjectStorageStub::deserialize(
               client_.exchange(cltoma::makeObjectStorageStub::serialize(kMessageIdPlaceholder,
                                                                         inode, 0, 0))
                   .bytes())
        .status;
  }

  // Must stay above client_: the client's initialiser asks the cluster for its address, and
  // destruction in reverse order ends the client first.
  TestCluster cluster_;
  SessionTestClient client_{cluster_.serverAddress(0)};
  uint32_t dir_ = 0;
  uint32_t file_ = 0;
  uint32_t other_ = 0;
};

TEST_F(ObjectStorageLinksTest, ALinkIsReadBackFoundStubbedAndDeleted) {
  EXPECT_EQ(stub(file_), LyrStatus::kInvalidArgument);  // nothing holds its data yet

  // The request carries just the inode, so the path in the reply was worked out by the master.
  auto created = matocl::createObjectStorageLink::deserialize(create(file_, "objects/f").bytes());
  EXPECT_EQ(created.info.path, "/data/f");
  EXPECT_EQ(created.info.link.name(), "bucket");
  EXPECT_EQ(created.info.link.provider(), ObjectStorageProvider::kAmazonS3);
  // Fatal on failure because the next line dereferences the pointer.
  ASSERT_NE(created.info.link.amazonS3Metadata(), nullptr);
  EXPECT_EQ(*created.info.link.amazonS3Metadata(), metadata("objects/f"));
  EXPECT_EQ(created.info.value1, 42u);  // the file's length
  EXPECT_EQ(created.info.value2, 7u);   // the tool's argument
  // A second link outside /data gives the searches below something to leave out.
  matocl::createObjectStorageLink::deserialize(create(other_, "objects/g").bytes());

  // A separate request shows that the master kept the link and did not merely echo the one it was
  // sent.
  auto read = matocl::getObjectStorageLink::deserialize(
      client_
          .exchange(cltoma::getObjectStorageLink::serialize(kMessageIdPlaceholder, file_, 0, 0))
          .bytes());
  EXPECT_EQ(read.info.path, "/data/f");
  EXPECT_EQ(*read.info.link.amazonS3Metadata(), metadata("objects/f"));

  // The paths keep the order of the reply, so the expectations below fix that order as well as the
  // set.
  auto find = [&](uint32_t from, std::map<std::string, std::string> criteria) {
    std::vector<std::string> paths;
    for (const auto& info :
         matocl::findObjectStorageLinks::deserialize(
             client_
                 .exchange(cltoma::findObjectStorageLinks::serialize(kMessageIdPlaceholder, from,
                                                                     0, 0, 0, criteria))
                 .bytes())
             .links) {
      paths.push_back(info.path);
    }
    return paths;
  };
  // Inode 1 is the root directory, and empty criteria match every link below the starting
  // directory.
  EXPECT_EQ(find(1, {}), (std::vector<std::string>{"/data/f", "/g"}));
  EXPECT_EQ(find(dir_, {}), (std::vector<std::string>{"/data/f"}));
  // Both links share the region and only /g has this key, so a single result shows that all
  // criteria must hold together.
  EXPECT_EQ(find(1, {{"key", "objects/g"}, {"region", "eu-west-1"}}),
            (std::vector<std::string>{"/g"}));
  EXPECT_EQ(find(1, {{"bucket", "elsewhere"}}), (std::vector<std::string>{}));

  // The same request was refused at the start; the link made since then is what lets it succeed.
  EXPECT_EQ(stub(file_), LyrStatus::kOk);
  EXPECT_NE(flags(file_), 0u);

  auto deleted = matocl::deleteObjectStorageLink::deserializeDetailedStatus(
      client_
          .exchange(cltoma::deleteObjectStorageLink::serialize(kMessageIdPlaceholder, file_, 0, 0, 0))
          .bytes());
  EXPECT_EQ(deleted.status.status, LyrStatus::kOk);
  // Deleting the link also clears the stub flag.
  EXPECT_EQ(flags(file_), 0u);
  auto gone = matocl::getObjectStorageLink::deserializeDetailedStatus(
      client_
          .exchange(cltoma::getObjectStorageLink::serialize(kMessageIdPlaceholder, file_, 0, 0))
          .bytes());
  EXPECT_EQ(gone.status.status, LyrStatus::kNoSuchFileOrDirectory);
  EXPECT_FALSE(gone.status.message.empty());
}

TEST_F(ObjectStorageLinksTest, RequestsTheMasterMustRefuse) {
  struct Case {
    const char* what;
    NetworkPacket reply;
    LyrStatus expected;
  };
  // The initialisers run in order, so all seven requests are sent before the first reply is
  // checked. The order matters: the deletion finds no link only if the creations on the same file
  // before it were really refused.
  Case cases[] = {
      {"link a directory", create(dir_, "k"), LyrStatus::kInvalidArgument},
      {"link without write permission", create(file_, "k", kUser), LyrStatus::kPermissionDenied},
      {"link an unknown inode", create(999, "k"), LyrStatus::kNoSuchFileOrDirectory},
      {"link without an object key", create(file_, ""), LyrStatus::kInvalidArgument},
      {"delete a link that is not there",
       client_.exchange(cltoma::deleteObjectStorageLink::serialize(kMessageIdPlaceholder, file_,
                                                                   0, 0, 0)),
       LyrStatus::kNoSuchFileOrDirectory},
      {"search from a file",
       client_.exchange(cltoma::findObjectStorageLinks::serialize(kMessageIdPlaceholder, file_,
                                                                  0, 0, 0, {})),
       LyrStatus::kNotADirectory},
      {"search by an unknown criterion",
       client_.exchange(cltoma::findObjectStorageLinks::serialize(kMessageIdPlaceholder, 1, 0,
                                                                  0, 0, {{"colour", "red"}})),
       LyrStatus::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every reply of these families carries the detailed status form at version 0.
    EXPECT_EQ(deserializePacketVersion(c.reply.bytes()), 0u);
    uint32_t messageId = 0;
    DetailedStatus status;
    // The replies belong to different message types, so the payload is read by hand: the message
    // id comes first, then the status.
    WireReader payload = openPayload(c.reply.bytes());
    deserializeFields(payload, messageId, status);
    EXPECT_EQ(status.status, c.expected);
    EXPECT_FALSE(status.message.empty());
  }
  // A refused creation must leave nothing behind in the model.
  EXPECT_FALSE(cluster_.core().objectStorage.fileLink(file_).has_value());
}

}  // namespace
}  // namespace lyr::test
