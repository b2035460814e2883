#include "read/chunk_prefetch_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/gauge_registry.h"
#include "read/stripe_prefetch_service.h"
#include "tests/read/read_test_cluster.h"
#include "tests/support/fake_clock.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

uint64_t counter(const std::string& name) {
  return StatsRegistry::instance().getCounter("ChunkPrefetch." + name).load();
}

std::string image(int number) {
  char name[32];
  std::snprintf(name, sizeof name, "img_%04d.png", number);
  return name;
}

class ChunkPrefetchServiceTest : public ::testing::Test {
 protected:
  ChunkPrefetchServiceTest() : cluster_(ReadTestCluster::servers(2)) {
    for (int number : {1, 2, 3, 4, 5, 6, 7, 8, 9}) makeImage(number);
    for (int number = 99; number <= 120; ++number) makeImage(number);
    gConfiguration->prefetchPatterns = "/img_*.png/";
  }

  void makeImage(int number) {
    inodes_[number] =
        cluster_.createFile(image(number), ChunkLayout::plainCopies(1), randomBytes(1000, number));
  }
  void start(WritesPending writesPending = {}, Clock& clock = defaultClock()) {
    service_ = std::make_unique<ChunkPrefetchService>(
        cluster_.master(), stripes_,
        [this](const std::string& path, uint32_t inode,
               uint8_t mode) -> std::shared_ptr<FileReader> {
          objectStoreReaders_.emplace_back(path, inode, mode);
          throw Exception("no object store here");
        },
        [this](uint32_t inode, uint64_t offset, uint64_t size) {
          std::lock_guard lock(flushesMutex_);
          flushes_.emplace_back(inode, offset, size);
        },
        cluster_.access(), std::move(writesPending), clock);
  }
  // Queues a request for the path and waits until the worker has handled it.
  void request(int number) {
    const uint64_t before = counter("requests.total");
    service_->enqueueRequest("/" + image(number));
    ASSERT_TRUE(eventually([&] { return counter("requests.total") > before && !processing(); }));
  }
  bool processing() {
    // The worker is done once the pending-requests gauge is back to 0 for this request.
    return GaugeRegistry::instance().gauge("ChunkPrefetch.requests.pending").value() > 0;
  }
  std::shared_ptr<FileReader> take(int number, uint32_t inode = 0) {
    return service_->takePrefetchedReader(inode != 0 ? inode : inodes_[number], "/" + image(number),
                                          100ms);
  }

  ReadTestCluster cluster_;
  StripePrefetchService stripes_{0};
  std::map<int, uint32_t> inodes_;
  std::vector<std::tuple<std::string, uint32_t, uint8_t>> objectStoreReaders_;
  std::mutex flushesMutex_;
  std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> flushes_;
  std::unique_ptr<ChunkPrefetchService> service_;
};

TEST_F(ChunkPrefetchServiceTest, DisagreeingReadingsAreSettledByWhatExists) {
  GaugeRegistry::instance().setEnabled(true);
  start();
  const uint64_t created = counter("readers.created");
  request(99);  // 009a and 009A do not exist; 0100 does: decimal it is
  EXPECT_EQ(counter("readers.created"), created + 7);
  for (int number = 100; number <= 106; ++number) {
    SCOPED_TRACE(number);
    auto reader = take(number);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->inode(), inodes_[number]);
    EXPECT_EQ(reader->describe().size, 1000u);  // prepared
  }
  EXPECT_EQ(take(100), nullptr);  // taken already
  EXPECT_EQ(take(107), nullptr);  // not prepared

  // The next request follows the decimal sequence at once, up to 0107.
  request(100);
  EXPECT_NE(take(107), nullptr);
}

TEST_F(ChunkPrefetchServiceTest, AgreeingReadingsAreFollowed) {
  GaugeRegistry::instance().setEnabled(true);
  start();
  const uint64_t created = counter("readers.created");
  request(1);
  EXPECT_EQ(counter("readers.created"), created + 7);
  for (int number = 2; number <= 8; ++number) EXPECT_NE(take(number), nullptr) << number;
}

TEST_F(ChunkPrefetchServiceTest, RequestsThatPrepareNothing) {
  GaugeRegistry::instance().setEnabled(true);
  start();
  const uint64_t total = counter("requests.total");
  const uint64_t failed = counter("requests.failed");
  request(120);  // 0121 does not exist
  request(120);  // its failed entry keeps the master out of it
  EXPECT_EQ(counter("requests.total"), total + 2);
  EXPECT_EQ(counter("requests.failed"), failed + 2);
  EXPECT_EQ(take(120), nullptr);
}

TEST_F(ChunkPrefetchServiceTest, DefaultPatternsOrNoFilesToPrepare) {
  GaugeRegistry::instance().setEnabled(true);
  gConfiguration->prefetchPatterns = "//";
  start();
  uint64_t total = counter("requests.total");
  uint64_t failed = counter("requests.failed");
  request(1);
  EXPECT_EQ(counter("requests.total"), total + 1);
  EXPECT_EQ(counter("requests.failed"), failed + 1);

  gConfiguration->prefetchFiles = 0;
  total = counter("requests.total");
  failed = counter("requests.failed");
  service_->enqueueRequest("/" + image(1));
  ASSERT_TRUE(eventually([&] { return !processing(); }));
  EXPECT_EQ(counter("requests.total"), total);
  EXPECT_EQ(counter("requests.failed"), failed);
}

TEST_F(ChunkPrefetchServiceTest, ReaderOfAnotherFileOrOfStaleDataIsNotHandedOver) {
  GaugeRegistry::instance().setEnabled(true);
  start();
  request(1);
  const uint64_t dropped = counter("readers.dropped");
  EXPECT_EQ(take(2, inodes_[2] + 1000), nullptr);  // the path names another file now
  EXPECT_EQ(counter("readers.dropped"), dropped + 1);
  EXPECT_EQ(take(2), nullptr);

  // This client wrote to file 3 after its reader was prepared; file 4 was not touched.
  service_->inodeModified(inodes_[3]);
  EXPECT_EQ(take(3), nullptr);
  EXPECT_EQ(counter("readers.dropped"), dropped + 2);
  EXPECT_NE(take(4), nullptr);
}

TEST_F(ChunkPrefetchServiceTest, DirectOpensAndTheEndOfAFile) {
  GaugeRegistry::instance().setEnabled(true);
  start();
  service_->markOpenedDirectly("/" + image(3));
  request(1);  // 0003 counts as prepared without a reader
  EXPECT_EQ(take(3), nullptr);
  auto second = take(2);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->describe().prefetchSize, 0u);

  // Only the requested file's successor is remembered: nothing is known after file 2.
  const uint64_t prefetched = counter("readers.prefetched");
  service_->prefetchNextFile("/" + image(2));
  EXPECT_EQ(counter("readers.prefetched"), prefetched);

  // File 3 is read to its end: its successor's reader starts on its data.
  request(3);
  service_->prefetchNextFile("/" + image(3));
  EXPECT_EQ(counter("readers.prefetched"), prefetched + 1);
  {
    // Not held while taking a reader: the service calls back into it under its own mutex.
    std::lock_guard lock(flushesMutex_);
    ASSERT_EQ(flushes_.size(), 1u);
    EXPECT_EQ(flushes_[0],
              std::make_tuple(inodes_[4], uint64_t{0}, uint64_t{(100 << 20) + 1376256}));
  }
  auto fourth = take(4);
  ASSERT_NE(fourth, nullptr);
  EXPECT_EQ(fourth->describe().prefetchSize, uint64_t{100} << 20);
}

TEST_F(ChunkPrefetchServiceTest, EagerPrefetchStartsEveryPreparedReader) {
  GaugeRegistry::instance().setEnabled(true);
  gConfiguration->prefetchEagerly = true;
  gConfiguration->prefetchFiles = 2;
  start();
  const uint64_t prefetched = counter("readers.prefetched");
  request(1);
  EXPECT_EQ(counter("readers.prefetched"), prefetched + 2);
  auto reader = take(2);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->describe().prefetchSize, uint64_t{100} << 20);
  std::lock_guard lock(flushesMutex_);
  EXPECT_EQ(flushes_.size(), 2u);
}

TEST_F(ChunkPrefetchServiceTest, AnOpenWaitsForAReaderBeingPreparedUpToItsTimeOut) {
  // The preparation of file 2 stops where it asks whether the file has writes pending, until
  // the test lets it go on.
  std::mutex mutex;
  std::condition_variable changed;
  bool preparing = false, goOn = false;
  FakeClock clock;
  start(
      [&](uint32_t) {
        std::unique_lock lock(mutex);
        preparing = true;
        changed.notify_all();
        changed.wait(lock, [&] { return goOn; });
        return false;
      },
      clock);
  // Also when an assertion ends the test early: the worker goes before what it uses here.
  struct LetGo {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& goOn;
    std::unique_ptr<ChunkPrefetchService>& service;
    ~LetGo() {
      {
        std::lock_guard lock(mutex);
        goOn = true;
        changed.notify_all();
      }
      service.reset();
    }
  } letGo{mutex, changed, goOn, service_};
  service_->enqueueRequest("/" + image(1));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return preparing; }));
  }

  // Its time-out passes on the service's clock: the open goes on without the reader.
  auto timedOut = std::async(std::launch::async, [&] { return take(2); });
  const bool waited = clock.awaitWaiters(1);
  clock.advance(100ms);
  EXPECT_TRUE(waited) << "the wait does not run on the service's clock";
  EXPECT_EQ(timedOut.get(), nullptr);

  // The reader comes before the time-out: the open takes it.
  auto taken = std::async(std::launch::async, [&] { return take(2); });
  EXPECT_TRUE(clock.awaitWaiters(1));
  {
    std::lock_guard lock(mutex);
    goOn = true;
    changed.notify_all();
  }
  const std::shared_ptr<FileReader> reader = taken.get();
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->inode(), inodes_[2]);
}

}  // namespace
}  // namespace lyr::test
