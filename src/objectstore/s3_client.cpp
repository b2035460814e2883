/*
 * Fetches byte ranges of objects with libcurl and turns each answer into an S3GetOutcome.
 * getObject builds the URL and range once, borrows a handle from the idle stack and calls attempt
 * until it succeeds, fails for good or runs out of retries. Each attempt keeps a Transfer on its
 * own stack, which the curl callbacks fill during curl_easy_perform; attempt then judges the curl
 * result, the status and the Content-Range together. The idle stack is the one member that
 * requests change, and the mutex guards it.
 */
#include "objectstore/s3_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "core/exception.h"
#include "objectstore/aws_logging.h"

namespace lyr {

namespace {

constexpr long kReceiveBufferBytes = 256 * 1024;
constexpr size_t kMaxErrorBody = 64 * 1024;
constexpr const char* kHidden = "<hidden>";

// Error codes of the store that ask the caller to slow down and try again.
bool isThrottling(const std::string& code) {
  static const char* const kCodes[] = {"SlowDown",      "Throttling",          "ThrottlingException",
                                       "RequestThrottled", "RequestLimitExceeded", "TooManyRequests",
                                       "RequestTimeout"};
  return std::any_of(std::begin(kCodes), std::end(kCodes),
                     [&](const char* c) { return code == c; });
}

// The delay before retry number `retry` (1 to 3): none, then 50 ms, then 100 ms.
std::chrono::milliseconds retryDelay(int retry) {
  // The shift gives 2 * 25 = 50 ms for retry 2 and 4 * 25 = 100 ms for retry 3; retry 1 would come
  // out as 25 ms, so it has its own case.
  const int attempted = retry - 1;
  return attempted == 0 ? std::chrono::milliseconds(0)
                        : std::chrono::milliseconds((1 << attempted) * 25);
}

// Lowers the text but not the prefix, so the prefix must be given in lower case or its letters
// never match.
bool startsWithNoCase(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Finds the first element of that name by plain text search: a tag with attributes is missed and
// entities are not decoded. A missing opening or closing tag gives an empty string.
std::string xmlElement(const std::string& body, const std::string& name) {
  const std::string open = "<" + name + ">";
  const size_t begin = body.find(open);
  if (begin == std::string::npos) return {};
  const size_t from = begin + open.size();
  const size_t end = body.find("</" + name + ">", from);
  return end == std::string::npos ? std::string() : body.substr(from, end - from);
}

// Percent-encodes every byte of an object key except unreserved characters and "/".
std::string encodeKey(const std::string& key) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that isalnum gets a value it accepts and the shift below yields 0 to 15; a space,
  // 0x20, becomes "%20".
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// What the callbacks of one attempt share. Callbacks run on the requesting thread inside
// curl_easy_perform and never throw.
struct S3Client::Transfer {
  CURL* handle = nullptr;
  uint8_t* destination = nullptr;
  uint64_t capacity = 0;
  uint64_t received = 0;
  bool fullBodyAccepted = false;  // a 200 for a range from 0: the body is the object
  bool enough = false;            // stopped a 200 body once the range was filled
  std::string errorBody;          // body of an answer that is not a success
  std::vector<std::string> headers;
  const S3Credentials* credentials = nullptr;
  std::shared_ptr<AwsLogger> logger;

  long responseCode() const {
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  // Gives the value of the first matching line, or an empty string when there is none. The name
  // must be in lower case for startsWithNoCase.
  std::string header(const char* name) const {
    const std::string prefix = std::string(name) + ":";
    for (const std::string& line : headers) {
      if (startsWithNoCase(line, prefix.c_str())) {
        size_t from = prefix.size();
        while (from < line.size() && line[from] == ' ') ++from;
        return line.substr(from);
      }
    }
    return {};
  }
  // The line with every credential secret blanked out.
  std::string redact(std::string line) const {
    // Replaced whole, because the header carries the request signature, which a search for the
    // secrets themselves would not find.
    if (startsWithNoCase(line, "authorization:")) return "Authorization: " + std::string(kHidden);
    if (startsWithNoCase(line, "x-amz-security-token:")) {
      return "x-amz-security-token: " + std::string(kHidden);
    }
    for (const std::string* secret : {&credentials->secretAccessKey, &credentials->sessionToken}) {
      // An empty string is found at every position, so without this test a client with no session
      // token would loop here forever.
      if (secret->empty()) continue;
      for (size_t at = line.find(*secret); at != std::string::npos; at = line.find(*secret, at)) {
        line.replace(at, secret->size(), kHidden);
      }
    }
    return line;
  }
};

namespace {

// A Content-Range of a partial answer: "bytes first-last/total", total "*" when unknown.
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  std::optional<uint64_t> total;
};

// Reads a decimal number that fits in 64 bits at `text`, advancing it past the digits.
std::optional<uint64_t> readNumber(std::string_view& text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return value;
}

// Leaves the text untouched on a mismatch, which lets parseContentRange try "*" and then a number
// at the same place.
bool consume(std::string_view& text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// Nothing when the text is not of that form or a number does not fit in 64 bits.
std::optional<ContentRange> parseContentRange(std::string_view text) {
  ContentRange range;
  if (!consume(text, "bytes ")) return std::nullopt;
  const std::optional<uint64_t> first = readNumber(text);
  if (!first || !consume(text, "-")) return std::nullopt;
  const std::optional<uint64_t> last = readNumber(text);
  if (!last || *last < *first || !consume(text, "/")) return std::nullopt;
  range.first = *first;
  range.last = *last;
  if (consume(text, "*")) return text.empty() ? std::optional(range) : std::nullopt;
  range.total = readNumber(text);
  // Offsets count from 0, so the total must exceed last: "bytes 900-999/1000" is accepted, "bytes
  // 900-999/999" is not.
  if (!range.total || !text.empty() || *range.total <= range.last) return std::nullopt;
  return range;
}

// Whether a partial answer of `received` bytes for a range starting at `first` ends where the
// object does, as its Content-Range says.
bool endsTheObject(const std::optional<ContentRange>& range, uint64_t first, uint64_t received) {
  // For a range from 900 with 100 bytes received, "bytes 900-999/1000" passes: 999 - 900 + 1 is
  // 100 and 999 + 1 is 1000. Adding 1 to last cannot overflow, because parseContentRange accepts
  // only a total above it.
  return range && range->total && range->first == first &&
         range->last - range->first + 1 == received && range->last + 1 == *range->total;
}

// Returning less than n makes curl_easy_perform stop with CURLE_WRITE_ERROR, and the flag "enough"
// tells attempt whether that stop was wanted. Bodies of other answers go to errorBody, so the
// destination receives neither an error page nor a 200 body that starts at the wrong offset.
size_t onBody(char* data, size_t size, size_t count, void* context) noexcept {
  auto* t = static_cast<S3Client::Transfer*>(context);
  const size_t n = size * count;
  const long code = t->responseCode();
  if (code == 206 || (code == 200 && t->fullBodyAccepted)) {
    const uint64_t room = t->capacity - t->received;
    const size_t copied = static_cast<size_t>(std::min<uint64_t>(room, n));
    std::memcpy(t->destination + t->received, data, copied);
    t->received += copied;
    if (copied < n) {
      if (code == 206) return 0;  // more than asked for: a broken answer
      t->enough = true;           // the rest of a whole object is not needed
      return 0;
    }
    return n;
  }
  if (t->errorBody.size() < kMaxErrorBody) t->errorBody.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* context) noexcept {
  auto* t = static_cast<S3Client::Transfer*>(context);
  const size_t n = size * count;
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    t->headers.clear();  // a new answer (after a 100 Continue, say)
  } else if (!line.empty()) {
    t->headers.push_back(std::move(line));
  }
  return n;
}

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* context) noexcept {
  auto* t = static_cast<S3Client::Transfer*>(context);
  if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) {
    return 0;
  }
  const char* direction = type == CURLINFO_HEADER_OUT ? "> " : type == CURLINFO_HEADER_IN ? "< " : "* ";
  std::string text(data, size);
  size_t begin = 0;
  // One call can carry several lines, as the outgoing request headers do. redact recognises a
  // header by the start of its line, so the text must be split first.
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) {
      t->logger->processFormattedStatement("[DEBUG] http " + std::string(direction) +
                                           t->redact(std::move(line)) + "\n");
    }
    begin = end + 1;
  }
  return 0;
}

}  // namespace

S3ClientSettings S3ClientSettings::fromEnvironment() {
  S3ClientSettings settings;
  if (const char* endpoint = std::getenv("LYR_AWS_ENDPOINT_ADDRESS_OVERRIDE")) {
    settings.endpointOverride = endpoint;
  }
  const char* scheme = std::getenv("LYR_AWS_ENDPOINT_SCHEME_OVERRIDE");
  settings.useHttps = scheme == nullptr || std::strcmp(scheme, "http") != 0;
  const char* pathStyle = std::getenv("LYR_AWS_USE_PATH_STYLE_S3");
  settings.usePathStyle = pathStyle != nullptr && std::strcmp(pathStyle, "true") == 0;
  return settings;
}

// Members are initialised in the order of their declaration, so region_ and credentials_ are ready
// when sigv4_ and tokenHeader_ are built from them. Reordering the fields in the class would break
// this.
S3Client::S3Client(const S3ClientSettings& settings, std::string region,
                   S3Credentials credentials)
    : settings_(settings),
      region_(region.empty() ? "us-east-1" : std::move(region)),
      credentials_(std::move(credentials)),
      sigv4_("aws:amz:" + region_ + ":s3"),
      tokenHeader_(credentials_.sessionToken.empty()
                       ? std::string()
                       : "x-amz-security-token: " + credentials_.sessionToken) {
  ensureObjectStoreLibraryStarted();
  curl_slist* list = nullptr;
  for (const std::string& entry : settings_.resolve) {
    // On failure curl_slist_append returns null and leaves the old list intact, hence the second
    // pointer. The list is freed here because the destructor does not run when a constructor
    // throws.
    curl_slist* longer = curl_slist_append(list, entry.c_str());
    if (longer == nullptr) {
      curl_slist_free_all(list);
      throw Exception("cannot set up the object-store client: out of memory");
    }
    list = longer;
  }
  resolveList_ = list;
}

S3Client::~S3Client() {
  // Takes no lock, so no request may still be running. The handles go before the resolve list,
  // since curl keeps a pointer to the list and not a copy.
  for (void* handle : idle_) curl_easy_cleanup(static_cast<CURL*>(handle));
  curl_slist_free_all(static_cast<curl_slist*>(resolveList_));
}

std::string S3Client::objectUrl(const std::string& bucket, const std::string& key) const {
  std::string scheme = settings_.useHttps ? "https://" : "http://";
  std::string host = settings_.endpointOverride;
  const size_t separator = host.find("://");
  if (separator != std::string::npos) {
    scheme = host.substr(0, separator + 3);
    host = host.substr(separator + 3);
  }
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (host.empty()) {
    host = region_ == "us-east-1" ? "s3.amazonaws.com" : "s3." + region_ + ".amazonaws.com";
  }
  const std::string path = "/" + encodeKey(key);
  if (settings_.usePathStyle) return scheme + host + "/" + encodeKey(bucket) + path;
  return scheme + bucket + "." + host + path;
}

void* S3Client::takeHandle() {
  {
    MutexLock lock(mutex_);
    if (!idle_.empty()) {
      void* handle = idle_.back();
      idle_.pop_back();
      return handle;
    }
  }
  // Reached with the lock released, so creating a handle does not hold up other threads. The stack
  // has no cap: it can grow to the largest number of requests that ran at once.
  CURL* handle = curl_easy_init();
  if (handle == nullptr) throw Exception("cannot set up the object-store client: curl_easy_init");
  return handle;
}

void S3Client::returnHandle(void* handle) {
  MutexLock lock(mutex_);
  idle_.push_back(handle);
}

S3GetOutcome S3Client::getObject(const std::string& bucket, const std::string& key,
                                 uint64_t first, uint64_t length, uint8_t* destination) {
  const std::string url = objectUrl(bucket, key);
  // HTTP ranges include their last byte: first 100 and length 50 give "bytes=100-149". The length
  // must therefore be at least 1.
  const std::string range =
      "bytes=" + std::to_string(first) + "-" + std::to_string(first + length - 1);
  // Frees the handle if an attempt throws; on the normal path release() passes it back to the idle
  // stack.
  std::unique_ptr<void, void (*)(void*)> handle(takeHandle(),
                                                [](void* h) { curl_easy_cleanup(static_cast<CURL*>(h)); });
  S3GetOutcome outcome;
  // Retry 0 is the first try, so there are at most four attempts. Each one asks for the whole
  // range again and writes from the start of the destination.
  for (int retry = 0;; ++retry) {
    if (retry > 0) std::this_thread::sleep_for(retryDelay(retry));
    bool retryable = false;
    outcome = attempt(handle.get(), url, range, first, length, destination);
    if (outcome.success) break;
    if (outcome.responseCode == 0) {
      retryable = outcome.errorName == "NETWORK_CONNECTION";
    } else {
      // A 503 is retried for its status and a 400 named "RequestTimeout" for its name, while a 404
      // or an INCOMPLETE_RANGE with status 206 ends the loop at once.
      retryable = outcome.responseCode >= 500 || outcome.responseCode == 429 ||
                  isThrottling(outcome.errorName);
    }
    if (!retryable || retry == kMaxRetries) break;
  }
  returnHandle(handle.release());
  return outcome;
}

S3GetOutcome S3Client::attempt(void* rawHandle, const std::string& url, const std::string& range,
                               uint64_t first, uint64_t length, uint8_t* destination) {
  const bool rangeFromZero = first == 0;
  CURL* handle = static_cast<CURL*>(rawHandle);
  // Also drops the options of the previous attempt, among them pointers to its Transfer and error
  // buffer, which no longer exist.
  curl_easy_reset(handle);  // keeps the connection
  Transfer t;
  t.handle = handle;
  t.destination = destination;
  t.capacity = length;
  t.fullBodyAccepted = rangeFromZero;
  t.credentials = &credentials_;
  t.logger = awsLogSystem();

  const std::string rangeHeader = "Range: " + range;
  curl_slist* headers = curl_slist_append(nullptr, rangeHeader.c_str());
  if (headers != nullptr && !tokenHeader_.empty()) {
    headers = curl_slist_append(headers, tokenHeader_.c_str());
  }
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(headers, curl_slist_free_all);
  char errorBuffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_AWS_SIGV4, sigv4_.c_str());
  curl_easy_setopt(handle, CURLOPT_USERNAME, credentials_.accessKeyId.c_str());
  curl_easy_setopt(handle, CURLOPT_PASSWORD, credentials_.secretAccessKey.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(handle, CURLOPT_RESOLVE, resolveList_);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kStallTimeoutS);
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
  // onDebug uses the logger without testing it, so it is installed only when there is one.
  if (t.logger) {
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, onDebug);
    curl_easy_setopt(handle, CURLOPT_DEBUGDATA, &t);
  }

  const CURLcode result = curl_easy_perform(handle);
  S3GetOutcome outcome;
  outcome.responseCode = t.responseCode();
  outcome.bytes = t.received;

  char* address = nullptr;
  curl_easy_getinfo(handle, CURLINFO_PRIMARY_IP, &address);
  // Reads outcome.responseCode at the time of the call, so a branch that changes the code must do
  // so first.
  auto describe = [&](const std::string& name, const std::string& message) {
    outcome.errorName = name;
    std::string text = "HTTP response code: " + std::to_string(outcome.responseCode) +
                       "\nResolved remote host IP address: " + (address ? address : "") +
                       "\nRequest ID: " + t.header("x-amz-request-id") +
                       "\nException name: " + name + "\nError message: " + message + "\n" +
                       std::to_string(t.headers.size()) + " response headers:";
    for (const std::string& line : t.headers) text += "\n" + t.redact(line);
    outcome.errorText = std::move(text);
  };

  // A write error with "enough" set is the stop onBody made on purpose once a 200 body had filled
  // the range, so it counts as a complete transfer.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.enough)) {
    if (result == CURLE_WRITE_ERROR) {
      describe("INVALID_RESPONSE", "the object store sent more than the requested range");
    } else {
      // A status, even 200, may have arrived before the connection broke. Code 0 makes getObject
      // take this for a network failure and retry it.
      outcome.responseCode = 0;
      describe("NETWORK_CONNECTION", std::string(curl_easy_strerror(result)) + ": " + errorBuffer);
    }
    return outcome;
  }
  const long code = outcome.responseCode;
  if (code == 206 || (code == 200 && rangeFromZero)) {
    // An answer shorter than asked is right only where the object ends, which a partial answer
    // must show in a readable "bytes first-last/total" that matches its body.
    const std::string contentRange = t.header("content-range");
    // Asking for 200 bytes from 900 and getting 100 succeeds with "bytes 900-999/1000" but is
    // INCOMPLETE_RANGE with "bytes 900-999/2000". A short 200 needs no such proof, as its body is
    // the whole object.
    if (t.received < length && code == 206 &&
        !endsTheObject(parseContentRange(contentRange), first, t.received)) {
      describe("INCOMPLETE_RANGE", "the object store answered " +
                                       (contentRange.empty() ? "no Content-Range" : contentRange) +
                                       " with " + std::to_string(t.received) + " bytes for " +
                                       range);
      return outcome;
    }
    outcome.success = true;
    return outcome;
  }
  // Only a range that starts past 0 gets here. The body then begins at byte 0 of the object, and
  // onBody has kept it out of the destination.
  if (code == 200) {
    describe("INVALID_RESPONSE", "the object store ignored the requested range " + range);
    return outcome;
  }
  // The store names its error in the Code element of an XML body. Without one the status stands
  // in, as in "HTTP 404", so a failure has a name either way.
  const std::string name = xmlElement(t.errorBody, "Code");
  describe(name.empty() ? "HTTP " + std::to_string(code) : name,
           xmlElement(t.errorBody, "Message"));
  return outcome;
}

}  // namespace lyr
