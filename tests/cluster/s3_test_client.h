// A signed S3 client for the tests' fixtures and checks: creates buckets, puts objects and reads
// ranges of them through libcurl's AWS Signature V4 (path-style addressing), with an access key
// id, a secret and, when not empty, a session token. Answers are returned, never thrown.
// One thread at a time per client. Throws std::runtime_error when libcurl cannot be set up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace lyr::test {

class S3TestClient {
 public:
  struct Credentials {
    std::string accessKeyId;
    std::string secret;
    std::string sessionToken;  // empty: none sent
  };
  struct Response {
    long status = 0;  // 0: no HTTP answer (the error is in body)
    std::string body;
  };

  // `url` is the endpoint's "http://host:port".
  S3TestClient(std::string url, std::string region, Credentials credentials);

  Response createBucket(const std::string& bucket);
  Response putObject(const std::string& bucket, const std::string& key, const std::string& data);
  // The bytes [first, last] of the object, or all of it.
  Response getObject(const std::string& bucket, const std::string& key,
                     std::optional<std::pair<uint64_t, uint64_t>> range = std::nullopt);

 private:
  Response perform(const std::string& method, const std::string& path, const std::string* body,
                   const std::string& range);

  std::string url_;
  std::string region_;
  Credentials credentials_;
};

}  // namespace lyr::test
