// Files whose data lives in the S3 endpoint: the master names the object of a stub and hands out
// the credentials of its link, which the endpoint's gate accepts; renewed credentials (same key
// id with a new token, or a new key id) replace the old ones there, and credentials that have
// expired are renewed by the master when a client asks for them.
#include <gtest/gtest.h>

#include <variant>

#include "protocol/file_messages.h"
#include "protocol/object_storage_messages.h"
#include "tests/cluster/s3_endpoint.h"
#include "tests/cluster/s3_test_client.h"
#include "tests/cluster/session_test_client.h"
#include "tests/cluster/test_cluster.h"

namespace lyr::test {
namespace {

constexpr const char* kData = "the data of a linked file, kept in the object store";

// Two sets of credentials are in play: the fixture's own fixed key stores the object, while the
// tests read it with those the master issues for the link.
class ObjectStorageTest : public ::testing::Test {
 protected:
  ObjectStorageTest() {
    endpoint_.setCredentials("FIXTUREKEY", "fixture-secret", "");
    S3TestClient fixture(endpoint_.url(), "us-east-1", {"FIXTUREKEY", "fixture-secret", ""});
    fixture.createBucket("linked");
    EXPECT_EQ(fixture.putObject("linked", "files/f", kData).status, 200);
    cluster_.attachS3Endpoint(endpoint_);
    NamespaceModel& model = cluster_.core().namespaceModel;
    file_ = model.mknod(rootIdentity(), 1, "f", 'f', 0644, 0, 0).value.inode;
    // The length is set by hand to that of the object, 51 bytes, and the master later reports it
    // as the object's length.
    model.truncate(rootIdentity(), file_, std::string(kData).size());
    link_ = cluster_.linkToObject(file_, "linked", "files/f");
  }
  // Goes through the master as a client would, so credentials that have expired are renewed on the
  // way.
  AwsS3AccessInfo access() {
    NetworkPacket reply = client_.exchange(
        cltoma::getObjectStorageLinkAccess::serialize(kMessageIdPlaceholder, link_));
    return matocl::getObjectStorageLinkAccess::deserialize(reply.bytes()).access;
  }
  // The range includes both ends: bytes 4 to 7 of the text are "data", and a partial answer has
  // status 206.
  S3TestClient::Response read(const AwsS3AccessInfo& c, const std::string& key = "files/f") {
    return S3TestClient(endpoint_.url(), c.region, {c.accessKeyId, c.secretAccessKey, c.sessionToken})
        .getObject(c.bucket, key, std::pair{4, 7});
  }

  S3Endpoint& endpoint_ = S3Endpoint::shared();
  TestCluster cluster_;
  SessionTestClient client_{cluster_.serverAddress(0)};
  uint32_t file_ = 0;
  std::string link_;
};

TEST_F(ObjectStorageTest, TheMasterNamesTheObjectAndItsCredentialsReadIt) {
  // The constructor only made and sized an ordinary file, so the flag shows that linking turned it
  // into a stub.
  EXPECT_NE(cluster_.core().namespaceModel.getattr(file_).value.flags &
                FileAttributes::kFlagObjectStorageStub,
            0u);
  auto object = matocl::readObject::deserialize(
      client_.exchange(cltoma::readObject::serialize(kMessageIdPlaceholder, file_)));
  // Fatal on failure, since std::get below throws if the variant holds the other alternative.
  ASSERT_TRUE(std::holds_alternative<matocl::readObject::Reply>(object));
  const ObjectReadInfo& info = std::get<matocl::readObject::Reply>(object).info;
  EXPECT_EQ(info.objectLength, std::string(kData).size());
  EXPECT_EQ(info.objectKey, "files/f");
  // This name is what a client sends next to ask for the credentials.
  EXPECT_EQ(info.linkKey, link_);

  AwsS3AccessInfo credentials = access();
  EXPECT_EQ(credentials.bucket, "linked");
  EXPECT_GT(credentials.expiration, 0);
  auto part = read(credentials, info.objectKey);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "data");

  // An unknown link is refused with a status instead of empty credentials.
  NetworkPacket unknown = client_.exchange(
      cltoma::getObjectStorageLinkAccess::serialize(kMessageIdPlaceholder, "nowhere"));
  EXPECT_EQ(matocl::getObjectStorageLinkAccess::deserializeDetailedStatus(unknown.bytes()).status.status,
            LyrStatus::kNoSuchFileOrDirectory);
}

TEST_F(ObjectStorageTest, RenewedCredentialsReplaceTheOldOnesAtTheGate) {
  AwsS3AccessInfo first = access();
  AwsS3AccessInfo sameKey = cluster_.core().objectStorage.renew(link_, false);
  EXPECT_EQ(sameKey.accessKeyId, first.accessKeyId);
  EXPECT_NE(sameKey.sessionToken, first.sessionToken);
  // The key id is still valid here, so the refusal comes from the old token alone.
  EXPECT_EQ(read(first).status, 403);
  // Nothing has expired, so access() returns the set that renew() just issued.
  EXPECT_EQ(read(access()).status, 206);

  AwsS3AccessInfo newKey = cluster_.core().objectStorage.renew(link_, true);
  EXPECT_NE(newKey.accessKeyId, first.accessKeyId);
  EXPECT_EQ(read(sameKey).status, 403);
  EXPECT_EQ(read(newKey).status, 206);
}

TEST_F(ObjectStorageTest, ExpiredCredentialsAreRenewedByTheMaster) {
  AwsS3AccessInfo before = access();
  // With a lifetime of zero the expiry is the present moment, which the model counts as expired,
  // so no waiting is needed.
  cluster_.core().objectStorage.setCredentialLifetime(link_, std::chrono::milliseconds(0), true);
  AwsS3AccessInfo renewed = access();  // expired when asked for: renewed with a new key
  EXPECT_NE(renewed.accessKeyId, before.accessKeyId);
  EXPECT_EQ(read(before).status, 403);
  // Reads with the set already in hand, because another access() would find it expired too and
  // replace it with a further key.
  EXPECT_EQ(read(renewed).status, 206);
}

}  // namespace
}  // namespace lyr::test
