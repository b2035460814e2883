// The client cache and the client settings: environment variables compared exactly, one client
// per key id, region and secret, replaced 30 minutes after its creation.
#include "objectstore/s3_client_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/fake_clock.h"

namespace lyr {
namespace {

TEST(S3ClientSettings, EnvironmentValuesAreComparedExactly) {
  struct Case {
    const char* scheme;
    const char* pathStyle;
    bool https;
    bool path;
  };
  // Only the exact strings "http" and "true" change a setting. "HTTP", "TRUE", "1" and the empty
  // string give the same result as an unset variable: HTTPS on, path style off.
  const Case cases[] = {{nullptr, nullptr, true, false}, {"http", "true", false, true},
                        {"HTTP", "TRUE", true, false},   {"https", "1", true, false},
                        {"", "", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheme ? c.scheme : "(unset)") + " " + (c.pathStyle ? c.pathStyle : "(unset)"));
    auto set = [](const char* name, const char* value) {
      // A null value has to unset the variable, because the environment outlives each row and
      // would otherwise carry the previous row's value into this one.
      if (value) ::setenv(name, value, 1); else ::unsetenv(name);
    };
    set("LYR_AWS_ENDPOINT_SCHEME_OVERRIDE", c.scheme);
    set("LYR_AWS_USE_PATH_STYLE_S3", c.pathStyle);
    ::setenv("LYR_AWS_ENDPOINT_ADDRESS_OVERRIDE", "store.example:9000", 1);
    const S3ClientSettings settings = S3ClientSettings::fromEnvironment();
    EXPECT_EQ(settings.useHttps, c.https);
    EXPECT_EQ(settings.usePathStyle, c.path);
    EXPECT_EQ(settings.endpointOverride, "store.example:9000");
  }
  ::unsetenv("LYR_AWS_ENDPOINT_SCHEME_OVERRIDE");
  ::unsetenv("LYR_AWS_USE_PATH_STYLE_S3");
  ::unsetenv("LYR_AWS_ENDPOINT_ADDRESS_OVERRIDE");
  // With the variable gone the override is an empty string, the same value the first rows of the
  // next test use to get the Amazon host names.
  EXPECT_EQ(S3ClientSettings::fromEnvironment().endpointOverride, "");
}

TEST(S3Client, AddressesObjectsByPathOrHostName) {
  struct Case {
    std::string endpoint;
    bool https;
    bool pathStyle;
    std::string region;
    std::string url;
  };
  // The key "dir/a b+" keeps its slash, while the space becomes %20 and the plus %2B. An empty
  // region leaves the region out of the host name. In the last row the scheme written in the
  // endpoint wins over https = false, its trailing slash is dropped, and the bucket goes in front
  // of the host because path style is off.
  const Case cases[] = {
      {"", true, false, "", "https://b.s3.amazonaws.com/dir/a%20b%2B"},
      {"", true, false, "eu-west-1", "https://b.s3.eu-west-1.amazonaws.com/dir/a%20b%2B"},
      {"127.0.0.1:9000", false, true, "", "http://127.0.0.1:9000/b/dir/a%20b%2B"},
      {"https://store:1/", false, false, "x", "https://b.store:1/dir/a%20b%2B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    S3ClientSettings settings;
    settings.endpointOverride = c.endpoint;
    settings.useHttps = c.https;
    settings.usePathStyle = c.pathStyle;
    S3Client client(settings, c.region, {"id", "secret", ""});
    EXPECT_EQ(client.objectUrl("b", "dir/a b+"), c.url);
  }
}

TEST(S3ClientCache, OneClientPerKeyRegionAndSecretForThirtyMinutes) {
  test::FakeClock clock;
  S3ClientCache cache(S3ClientSettings{}, clock);
  auto first = cache.getS3Client("eu-west-1", "KEY", "secret", "token");
  EXPECT_EQ(cache.getS3Client("eu-west-1", "KEY", "secret", "token"), first);
  // A renewed token or secret, another region or key id: another client.
  EXPECT_NE(cache.getS3Client("eu-west-1", "KEY", "secret", "token2"), first);
  EXPECT_NE(cache.getS3Client("eu-west-1", "KEY", "secret2", "token"), first);
  EXPECT_NE(cache.getS3Client("us-east-1", "KEY", "secret", "token"), first);
  EXPECT_NE(cache.getS3Client("eu-west-1", "KEY2", "secret", "token"), first);

  // One nanosecond short of the limit the first client is still returned. That lookup must not
  // restart its lifetime: one nanosecond later its age is exactly 30 minutes and a new client is
  // expected, although the old one was used a moment ago.
  clock.advance(std::chrono::minutes(30) - std::chrono::nanoseconds(1));
  EXPECT_EQ(cache.getS3Client("eu-west-1", "KEY", "secret", "token"), first);  // used, not renewed
  clock.advance(std::chrono::nanoseconds(1));
  EXPECT_NE(cache.getS3Client("eu-west-1", "KEY", "secret", "token"), first);
}

TEST(S3ClientCache, KeysNameTheKeyIdAndRegionButHideTheSecrets) {
  // The empty region puts '#' directly after '@', which gives the prefix "KEY@#". What follows may
  // depend on the secret and the token but must not contain them in readable form.
  const std::string key = S3ClientCache::clientKey("", "KEY", "s3cr3t", "t0k3n");
  EXPECT_EQ(key.rfind("KEY@#", 0), 0u) << key;
  EXPECT_EQ(key.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(key.find("t0k3n"), std::string::npos);
  // The secret and the token cannot trade bytes without changing the key.
  EXPECT_NE(S3ClientCache::clientKey("r", "K", "ab", "c"), S3ClientCache::clientKey("r", "K", "a", "bc"));
}

}  // namespace
}  // namespace lyr
