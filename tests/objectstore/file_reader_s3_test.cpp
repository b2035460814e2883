// The object-store reader against the test cluster's master and its S3 endpoint, whose gate
// checks every signature: reads anywhere in the object, the prefetch buffer and its read-ahead,
// the object's end, the store's faults, renewed and refused credentials, and a debug log that
// never shows a secret.
#include "objectstore/file_reader_s3.h"

#include <gtest/gtest.h>

#include <random>

#include "objectstore/aws_logging.h"
#include "tests/cluster/s3_endpoint.h"
#include "tests/cluster/s3_test_client.h"
#include "tests/cluster/test_cluster.h"
#include "tests/support/captured_log.h"
#include "tests/master/master_client_test_util.h"
#include "tests/support/fake_clock.h"

namespace lyr::test {
namespace {

constexpr uint64_t kMiB = 1 << 20;
// The odd 12345 bytes keep the object's end off any MiB or 64 KiB boundary, so reads near the end
// meet a partial block.
constexpr uint64_t kObjectSize = 3 * kMiB + 12345;
constexpr const char* kKey = "objects/the-file";

// The request sizes expected in the tests depend on these values: a read that asks for 65536 bytes
// of prefetch is expected to fetch 2 MiB ahead, the S3 minimum set here.
void setObjectStoreOptions(Configuration& config) {
  config.prefetchMinRequestSize = DataAmount(kMiB);
  config.prefetchMinS3RequestSize = DataAmount(2 * kMiB);
  config.prefetchMaxRequestSize = DataAmount(100 * kMiB);
  config.objectStorageCredentialsPrefetchPeriod = std::chrono::seconds(60);
}

// Path style puts the bucket into the URL's path instead of the host name, so the endpoint is
// reached without resolving a name for each bucket.
S3ClientSettings pathStyle(const S3Endpoint& endpoint) {
  S3ClientSettings settings;
  settings.endpointOverride = endpoint.url();
  settings.usePathStyle = true;
  return settings;
}

// The registry is shared by the whole process and its counters carry over from test to test, so
// callers compare a value taken before a step with one taken after it.
uint64_t counter(const std::string& name) {
  return StatsRegistry::instance().getCounter("FileReaderS3." + name).load();
}

// The fixed seed gives the same bytes in every run, and random content makes data from a wrong
// offset show up as a mismatch.
std::string randomText(size_t size) {
  std::mt19937 random(7);
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>(random());
  return text;
}

// Sets up a file at the master, linked to an object of the same length in the S3 endpoint, and a
// client to read it. The object is uploaded with the credentials the master holds for the link, so
// the link has to exist before the upload. The endpoint is shared between tests, which is why its
// faults are cleared both before and after each one.
class FileReaderS3Test : public ::testing::Test {
 protected:
  FileReaderS3Test() {
    endpoint_.clearFaults();
    cluster_.attachS3Endpoint(endpoint_);
    NamespaceModel& model = cluster_.core().namespaceModel;
    inode_ = model.mknod(rootIdentity(), 1, "f", 'f', 0644, 0, 0).value.inode;
    setFileLength(kObjectSize);
    link_ = cluster_.linkToObject(inode_, "reader-bucket", kKey);
    const AwsS3AccessInfo c = credentials();
    S3TestClient fixture(endpoint_.url(), c.region,
                         {c.accessKeyId, c.secretAccessKey, c.sessionToken});
    fixture.createBucket("reader-bucket");
    EXPECT_EQ(fixture.putObject("reader-bucket", kKey, data_).status, 200);
    client_.start();
  }
  ~FileReaderS3Test() override { endpoint_.clearFaults(); }

  void setFileLength(uint64_t length) {
    cluster_.core().namespaceModel.truncate(rootIdentity(), inode_, length);
  }
  // Dereferences the master's answer without a check, so `link_` must already name an existing
  // link.
  AwsS3AccessInfo credentials() { return *cluster_.core().objectStorage.access(link_); }
  // Each call gives a reader with a buffer of its own, while `access_` and `clients_` are shared
  // by the readers of a test.
  std::shared_ptr<FileReaderS3> reader(uint8_t mode = 0, Clock& clock = defaultClock()) {
    return std::make_shared<FileReaderS3>("/f", inode_, mode, *client_, access_, clients_, clock);
  }
  // Reads through `r` and returns the bytes, checking the result's count and end flag.
  std::string read(FileReader& r, uint64_t offset, uint64_t size, uint64_t prefetch = 0) {
    // The filler makes bytes the reader left unwritten visible: they would come back as 0x55 and
    // match neither the object's data nor expected zeros. Cutting to the reported count turns a
    // short read into a shorter string.
    std::string out(size, '\x55');
    const FileReader::ReadResult result =
        r.read(offset, size, prefetch, reinterpret_cast<uint8_t*>(out.data()),
               Deadline(std::chrono::seconds(30)));
    out.resize(result.bytes);
    return out;
  }
  // The offset is tested first because substr throws when it starts past the end. A size that runs
  // over the end is cut: 1000 bytes from kObjectSize - 50 give 50.
  std::string expected(uint64_t offset, uint64_t size) const {
    return offset >= data_.size() ? std::string() : data_.substr(offset, size);
  }

  // Declaration order matters from here on: `client_` is built from `cluster_`, `access_` from
  // `*client_` and `clients_` from `endpoint_`, so each must follow what it uses.
  const std::string data_ = randomText(kObjectSize);
  S3Endpoint& endpoint_ = S3Endpoint::shared();
  TestCluster cluster_;
  uint32_t inode_ = 0;
  std::string link_;
  ClientOf client_{cluster_, setObjectStoreOptions};
  ObjectStorageAccess access_{*client_};
  S3ClientCache clients_{pathStyle(endpoint_)};
};

TEST_F(FileReaderS3Test, ReadsServeTheObjectFromOneBufferWithItsReadAhead) {
  auto r = reader();
  struct Step {
    uint64_t offset, size, prefetch;
    uint64_t requested;  // bytes asked of the store by this read
    bool end;
  };
  const uint64_t firstEnd = 4096 + 2 * kMiB;
  // The rows share one reader and each depends on the buffer left by those before it, so their
  // order is part of the test. The third row takes 10 bytes from the buffer and asks for 10 more,
  // which replace it; the fourth therefore has to fetch again near the start. The last row is cut
  // to 12352 bytes and asks for all of them, although the object's last 100 were fetched earlier,
  // because it starts before the buffer.
  const Step steps[] = {
      {0, 4096, 65536, firstEnd, false},                       // 4 KiB and 2 MiB ahead
      {4096, 100000, 65536, 0, false},                          // inside the buffer
      {firstEnd - 10, 20, 0, 10, false},                        // its end, then the rest
      {5, 10, 0, 10, false},                                    // before the new buffer
      {kObjectSize - 100, 100, 65536, 100, true},               // ends at the end: no read-ahead
      {kObjectSize - 50, 1000, 65536, 0, true},                 // cut at the end, buffered
      {kObjectSize, 10, 0, 0, true},                            // at the end
      {kObjectSize + 1, 10, 0, 0, false},                       // past it
      {3 * kMiB - 7, kMiB, 8 * kMiB, 12345 + 7, true},          // crossing the end: cut
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.offset) + "+" + std::to_string(s.size));
    const uint64_t requestedBefore = counter("requests-s3.bytes-requested");
    std::string out(s.size, '\x55');
    const auto result = r->read(s.offset, s.size, s.prefetch,
                                reinterpret_cast<uint8_t*>(out.data()), Deadline(std::chrono::seconds(30)));
    out.resize(result.bytes);
    EXPECT_EQ(out, expected(s.offset, s.size));
    EXPECT_EQ(result.endOfFile, s.end);
    EXPECT_EQ(counter("requests-s3.bytes-requested") - requestedBefore, s.requested);
  }
  // Random reads anywhere, with and without read-ahead.
  std::mt19937 random(11);
  // The same reader goes on, so each read meets whatever buffer the previous one left. Offsets
  // reach up to 9 bytes past the object's end, and even rounds allow sizes of almost 3 MiB, so
  // many reads are cut or empty.
  for (int i = 0; i < 40; ++i) {
    const uint64_t offset = random() % (kObjectSize + 10);
    const uint64_t size = random() % (i % 2 ? 70'000 : 3 * kMiB);
    SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(size));
    EXPECT_EQ(read(*r, offset, size, random() % 2 ? 65536 : 0), expected(offset, size));
  }
}

TEST_F(FileReaderS3Test, AReadAcrossTheBufferEndCountsAHitAndAMiss) {
  auto r = reader();
  read(*r, 0, 1000);  // buffer [0, 1000)
  const uint64_t hits = counter("prefetch-hit.bytes");
  const uint64_t misses = counter("prefetch-miss.bytes");
  // The read covers [600, 1600): 400 bytes lie in the buffer and 600 behind it.
  EXPECT_EQ(read(*r, 600, 1000), expected(600, 1000));
  EXPECT_EQ(counter("prefetch-hit.bytes") - hits, 400u);
  EXPECT_EQ(counter("prefetch-miss.bytes") - misses, 600u);
}

TEST_F(FileReaderS3Test, OpenModesSetCachingAndReadAhead) {
  struct Case {
    uint8_t mode;
    uint64_t secondRequested;  // what a read right after a first read asks of the store
  };
  // Read-ahead on: the second read is buffered. 0x08: no read-ahead, but the buffer is kept.
  // 0x10: every read asks exactly for its own range.
  for (const Case& c : {Case{0, 0}, Case{0x08, 0}, Case{0x10, 1000}}) {
    SCOPED_TRACE(int(c.mode));
    auto r = reader(c.mode);
    const uint64_t before = counter("requests-s3.bytes-requested");
    EXPECT_EQ(read(*r, 0, 1000, 65536), expected(0, 1000));
    EXPECT_EQ(counter("requests-s3.bytes-requested") - before, c.mode ? 1000 : 1000 + 2 * kMiB);
    const uint64_t middle = counter("requests-s3.bytes-requested");
    // With read-ahead the second read continues at 1000, inside the bytes fetched ahead. Without
    // it that offset would miss in either mode, so the first range is repeated instead: only a
    // kept buffer can serve it without a request.
    EXPECT_EQ(read(*r, c.mode ? 0 : 1000, 1000, 65536), expected(c.mode ? 0 : 1000, 1000));
    EXPECT_EQ(counter("requests-s3.bytes-requested") - middle, c.secondRequested);
    EXPECT_EQ(r->describe().readAhead, c.mode == 0);
    EXPECT_EQ(r->describe().caching, c.mode != 0x10);
  }
}

TEST_F(FileReaderS3Test, IdleBuffersGoAfterTwoSecondsAndOverlappingDropsDiscardThem) {
  FakeClock clock;
  auto r = reader(0, clock);
  // The length is not known until the first read, so the size is still 0 here.
  EXPECT_EQ(r->describe().size, 0u);
  read(*r, 0, 4096, 65536);
  const FileReader::Status status = r->describe();
  EXPECT_TRUE(status.objectStorage);
  EXPECT_EQ(status.size, kObjectSize);
  // Only whole blocks count: 2101248 / 65536 is 32 with 4096 bytes left over.
  EXPECT_EQ(status.readyBlocks, (4096 + 2 * kMiB) / 65536);
  clock.advance(std::chrono::seconds(2));
  r->tick();
  EXPECT_EQ(r->describe().readyBlocks, 32u);  // exactly 2 s: kept
  clock.advance(std::chrono::nanoseconds(1));
  r->tick();
  EXPECT_EQ(r->describe().readyBlocks, 0u);

  // 1000 bytes never fill a block, so readyBlocks cannot tell a kept buffer from a dropped one;
  // the request counter does that below.
  read(*r, 0, 1000);  // buffer [0, 1000)
  r->dropRange(1000, 10);  // touches its end
  r->dropRange(0, 0);
  EXPECT_EQ(r->describe().readyBlocks, 0u);  // less than a block, but kept:
  const uint64_t requests = counter("requests-s3.count");
  read(*r, 10, 10);
  EXPECT_EQ(counter("requests-s3.count"), requests);
  // Ranges are half-open: [1000, 1010) misses the buffer, while [999, 1000) hits its last byte.
  // That one byte discards the whole buffer, so even offset 10 is fetched again.
  r->dropRange(999, 1);
  read(*r, 10, 10);
  EXPECT_EQ(counter("requests-s3.count"), requests + 1);
}

TEST_F(FileReaderS3Test, AnObjectShorterThanTheFileReadsAsZerosPastItsEnd) {
  // Makes the file longer than its object before the reader asks for the length, so reads in the
  // gap are valid for the file but have no data in the store.
  setFileLength(kObjectSize + 100'000);
  auto r = reader();
  test::CapturedLog log;
  // The store clamps a range that crosses the object's end; one wholly past it is a 416.
  EXPECT_EQ(read(*r, kObjectSize - 10, 30), expected(kObjectSize - 10, 10) + std::string(20, '\0'));
  // The refused range still counts as a failed request and is logged as a warning, although the
  // caller gets zeros and no exception.
  const uint64_t failures = counter("requests-s3.failure");
  EXPECT_EQ(read(*r, kObjectSize + 50'000, 100), std::string(100, '\0'));
  EXPECT_EQ(counter("requests-s3.failure") - failures, 1u);
  EXPECT_TRUE(log.contains("[WARNING] AWS API call failure: GetObject(Bucket=reader-bucket, Key=" +
                           std::string(kKey) + ", Range=bytes=" + std::to_string(kObjectSize + 50'000)));
}

// Zeros may stand in for missing data only where the object really ends, so an answer shorter than
// asked must fail unless it proves that end. Each case also checks that the reader works again
// once the fault is gone.
TEST_F(FileReaderS3Test, TheStoresFaultsAreRetriedOrReportedNeverFilledIn) {
  struct Case {
    std::string name;
    std::function<void(S3Endpoint&)> fault;
    std::string error;  // empty: the read succeeds
  };
  // The body cut to 1000 bytes, its Content-Range replaced (removed when empty).
  auto shortWithRange = [](std::string range) {
    return [range](S3Endpoint& e) {
      e.shortenBodies(1000);
      e.replaceContentRange(range);
    };
  };
  const std::string kIncomplete = "Exception name: INCOMPLETE_RANGE";
  // The read asks for 300000 bytes from offset 100, and a body cut to 1000 bytes covers 100-1099.
  // The last case claims 100-5099 of 5100, which would be the object's end, but the body stops
  // 4000 bytes short of it, so it proves nothing. Two 503 answers are outlasted by the client's
  // retries, four are not.
  const Case cases[] = {
      {"two 503s", [](S3Endpoint& e) { e.failWith503(2); }, ""},
      {"four 503s", [](S3Endpoint& e) { e.failWith503(4); }, "Exception name: SlowDown"},
      {"a cut transfer", [](S3Endpoint& e) { e.cutBodies(1000); }, "Exception name: NETWORK_CONNECTION"},
      {"a short range", [](S3Endpoint& e) { e.shortenBodies(1000); }, "Exception name: INCOMPLETE_RANGE"},
      {"a short range without a Content-Range", shortWithRange(""), kIncomplete},
      {"a short range with an unreadable Content-Range", shortWithRange("bytes 100-1099"),
       kIncomplete},
      {"a short range whose total does not fit in 64 bits",
       shortWithRange("bytes 100-1099/99999999999999999999999"), kIncomplete},
      {"a short range whose first byte does not fit in 64 bits",
       shortWithRange("bytes 99999999999999999999999-1099/1100"), kIncomplete},
      {"a short range that claims to end the object where the body does not",
       shortWithRange("bytes 100-5099/5100"), kIncomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reader has nothing buffered, so the fault is sure to meet a real request.
    auto r = reader();
    c.fault(endpoint_);
    const uint64_t requests = counter("requests-s3.count");
    if (c.error.empty()) {
      EXPECT_EQ(read(*r, 100, 300'000), expected(100, 300'000));
    } else {
      try {
        read(*r, 100, 300'000);
        ADD_FAILURE() << "no exception";
      } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        EXPECT_EQ(e.status(), LyrStatus::kIoError);
      }
    }
    EXPECT_EQ(counter("requests-s3.count") - requests, 1u);  // retries are the client's own
    endpoint_.clearFaults();
    // The same reader is used again: a failed request must leave no partial data behind that a
    // later read would be served from.
    EXPECT_EQ(read(*r, 100, 300'000), expected(100, 300'000));
  }
}

TEST_F(FileReaderS3Test, AStalledAnswerIsGivenUpAfterThreeSecondsAndTriedAgain) {
  auto r = reader();
  endpoint_.delayAnswers(3'600, 1);
  // The helper's deadline of 30 seconds leaves room for the stalled attempt and another one, so
  // the caller sees only a slow read with the right bytes.
  EXPECT_EQ(read(*r, 0, 5000), expected(0, 5000));
}

TEST_F(FileReaderS3Test, ARenewedTokenIsUsedAtOnce) {
  auto r = reader();
  EXPECT_EQ(read(*r, 0, 100), expected(0, 100));
  const AwsS3AccessInfo renewed = cluster_.core().objectStorage.renew(link_, false);
  // The cache learns of the renewal (as its maintenance would): the same key id, a new token.
  access_.forgetRefusedSet(link_, access_.getAccessInfo(link_));
  ASSERT_EQ(access_.getAccessInfo(link_)->sessionToken, renewed.sessionToken);
  const uint64_t failures = counter("requests-s3.failure");
  // Offset 2 MiB lies outside the buffer [0, 100), so this read has to go to the store; the
  // unchanged failure counter then shows that the old token was not tried first.
  EXPECT_EQ(read(*r, 2 * kMiB, 100), expected(2 * kMiB, 100));
  EXPECT_EQ(counter("requests-s3.failure"), failures);
}

TEST_F(FileReaderS3Test, ATokenTheStoreNoLongerAcceptsIsReplacedThroughTheMaster) {
  auto r = reader();
  EXPECT_EQ(read(*r, 0, 100), expected(0, 100));
  // Unlike in the test before, nothing tells the cache about the renewal, so the next request
  // carries the old token. The read that meets the refusal fails, but it also gets the cached set
  // replaced, which lets the repeated read succeed.
  cluster_.core().objectStorage.renew(link_, false);  // the gate now refuses the old token
  try {
    read(*r, 2 * kMiB, 100);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("Exception name: InvalidToken"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(read(*r, 2 * kMiB, 100), expected(2 * kMiB, 100));  // the data service's retry
}

TEST_F(FileReaderS3Test, AWrongSecretFailsWithTheStoresReasonAndNoSecret) {
  const AwsS3AccessInfo c = credentials();
  // Only the secret differs, while key id and token stay valid, so the refusal can only concern
  // the signature.
  endpoint_.setCredentials(c.accessKeyId, "not-the-secret-the-master-gave", c.sessionToken);
  auto r = reader();
  try {
    read(*r, 0, 100);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("HTTP response code: 403"), std::string::npos) << text;
    EXPECT_NE(text.find("Exception name: SignatureDoesNotMatch"), std::string::npos) << text;
    EXPECT_EQ(text.find(c.secretAccessKey), std::string::npos);
    EXPECT_EQ(text.find(c.sessionToken), std::string::npos);
  }
  // The shared endpoint outlives this test, so it gets back the credentials that match the
  // master's.
  endpoint_.setCredentials(c.accessKeyId, c.secretAccessKey, c.sessionToken);
}

TEST_F(FileReaderS3Test, TheDebugLogOfTheHttpLayerNeverShowsSecrets) {
  const AwsS3AccessInfo c = credentials();
  auto r = reader();
  {
    test::CapturedLog log;
    setAwsLogging(true);
    EXPECT_EQ(read(*r, 0, 100), expected(0, 100));
    setAwsLogging(false);
    // These lines must be present first: without proof that the request was logged, the search for
    // secrets below would also pass on an empty log.
    EXPECT_TRUE(log.contains("[INFO] [AWS] [DEBUG] http > GET /reader-bucket/objects/the-file"));
    EXPECT_TRUE(log.contains("Authorization: <hidden>"));
    EXPECT_TRUE(log.contains("x-amz-security-token: <hidden>"));
    for (const std::string& line : log.lines()) {
      EXPECT_EQ(line.find(c.secretAccessKey), std::string::npos) << line;
      EXPECT_EQ(line.find(c.sessionToken), std::string::npos) << line;
      // An Authorization header of AWS Signature Version 4 carries its signature in a field of
      // this name, so a hit would mean the header got through unmasked.
      EXPECT_EQ(line.find("Signature="), std::string::npos) << line;
    }
  }
}

// Here the bucket is part of the host name. The `resolve` entry maps that name and port to the
// loopback address, so the request reaches the local endpoint, and a separate client cache is
// needed because the fixture's one uses path style.
TEST_F(FileReaderS3Test, VirtualHostAddressesReachTheBucketByName) {
  S3ClientSettings settings;
  const std::string port = std::to_string(endpoint_.address().port);
  settings.endpointOverride = "http://s3.amazonaws.com:" + port;
  settings.resolve = {"reader-bucket.s3.amazonaws.com:" + port + ":127.0.0.1"};
  S3ClientCache clients(settings);
  auto r = std::make_shared<FileReaderS3>("/f", inode_, 0, *client_, access_, clients);
  EXPECT_EQ(read(*r, 1000, 5000), expected(1000, 5000));
}

// The first read has to learn the length. Each read at the known end asks again, even when
// repeated, since the file may have grown meanwhile; a read below that length needs no further
// question.
TEST_F(FileReaderS3Test, ReadsPastTheKnownLengthAskTheMasterAgain) {
  auto r = reader();
  const uint64_t before = counter("metadata-requests");
  read(*r, 0, 10);
  read(*r, kObjectSize, 10);
  read(*r, kObjectSize, 10);
  EXPECT_EQ(counter("metadata-requests") - before, 3u);
  read(*r, 5, 10);
  EXPECT_EQ(counter("metadata-requests") - before, 3u);
}

}  // namespace
}  // namespace lyr::test
