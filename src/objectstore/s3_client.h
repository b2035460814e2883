// S3Client: ranged GetObject requests to an S3-compatible object store with one set of
// credentials and one region, signed with AWS Signature V4 by libcurl. Connections are kept in a
// small stack of idle transfer handles, so sequential requests reuse one connection.
// Behaviour on the network: a request that receives no byte for 3 s fails (a stall, not a cap on
// a long transfer); network errors, 5xx answers and throttling are retried up to 3 times after 0,
// 50 and 100 ms; a body cut short of its own length is a network error, never a short success.
// The secret key and the session token never reach a log or an error text.
// Thread-safe: requests may run at once from many threads (each takes its own handle).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/thread_annotations.h"

namespace lyr {

// Where and how requests are addressed. A value.
struct S3ClientSettings {
  // "host[:port]" or "scheme://host[:port]"; empty: the store's own endpoint for the region.
  std::string endpointOverride;
  bool useHttps = true;
  bool usePathStyle = false;  // bucket in the path instead of the host name
  // Host-to-address overrides in curl's "host:port:address" form (tests reach virtual-host
  // names on 127.0.0.1 this way).
  std::vector<std::string> resolve;

  // From LYR_AWS_ENDPOINT_ADDRESS_OVERRIDE, LYR_AWS_ENDPOINT_SCHEME_OVERRIDE (exactly "http"
  // selects HTTP) and LYR_AWS_USE_PATH_STYLE_S3 (exactly "true" selects path style).
  static S3ClientSettings fromEnvironment();
};

struct S3Credentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;  // empty: none sent
};

// The result of one GetObject after its retries.
struct S3GetOutcome {
  bool success = false;
  long responseCode = 0;  // 0: no HTTP answer
  uint64_t bytes = 0;     // body bytes placed in the destination
  // On failure: the store's error code ("SlowDown", "InvalidAccessKeyId", ...) or the network
  // failure's kind, and a multi-line description (code, remote address, request id, name,
  // message, response headers).
  std::string errorName;
  std::string errorText;
};

class S3Client {
 public:
  static constexpr int kMaxRetries = 3;
  static constexpr long kStallTimeoutS = 3;
  static constexpr long kConnectTimeoutMs = 1000;

  // An empty region means "us-east-1".
  S3Client(const S3ClientSettings& settings, std::string region, S3Credentials credentials);
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  // Reads the bytes [first, first + length) of the object into `destination` (room for
  // `length` bytes). Success: a 206 (or a 200 for a range from 0) whose body arrived whole; the
  // store may answer fewer bytes than asked when the object ends earlier. A 416 is a failure
  // with responseCode 416. Never throws for what the store or the network does.
  S3GetOutcome getObject(const std::string& bucket, const std::string& key, uint64_t first,
                         uint64_t length, uint8_t* destination);

  // The URL of an object, as requests address it.
  std::string objectUrl(const std::string& bucket, const std::string& key) const;
  const std::string& region() const { return region_; }

  // What the transfer callbacks of one request share.
  struct Transfer;

 private:
  S3GetOutcome attempt(void* handle, const std::string& url, const std::string& range,
                       uint64_t first, uint64_t length, uint8_t* destination);
  void* takeHandle();
  void returnHandle(void* handle);

  const S3ClientSettings settings_;
  const std::string region_;
  const S3Credentials credentials_;
  const std::string sigv4_;      // "aws:amz:<region>:s3"
  const std::string tokenHeader_;  // "x-amz-security-token: <token>", empty without a token
  void* resolveList_ = nullptr;  // curl_slist of settings_.resolve, constant
  Mutex mutex_;                  // guards idle_
  std::vector<void*> idle_ LYR_GUARDED_BY(mutex_);  // idle transfer handles (CURL*)
};

}  // namespace lyr
