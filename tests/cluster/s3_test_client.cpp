/*
 * Sends each S3 request as one signed libcurl transfer on a handle of its own. The public methods
 * only build the path, the body and the range text; perform() sets the options, runs the transfer
 * and turns the outcome into a Response. An HTTP error status is returned like any other answer,
 * while a failed transfer gives status 0 and libcurl's error text.
 */
#include "tests/cluster/s3_test_client.h"

#include <curl/curl.h>

#include <mutex>
#include <stdexcept>

namespace lyr::test {

namespace {

// libcurl treats a return value other than the byte count it passed in as a failure and aborts the
// transfer.
size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

struct Upload {
  const std::string* body;
  size_t sent = 0;
};

// Hands out the body piece by piece: 100000 bytes with a 65536-byte buffer go out as 65536 and
// then 34464. A return of 0 means the end of the body.
size_t supply(char* buffer, size_t size, size_t count, void* source) {
  auto* upload = static_cast<Upload*>(source);
  size_t n = std::min(size * count, upload->body->size() - upload->sent);
  upload->body->copy(buffer, n, upload->sent);
  upload->sent += n;
  return n;
}

}  // namespace

S3TestClient::S3TestClient(std::string url, std::string region, Credentials credentials)
    : url_(std::move(url)), region_(std::move(region)), credentials_(std::move(credentials)) {
  static std::once_flag once;
  // If the initialization throws, the flag stays unset and the next client tries again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("curl_global_init failed");
    }
  });
}

S3TestClient::Response S3TestClient::perform(const std::string& method, const std::string& path,
                                             const std::string* body, const std::string& range) {
  Response response;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
  std::string target = url_ + path;
  std::string sigv4 = "aws:amz:" + region_ + ":s3";
  std::string user = credentials_.accessKeyId + ":" + credentials_.secret;
  curl_slist* headers = nullptr;
  std::string token = "x-amz-security-token: " + credentials_.sessionToken;
  if (!credentials_.sessionToken.empty()) headers = curl_slist_append(headers, token.c_str());
  std::string rangeHeader = "Range: " + range;
  if (!range.empty()) headers = curl_slist_append(headers, rangeHeader.c_str());
  Upload upload{body};
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(curl, CURLOPT_USERPWD, user.c_str());
  // libcurl does not copy this list, so it is freed only after the transfer.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);  // a safety limit, not a measure
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (method == "PUT") {
    static const std::string kEmpty;
    // A bucket is created with a PUT without a body; the empty string gives supply() and the size
    // below something to read.
    if (body == nullptr) upload.body = &kEmpty;
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, supply);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.body->size()));
  }
  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  } else {
    // The text replaces any part of the body already received, and status keeps its 0. A body that
    // ends before its announced length lands here too.
    response.body = curl_easy_strerror(code);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return response;
}

S3TestClient::Response S3TestClient::createBucket(const std::string& bucket) {
  return perform("PUT", "/" + bucket, nullptr, "");
}

S3TestClient::Response S3TestClient::putObject(const std::string& bucket, const std::string& key,
                                               const std::string& data) {
  return perform("PUT", "/" + bucket + "/" + key, &data, "");
}

S3TestClient::Response S3TestClient::getObject(const std::string& bucket, const std::string& key,
                                               std::optional<std::pair<uint64_t, uint64_t>> range) {
  std::string text;
  // Both ends are inclusive, so the pair {0, 3} becomes "bytes=0-3", four bytes.
  if (range) text = "bytes=" + std::to_string(range->first) + "-" + std::to_string(range->second);
  return perform("GET", "/" + bucket + "/" + key, nullptr, text);
}

}  // namespace lyr::test
