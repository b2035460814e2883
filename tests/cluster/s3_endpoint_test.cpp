// The S3 endpoint of the tests: signed requests pass the gate, a wrong secret, an unknown key, a
// stale session token or no signature at all get 403, and the faults the tests ask for happen.
#include <gtest/gtest.h>

#include "tests/cluster/s3_endpoint.h"
#include "tests/cluster/s3_test_client.h"

namespace lyr::test {
namespace {

// The endpoint outlives each test, so the constructor sets up the state again: faults cleared,
// token-1 valid, object stored. Without that, the renewal to token-2 in one test would make the
// next one fail.
class S3EndpointTest : public ::testing::Test {
 protected:
  S3EndpointTest() {
    // This comes before the bucket and object requests, which a leftover fault could otherwise
    // hit.
    endpoint_.clearFaults();
    endpoint_.setCredentials("FIXTUREKEY", "fixture-secret", "token-1");
    EXPECT_LT(fixture_.createBucket("bucket").status, 300);
    EXPECT_EQ(fixture_.putObject("bucket", "dir/object", kData).status, 200);
  }
  S3TestClient client(const std::string& key, const std::string& secret, const std::string& token) {
    return S3TestClient(endpoint_.url(), "us-east-1", {key, secret, token});
  }

  static constexpr const char* kData = "0123456789abcdefghijklmnopqrstuvwxyz";
  S3Endpoint& endpoint_ = S3Endpoint::shared();
  // Declared after endpoint_, because client() already uses that reference while the members are
  // being initialized.
  S3TestClient fixture_ = client("FIXTUREKEY", "fixture-secret", "token-1");
};

TEST_F(S3EndpointTest, ASignedRangedGetReturnsTheObjectsBytes) {
  auto whole = fixture_.getObject("bucket", "dir/object");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, kData);
  // Both bounds are inclusive: offsets 10 to 15 are six bytes, starting at the "a" that follows
  // the ten digits.
  auto part = fixture_.getObject("bucket", "dir/object", std::pair{10, 15});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "abcdef");
}

TEST_F(S3EndpointTest, BadSignaturesUnknownKeysAndOtherTokensAreRefused) {
  // Each case differs from the valid credentials in one field only, so a 403 can be traced to that
  // field.
  struct Case {
    const char* what;
    S3TestClient::Credentials credentials;
  } cases[] = {
      {"wrong secret", {"FIXTUREKEY", "wrong-secret", "token-1"}},
      {"unknown key", {"OTHERKEY", "fixture-secret", "token-1"}},
      {"other token", {"FIXTUREKEY", "fixture-secret", "token-0"}},
      {"no token", {"FIXTUREKEY", "fixture-secret", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = S3TestClient(endpoint_.url(), "us-east-1", c.credentials)
                       .getObject("bucket", "dir/object", std::pair{0, 3});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body.find(kData), std::string::npos);
  }
  // A renewal: the new token passes, the old one no longer does.
  endpoint_.setCredentials("FIXTUREKEY", "fixture-secret", "token-2");
  // fixture_ still signs with token-1.
  EXPECT_EQ(fixture_.getObject("bucket", "dir/object").status, 403);
  EXPECT_EQ(client("FIXTUREKEY", "fixture-secret", "token-2").getObject("bucket", "dir/object").status,
            200);
}

TEST_F(S3EndpointTest, FaultsHappenForTheRequestsAskedFor) {
  endpoint_.failWith503(2);
  EXPECT_EQ(fixture_.getObject("bucket", "dir/object").status, 503);
  EXPECT_EQ(fixture_.getObject("bucket", "dir/object").status, 503);
  // The third request shows that the fault ends after its count of two.
  EXPECT_EQ(fixture_.getObject("bucket", "dir/object").status, 200);
  endpoint_.failWith416(1);
  // The range fits the 36-byte object, so the 416 comes from the fault alone.
  EXPECT_EQ(fixture_.getObject("bucket", "dir/object", std::pair{0, 3}).status, 416);
  endpoint_.shortenBodies(4, 1);
  auto cut = fixture_.getObject("bucket", "dir/object", std::pair{10, 20});
  EXPECT_EQ(cut.status, 206);
  // Offsets 10 to 20 would be eleven bytes, "abcdefghijk"; the fault leaves the first four, and
  // the status stays 206.
  EXPECT_EQ(cut.body, "abcd");
  endpoint_.delayAnswers(1, 1);
  EXPECT_EQ(fixture_.getObject("bucket", "dir/object", std::pair{0, 1}).body, "01");
}

}  // namespace
}  // namespace lyr::test
